/*
 * common/internal.h - internal to libzel_tracing; not installed.
 *
 * src/common/ holds what every side of the library shares and that is not
 * the format: the exported validators (validate.cpp), the trace directory
 * scan and size texts (trace_dir.cpp), the naming rule (trace_path.cpp),
 * error numbers and texts
 * (errors.cpp), the instance lock (lock.cpp, this header), safe opening of
 * trace files and the one-writer-per-trace exclusion (safe_open.cpp), and
 * the few qLibc calls the library needs (qlibc.h), and positions with
 * their text form (position.cpp).  It may include the
 * format (src/format/) and the public header; nothing here includes the
 * writer or the reader.
 *
 * The instance lock.  An instance created with TRC_OPT_THREADSAFE owns one
 * zel_mutex_t (its `mutex` field); without the option the field is NULL and
 * every step below does nothing.  The mutex is recursive, so a slot that
 * holds it may call another slot that takes it again.
 *
 *   owner  written on every acquisition, read by nobody
 *   count  acquisition depth: +1 per _TRC_LOCK, -1 per _TRC_UNLOCK
 *          (changed only by the holder, so no other lock guards it)
 *
 * Between instances and processes a writer is kept alone on its trace by
 * the writer exclusion (zel_writer_lock, held for the instance's life); no
 * lock is taken per write.
 *
 * Acquisition polls: pthread_mutex_trylock, then a 100 microsecond sleep,
 * without limit (every caller relies on returning with the lock held).
 */
#ifndef ZEL_INTERNAL_H
#define ZEL_INTERNAL_H

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include "tracing.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zel_mutex_s {
    pthread_mutex_t mutex; /* recursive */
    pthread_t owner;       /* last thread that acquired it */
    int32_t count;         /* acquisition depth */
} zel_mutex_t;

#define ZEL_LOCK_POLL_NS 100000L

/* A zero-filled, initialised recursive lock, or NULL (errno = ENOMEM). */
zel_mutex_t *zel_mutex_create(void);

/* Destroys the lock and frees it; while another thread holds it, retries
 * every ZEL_LOCK_POLL_NS until it is free.  NULL is accepted.  Must be
 * called after the calling thread's last _TRC_UNLOCK. */
void zel_mutex_destroy(zel_mutex_t *m);

static inline void zel_mutex_lock(zel_mutex_t *m) {
    if (m == NULL) return;
    while (pthread_mutex_trylock(&m->mutex) != 0) {
        struct timespec ts = {0, ZEL_LOCK_POLL_NS};
        nanosleep(&ts, NULL);
    }
    m->count++;
    m->owner = pthread_self();
}

static inline void zel_mutex_unlock(zel_mutex_t *m) {
    if (m == NULL) return;
    if (m->count < 0)
        m->count = 0;
    else
        m->count--;
    (void)pthread_mutex_unlock(&m->mutex);
}

#define _TRC_LOCK(self) zel_mutex_lock((zel_mutex_t *)(self)->mutex)
#define _TRC_UNLOCK(self) zel_mutex_unlock((zel_mutex_t *)(self)->mutex)

/* The naming rule: "%s/%s_%06d.trc" into out (TRC_PATH_MAX bytes, cut). */
void zel_trace_path(char *out, const char *dir, const char *alias, int seq);

/* Whether alias and directory name trace files without cutting anything:
 * an alias of at most TRC_ALIAS_MAX - 1 bytes, not "." or "..", without a
 * '/', and a directory that leaves room for the whole name of every file
 * up to TRC_SEQ_LAST. */
bool zel_names_fit(const char *dir, const char *alias);

/* trace_file_open (common/safe_open.cpp) that also hands back the status
 * it took of the opened file in *st (never null), so that a caller who needs
 * the file's mode or size asks for it no second time. */
int zel_trace_file_open_stat(const char *path, int flags, struct stat *st);

/* Takes the writer exclusion of DIR/ALIAS (common/safe_open.cpp): the descriptor
 * that holds it (close it to end the exclusion), -1 when another writer
 * holds it, -2 when the lock file cannot be opened or locked (errno). */
int zel_writer_lock(const char *dir, const char *alias);

/* The writer's lock on a trace file it writes (common/safe_open.cpp), an
 * OFD lock on the open file behind fd (which must be open for writing): 0
 * taken, -1 another open file holds it, -2 it cannot be taken (errno).  It
 * ends when the last descriptor of that open file closes. */
int zel_trace_lock(int fd);

/* Whether some open file holds a lock on the file at path: 1 yes, 0 no (or
 * no such file), -1 cannot tell.  Takes nothing. */
int zel_file_locked(const char *path);

/* fsync of a directory, so that the files created in it are durable. */
bool zel_sync_dir(const char *dir);

/* Whether *p is a well formed position (common/position.cpp): seqno >= 1,
 * a frame (index >= 1, offset >= 2048, tx_index within 16 bits) or the start
 * of a file (index 0, offset 2048, the rest 0). */
bool zel_position_valid(const tracing_position *p);

#ifdef __cplusplus
}

namespace zel_internal {

/* Scoped instance lock over a slot's instance (writer or reader). */
class InstanceLock {
public:
    explicit InstanceLock(void *mutex) : m_(static_cast<zel_mutex_t *>(mutex)) {
        zel_mutex_lock(m_);
    }
    ~InstanceLock() { zel_mutex_unlock(m_); }
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    zel_mutex_t *m_;
};

} // namespace zel_internal
#endif

#endif /* ZEL_INTERNAL_H */
