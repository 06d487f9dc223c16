/*
 * Starts child processes with posix_spawn and turns their end into a single integer. spawn returns
 * at once and leaves the pid to be reaped with wait_child, while run does both and drains the
 * child's output in between. Failures come back as -1 or an empty string, never as exceptions.
 */
#include "proc.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char **environ;

namespace torture {

namespace {

// The pointers borrow the strings in argv, so argv must outlive the result unchanged. posix_spawn
// needs the closing null pointer.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

} // namespace

pid_t spawn(const std::vector<std::string> &argv, int fd3) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    pid_t pid = -1;
    std::vector<char *> args = c_argv(argv);
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int run(const std::vector<std::string> &argv, std::string *output) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    std::vector<char *> args = c_argv(argv);
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go before the loop, or read would never report end
    // of file.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    output->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) {
            output->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(p[0]);
    // Waiting comes after the drain: a child blocked on a full pipe would otherwise never exit.
    return wait_child(pid);
}

std::string self_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void pause_us(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    // nanosleep stores the unslept time back in ts, so an interrupted pause continues instead of
    // starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace torture
