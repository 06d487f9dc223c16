// Following a trace of one-record files: a writer process with a size limit
// of one byte (every append after the first rotates, so n records make n
// files, each flushed at once) while a second process follows it until it
// has every record.  The follower's cost per file must not grow with the
// number of files already in the directory.
//
//   follow_one_record_files_<n>/tool     the follower is `zeltrace dump
//                                        --follow --format jsonl` of this
//                                        build, its lines counted from a pipe
//   follow_one_record_files_<n>/library  the follower is zel::reader in a
//                                        forked process (read, pass_gap,
//                                        wait as dump --follow does)
//
// n is 5000 and 50000.  Counters: cpu_us_per_file, user_us_per_file and
// sys_us_per_file, the follower's processor time from wait4 divided by n
// (its start included); wall_us_per_file, from the writer's start to the
// follower's last record.  Time: that wall time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <zel/tracing.hpp>

#include "bench_env.h"
#include "workloads.h"

extern char **environ;

namespace zelbench {

namespace {

constexpr uint64_t kGiveUpNs = 300ull * 1000000000ull;

double us(const timeval &t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); }

// Child: record 1 into file 1, then (after the go byte) records 2..n, each
// in a file of its own.
[[noreturn]] void writer_process(const char *dir, int n, int ready_fd, int go_fd) {
    std::string why;
    actracer_t *w = open_writer(dir, 1, TRC_OPT_FLUSH, &why);
    if (w == nullptr) _exit(2);
    RecordMaker maker(kTypical);
    char byte = 1;
    if (!w->append_record(w, maker.make(1)) || write(ready_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1)
        _exit(3);
    for (int i = 2; i <= n; i++)
        if (!w->append_record(w, maker.make(uint64_t(i)))) _exit(4);
    w->tfree(w);
    _exit(0);
}

// Child: zel::reader from the first file until n records, then exit 0.
[[noreturn]] void reader_process(const char *dir, int n) {
    try {
        zel::reader rd(dir, kAlias);
        rd.seek_begin();
        int got = 0;
        const uint64_t give_up = mono_ns() + kGiveUpNs;
        while (got < n) {
            zel::read_result r = rd.read();
            switch (r.what) {
            case zel::read_result::kind::record: got++; break;
            case zel::read_result::kind::gap:
                if (rd.pass_gap() == 0) rd.wait(std::chrono::milliseconds(1000));
                break;
            case zel::read_result::kind::damage: _exit(5);
            case zel::read_result::kind::nothing_new:
            case zel::read_result::kind::end_of_trace:
                if (mono_ns() > give_up) _exit(6);
                rd.wait(std::chrono::milliseconds(1000));
                break;
            }
        }
    } catch (...) {
        _exit(7);
    }
    _exit(0);
}

#ifdef ZEL_ZELTRACE
// `zeltrace dump DIR ALIAS --follow --format jsonl`, stdout into a pipe
// (its read end in *out); the pid, or -1.
pid_t spawn_dump_follow(const std::string &dir, int *out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> args = {ZEL_ZELTRACE, "dump", dir, kAlias, "--follow", "--format", "jsonl"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// Reads lines from fd until n of them have come; false on end of file or
// when nothing comes for a long time.
bool count_lines(int fd, int n) {
    std::vector<char> buf(1 << 16);
    int lines = 0;
    const uint64_t give_up = mono_ns() + kGiveUpNs;
    while (lines < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 || mono_ns() > give_up) return false;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t got = read(fd, buf.data(), buf.size());
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; i++) lines += buf[size_t(i)] == '\n';
    }
    return true;
}
#endif

void follow_files(benchmark::State &st, int n, bool tool) {
    const char *failure = nullptr;
    double cpu = 0, user = 0, sys = 0, wall = 0;
    for (auto _ : st) {
        ScratchDir dir("one-record-files");
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            failure = "setup failed";
            break;
        }
        const pid_t writer = fork();
        if (writer == 0) writer_process(dir.c_str(), n, ready[1], go[0]);
        char byte = 0;
        pid_t follower = -1;
        int lines_fd = -1;
        if (writer > 0 && read(ready[0], &byte, 1) == 1) {
            if (tool) {
#ifdef ZEL_ZELTRACE
                follower = spawn_dump_follow(dir.path(), &lines_fd);
#endif
            } else {
                follower = fork();
                if (follower == 0) reader_process(dir.c_str(), n);
            }
        }
        struct rusage use {};
        const uint64_t start = mono_ns();
        uint64_t end = start;
        if (writer <= 0) {
            failure = "fork failed";
        } else if (follower <= 0) {
            failure = "cannot start the follower";
        } else if (write(go[1], &byte, 1) != 1) {
            failure = "cannot start the writer";
        }
        int status = 0;
        if (follower > 0) {
            if (tool) {
                // Every record is a line; then the follower is interrupted.
                if (!failure && !count_lines(lines_fd, n)) failure = "the follower did not print every record";
                end = mono_ns();
                kill(follower, SIGINT);
            }
            if (wait4(follower, &status, 0, &use) != follower) failure = "wait4 failed";
            if (!tool) end = mono_ns();
            if (!failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure = "the follower failed";
        }
        if (lines_fd >= 0) close(lines_fd);
        if (writer > 0) {
            if (failure) kill(writer, SIGKILL);
            int ws = 0;
            waitpid(writer, &ws, 0);
            if (!failure && !(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) failure = "the writer failed";
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        if (failure) break;
        user = us(use.ru_utime) / n;
        sys = us(use.ru_stime) / n;
        cpu = user + sys;
        wall = double(end - start) / 1e3 / n;
        st.SetIterationTime(double(end - start) / 1e9);
    }
    if (failure) {
        st.SkipWithError(failure);
        return;
    }
    st.SetItemsProcessed(st.iterations() * n);
    st.counters["files"] = n;
    st.counters["cpu_us_per_file"] = cpu;
    st.counters["user_us_per_file"] = user;
    st.counters["sys_us_per_file"] = sys;
    st.counters["wall_us_per_file"] = wall;
}

} // namespace

void register_follow_files() {
    for (bool tool : {true, false}) {
#ifndef ZEL_ZELTRACE
        if (tool) continue;
#endif
        for (int n : {5000, 50000}) {
            const std::string name =
                "follow_one_record_files_" + std::to_string(n) + (tool ? "/tool" : "/library");
            benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name.c_str(), follow_files, n, tool);
            if (repetitions() > 1) b->Repetitions(repetitions())->ReportAggregatesOnly(true);
            b->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace zelbench
