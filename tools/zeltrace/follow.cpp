/*
 * Blocks a reader until a directory changes, or until it first appears. The constructor records
 * the directory's device and inode and tries to set up inotify; wait() compares that identity
 * before it blocks and again after inotify wakes it. wait_for_directory() uses the same class on
 * the nearest existing parent while the target is missing.
 */
#include "follow.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "command.h"

namespace zeltrace {

namespace {
constexpr int kFallbackSleepMs = 100;
}

DirWatch::DirWatch(const std::string &dir) : dir_(dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const uint32_t mask = IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE |
                          IN_DELETE_SELF | IN_MOVE_SELF;
    // Closing here and resetting to -1 selects the sleeping branch in wait() and leaves the
    // destructor nothing to close.
    if (inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

DirWatch::~DirWatch() {
    if (fd_ >= 0) close(fd_);
}

void DirWatch::check_there() const {
    struct stat st;
    // The path alone is not enough: a new directory under the old name would pass, so device and
    // inode must match too.
    const bool there = stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
    if (!there)
        throw Failure(kDamaged, about(dir_, "the trace directory is gone (deleted or renamed); stopped following"));
}

void DirWatch::wait(int max_ms) {
    check_there();
    if (fd_ < 0) {
        // With max_ms 1000 this sleeps 100 ms, so callers may return early with nothing changed.
        const int ms = std::min(max_ms, kFallbackSleepMs);
        const timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        return;
    }
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, max_ms) <= 0) return;
    // Drain what has queued up; one wake-up covers them all.
    alignas(inotify_event) char buf[4096];
    // IN_NONBLOCK makes read() fail once the queue is empty, which ends the loop instead of
    // hanging.
    while (read(fd_, buf, sizeof buf) > 0) {
    }
    check_there();
}

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The nearest existing directory above `path` ("/" at worst, "." for a
// relative path with no existing part).
std::string existing_parent(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        // "/a/b" becomes "/a"; for "/a" the slash is at 0, so one character is kept, giving "/".
        path.erase(slash == 0 ? 1 : slash);
        if (path == "/" || exists(path)) return path;
    }
}

} // namespace

bool wait_for_directory(const std::string &dir) {
    bool told = false;
    while (!exists(dir)) {
        if (interrupted) return false;
        if (!told) note(about(dir, "no such directory yet; waiting for it to be created"));
        told = true;
        // Rebuilt each round because parents can appear one by one: for a/b/c the watch moves from
        // a to a/b.
        DirWatch above(existing_parent(dir));
        if (exists(dir)) break; // created before the watch began
        above.wait();
    }
    return !interrupted;
}

} // namespace zeltrace
