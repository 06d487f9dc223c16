// Waiting for a trace directory to change, for readers that follow a
// writer: inotify on the directory, or short sleeps where it is not
// available.  Never spins.
#pragma once

#include <sys/types.h>

#include <string>

namespace zeltrace {

class DirWatch {
public:
    explicit DirWatch(const std::string &dir);
    ~DirWatch();
    DirWatch(const DirWatch &) = delete;
    DirWatch &operator=(const DirWatch &) = delete;

    // Returns once a file in the directory was created, written, renamed
    // or changed its mode, after at most max_ms milliseconds, or when a
    // signal arrives.  Changes made after construction are never missed:
    // they wake the next wait.  Throws Failure(kDamaged) naming the
    // directory once it is gone (deleted, renamed or replaced).
    void wait(int max_ms = 1000);

private:
    void check_there() const;

    std::string dir_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Waits until `dir` exists, watching the nearest directory above it that
// does, for a follower started before the writer made its directory.
// False when interrupted first (interrupted, from command.h, is polled).
bool wait_for_directory(const std::string &dir);

} // namespace zeltrace
