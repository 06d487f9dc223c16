#include "tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

extern char **environ;

namespace zelbench {

#ifdef ZEL_ZELTRACE
namespace {

// A process started with posix_spawn (or fork) takes on the peak resident
// size of the process that made it: at exec the kernel folds the old
// address space's high-water mark into the new program's ru_maxrss.  Spawned
// from the benchmark, which holds stores, caches and corpora by the time the
// tool's rows run, every tool would report the benchmark's own peak.  So the
// tools are spawned by a launcher forked at the start of the run, while the
// benchmark is still small: it reads a request (the arguments), spawns the
// tool, waits for it and writes back its status and resource use.
struct Launcher {
    int to = -1, from = -1; // request pipe (write end), answer pipe (read end)
};
Launcher launcher;

bool write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

int spawn_and_wait(const std::vector<std::string> &args, struct rusage *use) {
    std::vector<char *> argv;
    std::string tool = ZEL_ZELTRACE;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (wait4(pid, &status, 0, use) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launcher's loop: a request is the argument count, then each argument
// as its length and bytes; the answer the exit status and the rusage.
[[noreturn]] void serve(int in, int out) {
    for (;;) {
        uint32_t n = 0;
        if (!read_all(in, &n, sizeof n)) _exit(0);
        std::vector<std::string> args(n);
        for (std::string &a : args) {
            uint32_t len = 0;
            if (!read_all(in, &len, sizeof len)) _exit(0);
            a.resize(len);
            if (len > 0 && !read_all(in, a.data(), len)) _exit(0);
        }
        struct rusage use;
        memset(&use, 0, sizeof use);
        const int status = spawn_and_wait(args, &use);
        if (!write_all(out, &status, sizeof status) || !write_all(out, &use, sizeof use)) _exit(0);
    }
}

} // namespace

void start_tool_launcher() {
    int req[2], ans[2];
    if (pipe2(req, O_CLOEXEC) != 0) return;
    if (pipe2(ans, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(req[1]);
        close(ans[0]);
        serve(req[0], ans[1]);
    }
    close(req[0]);
    close(ans[1]);
    if (pid < 0) {
        close(req[1]);
        close(ans[0]);
        return;
    }
    // The launcher ends when the benchmark closes its request pipe (at exit).
    launcher.to = req[1];
    launcher.from = ans[0];
}

int run_tool(const std::vector<std::string> &args, struct rusage *use) {
    if (launcher.to < 0) return spawn_and_wait(args, use);
    bool ok = true;
    const uint32_t n = uint32_t(args.size());
    ok = write_all(launcher.to, &n, sizeof n);
    for (const std::string &a : args) {
        const uint32_t len = uint32_t(a.size());
        ok = ok && write_all(launcher.to, &len, sizeof len) && write_all(launcher.to, a.data(), len);
    }
    int status = -1;
    if (!ok || !read_all(launcher.from, &status, sizeof status) || !read_all(launcher.from, use, sizeof *use))
        return -1;
    return status;
}
#else
void start_tool_launcher() {}
#endif

} // namespace zelbench
