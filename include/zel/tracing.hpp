/*
 * zel/tracing.hpp - C++20 owners over the C interface of tracing.h.
 *
 * USAGE
 *
 *   #include <zel/tracing.hpp>
 *
 *   // capture side
 *   zel::writer w("/var/trace", "orders", {.size = "64M"});
 *   w.set_extract(zel::dsn{0, 0, 100}, "2026-01-01 00:00:00");
 *   zel::record r;
 *   r.schema = "SALES";
 *   r.object = "ORDERS";
 *   r.columns.push_back({.colno = 1, .value = "42"});
 *   r.commit_dsn = zel::dsn{0, 0, 101};
 *   w.append(r);
 *   w.flush();
 *
 *   // apply side: stand before the first transaction after a change number,
 *   // then follow the trace
 *   zel::reader rd("/var/trace", "orders");
 *   rd.seek_dsn(zel::dsn::parse("0.0.100"));   // or rd.seek_begin()
 *   for (;;) {
 *       for (const zel::record &rec : rd.records()) apply(rec);
 *       rd.wait(std::chrono::seconds(1));   // records() ended: nothing new yet
 *   }
 *
 * HEADERS
 *
 *   This is the one header to include.  It gathers zel/tracing/:
 *   error.hpp (zel::error), dsn.hpp (zel::dsn), record.hpp (zel::column,
 *   zel::record, zel::frame, zel::damage), writer.hpp (zel::writer),
 *   reader.hpp (zel::reader, read_result, the record and transaction
 *   ranges), scanner.hpp (zel::scanner) and consumers.hpp (zel::position,
 *   zel::consumers, zel::purge); detail.hpp holds what they
 *   share and is no part of the API.  Each is self-contained, and the
 *   contracts below hold for all of them.
 *
 * CONTRACTS
 *
 *   Errors.  Everything this header throws is a zel::error (a
 *   std::runtime_error) apart from std::bad_alloc.  code() is either a
 *   trace library number (trcerrno, 1000..1008, or 12 for memory) or a
 *   system errno value for what this layer refuses itself: EINVAL for a bad
 *   argument (a text too long for its field, a NUL byte in a text or value,
 *   a malformed change number or size text, a moved-from owner), EMSGSIZE
 *   for a column value or column count or whole body too large for a
 *   frame.  message() is the text of trcstrerror(code()); what() adds the
 *   context.
 *     - Opening (the writer and reader constructors) throws on failure.
 *     - Converting a record for the writer, and the time stamps given to
 *       set_extract() and close(), throw instead of cutting a text or
 *       dropping data; nothing has been written then.
 *     - Every other operation returns what the library slot returns (a
 *       bool, a position, a sequence number) and throws nothing of its own.
 *   Nothing here lets an exception into the C library: slots are called
 *   with plain data only.
 *
 *   Ownership.  zel::writer and zel::reader are move-only; each owns one
 *   instance and calls its tfree slot exactly once.  A moved-from owner
 *   holds nothing; calling an operation on it throws zel::error(EINVAL).
 *   zel::record, zel::column and zel::dsn are plain values.
 *
 *   Threads.  An owner adds no locking of its own.  A writer or reader
 *   opened with thread_safe may be used by several threads for the
 *   operations the library itself serialises.  A writer reuses one scratch
 *   conversion between appends, except when opened with thread_safe, where
 *   each append converts into its own.  Nothing here starts threads or
 *   sleeps; reader::wait() is the one call that blocks, for at most the
 *   time it is given.
 *
 *   Change numbers.  zel::dsn is the commit change number; the C
 *   interface's ACDSN and its slots search_file_scn and seek_scn name the
 *   same thing.
 *
 *   Transactions.  tx_index is a record's index within its transaction,
 *   0 for the first record of one; a transaction ends just before the next
 *   record whose tx_index is 0.  tx_continue is the producer's flag,
 *   carried through and never interpreted.  reader::transactions() groups
 *   records accordingly.
 *
 *   Texts.  A record is refused rather than changed on its way through a
 *   file: a text holds at most its field's width minus one bytes, a column
 *   value at most TRC_VALUE_LEN - 1, and neither holds a NUL byte, since a
 *   reader returns every text and value up to its first NUL byte and keeps
 *   room for a terminating one.  Within these limits a record reads back
 *   exactly as it was appended.
 */
#ifndef ZEL_TRACING_HPP
#define ZEL_TRACING_HPP

#include "tracing/error.hpp"
#include "tracing/dsn.hpp"
#include "tracing/record.hpp"
#include "tracing/writer.hpp"
#include "tracing/reader.hpp"
#include "tracing/scanner.hpp"
#include "tracing/consumers.hpp"

#endif // ZEL_TRACING_HPP
