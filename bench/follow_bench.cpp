// Follow latency: a writer process appends typical records with
// TRC_OPT_FLUSH at a steady pace while this process follows the trace with
// get_next_record, polling without sleeping.  Record i carries the
// CLOCK_MONOTONIC time just before its append as 16 hex digits in column 1
// (a reader hands column values back up to their first zero byte, so the
// stamp is text); the writer also notes when each append returned in memory
// shared with the reader, read only after both are done.  Counters:
//   p50_us, p99_us, max_us   append returned -> record arrived
//   call_p50_us, call_p99_us append called (the stamp in the record) -> arrived
//
// The wake rows follow a sparse trace (one record every 2 ms) twice: busy
// polling, and waiting with actloader_wait between reads.  Besides the same
// latencies they count cpu_pct, the follower's processor time (user and
// system) as a share of the wall time: what waiting saves while nothing
// arrives.
#include <sys/resource.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "workloads.h"

namespace zelbench {

namespace {

constexpr uint64_t kIntervalNs = 50000;      // 20000 records per second
constexpr uint64_t kSparseIntervalNs = 2000000; // 500 records per second
constexpr uint64_t kGiveUpNs = 60ull * 1000000000ull;

// Child: append records 0 (before the reader exists) and 1..n (paced).
[[noreturn]] void writer_process(const char *dir, int n, uint64_t interval_ns, uint64_t *returned, int ready_fd,
                                 int go_fd) {
    std::string why;
    actracer_t *w = open_writer(dir, 0, TRC_OPT_FLUSH, &why);
    if (w == nullptr) _exit(2);
    RecordMaker maker(kTypical);
    auto append = [&](int i) {
        tracing_record *rec = maker.make(uint64_t(i));
        char stamp[17];
        snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(mono_ns()));
        memcpy(rec->data[1].str, stamp, 16);
        bool ok = w->append_record(w, rec);
        returned[i] = mono_ns();
        return ok;
    };
    char byte = 1;
    if (!append(0) || write(ready_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1) _exit(3);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 1; i <= n; i++) {
        next.tv_nsec += long(interval_ns);
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (!append(i)) _exit(4);
    }
    w->tfree(w);
    _exit(0);
}

double percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t k = size_t(p * double(v.size() - 1) + 0.5);
    return double(v[k]) / 1000.0;
}

uint64_t cpu_ns() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const auto ns = [](const timeval &t) { return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_usec) * 1000ull; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// n records, one every interval_ns; the follower waits (actloader_wait)
// between reads that find nothing, or polls without pause.
void follow(benchmark::State &st, int n, uint64_t interval_ns, bool wait) {
    std::vector<uint64_t> after_return, after_call;
    const char *failure = nullptr;
    for (auto _ : st) {
        ScratchDir dir("follow");
        size_t shared_bytes = sizeof(uint64_t) * size_t(n + 1);
        void *mem = mmap(nullptr, shared_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        int ready[2], go[2];
        if (mem == MAP_FAILED || pipe(ready) != 0 || pipe(go) != 0) {
            failure = "setup failed";
            break;
        }
        auto *returned = static_cast<uint64_t *>(mem);
        pid_t pid = fork();
        if (pid == 0) writer_process(dir.c_str(), n, interval_ns, returned, ready[1], go[0]);
        char byte = 0;
        actloader_t *l = nullptr;
        if (pid > 0 && read(ready[0], &byte, 1) == 1) l = actloader(kAlias, dir.c_str(), 0);
        std::vector<uint64_t> arrived(size_t(n + 1), 0), stamped(size_t(n + 1), 0);
        int got = 0;
        uint64_t cpu_start = 0, wall_start = 0;
        if (l != nullptr && wait) actloader_wait(l, 0); // sets up the watch
        if (l == nullptr) {
            failure = pid > 0 ? "actloader failed" : "fork failed";
        } else if (write(go[1], &byte, 1) != 1) {
            failure = "cannot start the writer";
        } else {
            const uint64_t give_up = mono_ns() + kGiveUpNs;
            cpu_start = cpu_ns();
            wall_start = mono_ns();
            tracing_record rec;
            while (got < n) {
                long pos = l->get_next_record(l, &rec);
                uint64_t now = mono_ns();
                if (pos > 0) {
                    int i = rec.header.sequence;
                    if (i >= 1 && i <= n && rec.header.col_count > 1) {
                        arrived[size_t(i)] = now;
                        stamped[size_t(i)] = strtoull(std::string(rec.data[1].str, 16).c_str(), nullptr, 16);
                        got++;
                    }
                    free(rec.data);
                } else if (now > give_up) {
                    failure = "follower stopped receiving records";
                    break;
                } else if (wait && actloader_wait(l, 1000) < 0) {
                    failure = "actloader_wait failed";
                    break;
                }
            }
            if (got > 0)
                st.counters["cpu_pct"] = 100.0 * double(cpu_ns() - cpu_start) / double(mono_ns() - wall_start);
        }
        if (l) l->tfree(l);
        if (pid > 0) {
            if (failure) kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            if (!failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure = "writer process failed";
        }
        for (int i = 1; i <= n && !failure; i++) {
            after_return.push_back(arrived[size_t(i)] - std::min(arrived[size_t(i)], returned[i]));
            after_call.push_back(arrived[size_t(i)] - stamped[size_t(i)]);
        }
        munmap(mem, shared_bytes);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        st.SetIterationTime(double(n) * double(interval_ns) / 1e9);
        if (failure) break;
    }
    if (failure) {
        st.SkipWithError(failure);
        return;
    }
    st.SetItemsProcessed(int64_t(after_return.size()));
    st.counters["p50_us"] = percentile(after_return, 0.50);
    st.counters["p99_us"] = percentile(after_return, 0.99);
    st.counters["max_us"] = percentile(after_return, 1.0);
    st.counters["call_p50_us"] = percentile(after_call, 0.50);
    st.counters["call_p99_us"] = percentile(after_call, 0.99);
}

} // namespace

void follow_library(benchmark::State &st) {
    follow(st, std::max(1000, int(20000 * std::min(1.0, scale()))), kIntervalNs, false);
}
void wake_busy(benchmark::State &st) {
    follow(st, std::max(200, int(1000 * std::min(1.0, scale()))), kSparseIntervalNs, false);
}
void wake_wait(benchmark::State &st) {
    follow(st, std::max(200, int(1000 * std::min(1.0, scale()))), kSparseIntervalNs, true);
}

void register_follow() {
    using Fn = void (*)(benchmark::State &);
    const std::pair<const char *, Fn> rows[] = {
        {"follow_typical/library", follow_library}, {"wake_sparse/busy", wake_busy}, {"wake_sparse/wait", wake_wait}};
    for (const auto &[name, fn] : rows)
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace zelbench
