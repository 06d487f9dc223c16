// Opening trace files safely, the one-writer-per-trace exclusion, the room
// that names need, and syncing a directory.
//
// Every trace file the library or the tool opens goes through
// trace_file_open: the last path component is never followed when it is a
// symbolic link, a new file is only ever created (never taken over), and
// what was opened must be a regular file.  The open itself does not block
// on a FIFO or a device: it is made non-blocking and the descriptor is
// returned blocking once it is known to be a regular file.
//
// The exclusion is an open-file-description lock (F_OFD_SETLK) on the file
// DIR/ALIAS.lock, held by the writer instance from its creation to its
// release.  Such a lock belongs to the open file, not to the process, so
// two writers of one process exclude each other as two processes do; the
// kernel drops it when the descriptor closes, also when the process dies.
// The lock file itself is never removed: its existence means nothing.
//
// A lock file can be deleted, renamed or replaced under a live writer, and
// a second writer would then lock a file of its own.  So the writer also
// holds an OFD lock on its current trace file (zel_trace_lock), passed on
// at rotation: the new file's lock is taken before the old file's is let
// go.  A second writer takes the newest file's lock too and asks whether the
// one before it is held (a rotation in progress); tracing_writer_active asks
// the lock file and both of these files.  Readers take no lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tracing.h"
#include "common/internal.h"

namespace {

constexpr mode_t kTraceFileMode = 0644;

// "DIR/ALIAS.lock" into out (TRC_PATH_MAX bytes); false when it does not fit.
bool lock_path(char *out, const char *dir, const char *alias) {
    const int n = snprintf(out, TRC_PATH_MAX, "%s/%s.lock", dir, alias);
    return n > 0 && n < TRC_PATH_MAX;
}

struct flock whole_file_lock(short type) {
    struct flock lk;
    memset(&lk, 0, sizeof lk);
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0; // the whole file, however long
    lk.l_pid = 0; // required of OFD locks
    return lk;
}

} // namespace

extern "C" {

int trace_file_open(const char *path, int flags) {
    struct stat st;
    return zel_trace_file_open_stat(path, flags, &st);
}

int zel_trace_file_open_stat(const char *path, int flags, struct stat *stp) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int oflags = (flags & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if ((flags & O_CREAT) != 0) oflags |= O_CREAT | O_EXCL;
    const int fd = open(path, oflags, kTraceFileMode);
    if (fd < 0) return -1;
    struct stat &st = *stp;
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        const int e = stated ? EINVAL : errno;
        close(fd);
        errno = e;
        return -1;
    }
    // O_NONBLOCK kept the open from waiting on a FIFO; on a regular file it
    // changes nothing (reads and writes of one never wait), so it stays
    // unless the caller asked for status flags of its own (O_APPEND, ...),
    // which F_SETFL then sets: no further system call for the common open.
    constexpr int kOpenOnly = O_ACCMODE | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if ((flags & ~kOpenOnly) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int zel_file_locked(const char *path) {
    const int fd = trace_file_open(path, O_RDONLY);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    // Asks without taking: a probe must never make a starting writer fail.
    struct flock lk = whole_file_lock(F_WRLCK);
    const int rc = fcntl(fd, F_OFD_GETLK, &lk);
    close(fd);
    if (rc != 0) return -1;
    return lk.l_type == F_UNLCK ? 0 : 1;
}

int zel_trace_lock(int fd) {
    struct flock lk = whole_file_lock(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? -1 : -2;
}

int tracing_writer_active(const char *_alias, const char *_dirpath) {
    char path[TRC_PATH_MAX];
    if (_alias == nullptr || _dirpath == nullptr || !lock_path(path, _dirpath, _alias)) return -1;
    int answer = zel_file_locked(path); // 0 also when no writer ever ran here
    if (answer == 1) return 1;
    // The lock file may have gone or been replaced under a live writer: its
    // current file (the newest, or the one before while it rotates) tells.
    const int seq = get_last_tracing_seq(_dirpath, _alias);
    for (int s = seq; s >= 1 && s >= seq - 1; --s) {
        zel_trace_path(path, _dirpath, _alias, s);
        const int held = zel_file_locked(path);
        if (held == 1) return 1;
        if (held < 0) answer = -1;
    }
    return answer;
}

int zel_writer_lock(const char *dir, const char *alias) {
    char path[TRC_PATH_MAX];
    if (!lock_path(path, dir, alias)) {
        errno = ENAMETOOLONG;
        return -2;
    }
    int fd = trace_file_open(path, O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        fd = trace_file_open(path, O_RDWR | O_CREAT);
        // Another writer created it a moment ago: open the one it made.
        if (fd < 0 && errno == EEXIST) fd = trace_file_open(path, O_RDWR);
    }
    if (fd < 0) return -2;
    struct flock lk = whole_file_lock(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return e == EAGAIN || e == EACCES ? -1 : -2;
    }
    return fd;
}

bool zel_names_fit(const char *dir, const char *alias) {
    if (dir == nullptr || alias == nullptr) return false;
    const size_t alen = strlen(alias);
    if (alen >= TRC_ALIAS_MAX || strchr(alias, '/') != nullptr) return false;
    if (strcmp(alias, ".") == 0 || strcmp(alias, "..") == 0) return false;
    // dir "/" alias "_" six digits ".trc", and the NUL, in TRC_PATH_MAX.
    return strlen(dir) + 1 + alen + 1 + 6 + 4 < TRC_PATH_MAX;
}

bool zel_sync_dir(const char *dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

} // extern "C"
