/*
 * consumers/consumers.h - named consumer positions and retention; internal,
 * not installed.
 *
 * src/consumers/ holds what lives beside a trace, not in it: the registry of
 * named consumers (DIR/ALIAS.consumers/NAME, one small text file each) and
 * the purge that removes a trace's oldest files once no registered consumer
 * needs them.  It reads trace files only through their names, sizes and
 * headers (the format, src/format/), and the loader only through the
 * exported position calls (src/reader/position.cpp); nothing here writes a
 * trace file or takes the writer's lock.
 *
 * Files:  registry.cpp  save, load, list, drop of consumer files; the purge
 *                       lock on DIR/ALIAS.purge.lock
 *         loader.cpp    actloader_commit and actloader_resume
 *         purge.cpp     tracing_purge: the plan, the report, the removal
 *
 * Crash safety.  A consumer file is replaced whole: written to a temporary
 * file in the same directory (a name no consumer can have: it holds '~'),
 * then renamed over the old one, with fdatasync of the file before and fsync
 * of the directory after when asked.  A purge unlinks whole files, oldest
 * first, so whatever a crash interrupts leaves a trace without an inner gap
 * and with no file half removed.
 *
 * The purge lock.  An open-file-description lock on DIR/ALIAS.purge.lock:
 * exclusive for a purge that removes files (for its whole run: listing the
 * consumers, deciding, removing), shared for a consumer save.  A save
 * therefore never lands between the purge's reading of the consumers and
 * its removals, and two purges run one after the other.  The kernel drops
 * the lock with the descriptor, also when the process dies.  The lock file
 * itself is never removed.
 */
#ifndef ZEL_CONSUMERS_CONSUMERS_H
#define ZEL_CONSUMERS_CONSUMERS_H

#include <string>
#include <vector>

#include "tracing.h"

namespace zel_consumers {

/* "DIR/ALIAS.consumers". */
std::string consumers_path(const char *dir, const char *alias);

/* The consumers directory, opened without following a link: the descriptor,
 * or -1 with errno (ENOENT when it does not exist and create is false). */
int open_consumers_dir(const char *dir, const char *alias, bool create);

/* Takes the purge lock (F_RDLCK shared, F_WRLCK exclusive), waiting for it:
 * the descriptor that holds it (close it to release), or -1 with errno. */
int take_purge_lock(const char *dir, const char *alias, short type);

/* Every consumer of the trace, sorted by name; false with errno when the
 * directory exists but cannot be read. */
bool list_consumers(const char *dir, const char *alias, std::vector<tracing_consumer> *out);

/* Parses the text of a consumer file into *out (name left alone). */
bool parse_consumer(const char *text, size_t n, tracing_consumer *out);

} // namespace zel_consumers

#endif /* ZEL_CONSUMERS_CONSUMERS_H */
