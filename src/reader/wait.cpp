// Waiting for new data: actloader_wait and actloader_wait_fd.
//
// One inotify instance per loader, watching the trace directory: a
// directory watch reports writes to the files in it as well as files
// created or moved into it, so it sees appends to the open file, header
// rewrites at a rotation and the next file's creation, whichever file the
// loader stands in.  Events for other names, and for files of the trace
// older than the open one, are consumed without waking.  Without inotify
// the wait looks at the open file and its successor every 2 ms.  Either
// way a wait ends with TRC_WAIT_GONE within a quarter second of the trace
// directory's deletion, renaming or replacement.
//
// The wait state belongs to the loader (Loader::waiter) and is used by one
// thread at a time; the instance lock is held only while the loader's file
// is looked at, never while blocking.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "reader/reader.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_reader {

namespace {

constexpr long kPollStepNs = 2'000'000;
constexpr long long kGoneCheckNs = 250'000'000;

// What the polling fallback compares: the open file's size and time and
// whether its successor exists.
struct Look {
    int seqno = 0;
    bool exists = false;
    off_t size = 0;
    timespec mtime{};
    bool next_exists = false;

    bool operator==(const Look &o) const {
        return seqno == o.seqno && exists == o.exists && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               next_exists == o.next_exists;
    }
};

} // namespace

struct Waiter {
    int fd = -1; // inotify instance; -1: polling
    // The trace directory as it was when the wait was set up: a directory
    // deleted, renamed or replaced since is gone for this loader.
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    bool dir_known = false;
    // Set up by a call that may have come after data arrived: the next wait
    // says "read again" at once.
    bool fresh = true;
    Look seen; // polling: the state last reported
};

namespace {

Look look_at(actloader_t *tl) {
    zel_internal::InstanceLock lock(tl->mutex);
    Look l;
    l.seqno = tl->ts.seqno;
    struct stat st;
    if (stat(tl->filepath, &st) == 0) {
        l.exists = true;
        l.size = st.st_size;
        l.mtime = st.st_mtim;
    }
    char next[TRC_PATH_MAX];
    zel_trace_path(next, tl->tracedir, tl->alias, tl->ts.seqno + 1);
    l.next_exists = access(next, F_OK) == 0;
    return l;
}

// Whether the trace directory the wait was set up on is no longer at its
// path (deleted, renamed, or another one in its place).
bool directory_gone(actloader_t *tl, const Waiter *w) {
    struct stat st;
    if (stat(tl->tracedir, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISDIR(st.st_mode)) return true;
    return w->dir_known && (st.st_dev != w->dir_dev || st.st_ino != w->dir_ino);
}

Waiter *waiter_of(actloader_t *tl) {
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    if (L->waiter != nullptr) return L->waiter;
    Waiter *w = new (std::nothrow) Waiter;
    if (w == nullptr) return nullptr;
    // The directory as it is now; one already gone is told by the first
    // wait after the fresh one.
    struct stat ds;
    if (stat(tl->tracedir, &ds) == 0) {
        w->dir_dev = ds.st_dev;
        w->dir_ino = ds.st_ino;
        w->dir_known = true;
    }
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd >= 0 &&
        inotify_add_watch(w->fd, tl->tracedir,
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        close(w->fd);
        w->fd = -1;
    }
    L->waiter = w;
    return w;
}

// Consumes what the descriptor holds.  1: something for this loader, 0:
// nothing, -1: the descriptor failed, TRC_WAIT_GONE: the directory is gone.
int drain(actloader_t *tl, Waiter *w) {
    int seqno;
    {
        zel_internal::InstanceLock lock(tl->mutex);
        seqno = tl->ts.seqno;
    }
    alignas(inotify_event) char buf[8192];
    int found = 0;
    for (;;) {
        const ssize_t n = read(w->fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return found;
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return found;
        for (char *p = buf; p < buf + n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The watched directory itself went away or moved.
                if (directory_gone(tl, w)) return TRC_WAIT_GONE;
                found = 1;
                continue;
            }
            if (ev->mask & IN_Q_OVERFLOW) {
                found = 1; // events were lost
                continue;
            }
            if (ev->len == 0) continue;
            const int seq = tracing_file_seq(ev->name, tl->alias);
            if (seq > 0 && seq >= seqno) found = 1;
        }
    }
}

timespec now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Nanoseconds from a to b (may be negative).
long long span_ns(const timespec &a, const timespec &b) {
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec);
}

// Nanoseconds left before the deadline; -1 without one.
long long left_ns(int timeout_ms, const timespec &start) {
    if (timeout_ms < 0) return -1;
    const long long left = timeout_ms * 1'000'000LL - span_ns(start, now());
    return left > 0 ? left : 0;
}

timespec as_timespec(long long ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
}

int wait_inotify(actloader_t *tl, Waiter *w, int timeout_ms) {
    const timespec start = now();
    for (;;) {
        const int d = drain(tl, w);
        if (d != 0) return d;
        const long long left = left_ns(timeout_ms, start);
        if (left == 0) return 0;
        // A deleted directory's own event waits until the last file open
        // in it is closed (this loader holds one): the directory is looked
        // at every kGoneCheckNs as well.
        const long long slice = left < 0 || left > kGoneCheckNs ? kGoneCheckNs : left;
        pollfd p{w->fd, POLLIN, 0};
        const timespec ts = as_timespec(slice);
        const int rc = ppoll(&p, 1, &ts, nullptr);
        if (rc < 0) return errno == EINTR ? 1 : -1;
        if (rc == 0) {
            if (directory_gone(tl, w)) return TRC_WAIT_GONE;
            if (left >= 0 && slice == left) return 0;
        }
    }
}

int wait_polling(actloader_t *tl, Waiter *w, int timeout_ms) {
    const timespec start = now();
    for (;;) {
        if (directory_gone(tl, w)) return TRC_WAIT_GONE;
        const Look l = look_at(tl);
        if (!(l == w->seen)) {
            w->seen = l;
            return 1;
        }
        const long long left = left_ns(timeout_ms, start);
        if (left == 0) return 0;
        const timespec step = as_timespec(left < 0 || left > kPollStepNs ? kPollStepNs : left);
        if (nanosleep(&step, nullptr) != 0 && errno == EINTR) return 1;
    }
}

} // namespace

void release_waiter(Loader *L) {
    if (L->waiter == nullptr) return;
    if (L->waiter->fd >= 0) close(L->waiter->fd);
    delete L->waiter;
    L->waiter = nullptr;
}

} // namespace zel_reader

using namespace zel_reader;

extern "C" {

int actloader_wait(actloader_t *tl, int timeout_ms) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    Waiter *w = waiter_of(tl);
    if (w == nullptr) return -1;
    if (w->fresh) {
        w->fresh = false;
        if (w->fd < 0) w->seen = look_at(tl);
        return 1;
    }
    // Once gone, always gone: the watch of a deleted directory is gone too.
    if (directory_gone(tl, w)) return TRC_WAIT_GONE;
    return w->fd >= 0 ? wait_inotify(tl, w, timeout_ms) : wait_polling(tl, w, timeout_ms);
}

int actloader_wait_fd(actloader_t *tl) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    Waiter *w = waiter_of(tl);
    return w != nullptr ? w->fd : -1;
}

} // extern "C"
