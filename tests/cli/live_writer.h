// A writer of trace "a" in a child process (fork), for tests where writer
// and readers meet only through the files.  It appends records 1..first
// (clitest::numbered), flushed, says so and waits for go(); then appends
// first+1..total, each flushed, with `pace_us` microseconds between them so
// that readers follow it live, and says when it is done while it still
// holds the trace.  Tiny size limits make it rotate often.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <string>

#include "cli_util.h"

namespace clitest {

class LiveWriter {
public:
    LiveWriter(const std::string &dir, int first, int total, uint64_t size_limit, long pace_us = 0) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            int rc = 0;
            try {
                zel::writer_options o;
                o.size_limit = size_limit;
                o.flush_each = pace_us > 0;
                zel::writer w(dir, "a", o);
                for (int n = 1; n <= first; ++n) rc |= w.append(numbered(n)) ? 0 : 1;
                rc |= w.flush() ? 0 : 1;
                char c = 'r';
                if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) rc = 1;
                const timespec pace = {0, pace_us * 1000};
                for (int n = first + 1; n <= total; ++n) {
                    rc |= w.append(numbered(n)) ? 0 : 1;
                    if (pace_us > 0) nanosleep(&pace, nullptr);
                }
                rc |= w.flush() ? 0 : 1;
                c = 'd'; // written while the writer still holds the trace
                if (write(up[1], &c, 1) != 1) rc = 1;
            } catch (...) {
                rc = 3;
            }
            _exit(rc);
        }
        close(up[1]);
        close(down[0]);
        up_ = up[0];
        down_ = down[1];
        char c;
        if (read(up_, &c, 1) != 1) throw std::runtime_error("the writer did not start");
    }
    ~LiveWriter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(up_);
        close(down_);
    }
    LiveWriter(const LiveWriter &) = delete;
    LiveWriter &operator=(const LiveWriter &) = delete;

    void go() {
        char c = 'g';
        if (write(down_, &c, 1) != 1) throw std::runtime_error("write");
    }
    // Whether it still writes: it says when it is done, before it lets go.
    bool writing() {
        struct pollfd p = {up_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    // Its exit status (128 + signal when killed).
    int wait() {
        if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int up_ = -1, down_ = -1, status_ = 0;
};

} // namespace clitest
