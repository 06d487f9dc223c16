// How costs grow: writer threads each on a trace of its own, the read rate
// over a small and a large trace, the raw fread of the same frames, the
// tool's check, stats and dump over 10, 1000 and 10000 files, and the
// tool's peak resident memory on the large trace.
//
//   append_typical_own_trace   1, 2, 4 and 8 threads, each with its own
//                              writer and trace: aggregate records/s
//   read_typical/raw           fread of every frame of the 256 MiB trace
//                              (opener, then body and closer): the read limit
//   read_typical_2G            the read workload over 2 GiB (ZEL_BENCH_LARGE)
//   tool_<cmd>_<n>files        zeltrace check, stats, dump (to /dev/null) of
//                              a trace of n files (1, 10, 1000, 10000);
//                              items: files.  The 1-file row is the cost of
//                              starting the tool, which the report takes off
//                              the others to give the time per file
//   tool_<cmd>_peak_rss_2G     zeltrace check and dump of the 2 GiB trace:
//                              peak resident memory (ZEL_BENCH_LARGE)
//   tool_<cmd>_rss_100000files zeltrace ls, check and stats of a trace of
//                              100,000 one-record files: peak resident
//                              memory (the trace is made by writing the
//                              files directly, each a sealed header and
//                              the same frame, in a second or two)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "bench_env.h"
#include "corpus.h"
#include "floor.h"
#include "records.h"
#include "tool_run.h"
#include "workloads.h"

extern char **environ;

namespace zelbench {

namespace {

bool large_runs() {
    const char *v = getenv("ZEL_BENCH_LARGE");
    return v != nullptr && *v != '\0' && *v != '0';
}

void append_own_trace(benchmark::State &st) {
    ScratchDir dir("own");
    std::string why;
    actracer_t *w = open_writer(dir.path(), 0, 0, &why);
    if (w == nullptr) {
        st.SkipWithError(why.c_str());
        return;
    }
    RecordMaker maker(kTypical);
    uint64_t i = 0;
    bool ok = true;
    for (auto _ : st) {
        if (!w->append_record(w, maker.make(++i))) {
            ok = false;
            break;
        }
    }
    ok = w->tflush(w) && ok;
    w->tfree(w);
    set_rates(st, st.iterations(), kTypical);
    st.counters["cores"] = benchmark::Counter(double(std::thread::hardware_concurrency()),
                                              benchmark::Counter::kAvgThreads);
    if (!ok) st.SkipWithError("append failed");
}

void read_large(benchmark::State &st) { read_trace_library(st, large_read_corpus()); }

#ifdef ZEL_ZELTRACE
void tool_over_files(benchmark::State &st, std::string command, int files) {
    const Corpus &c = many_files(files);
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    bool ok = true;
    for (auto _ : st) {
        struct rusage use;
        ok = run_tool({command, c.dir, kAlias}, &use) == 0 && ok;
    }
    st.SetItemsProcessed(st.iterations() * files);
    st.counters["files"] = files;
    if (!ok) st.SkipWithError(("zeltrace " + command + " failed").c_str());
}

// A trace of n closed files of one frame each, file k ending at change
// number k: the first file by the library's writer, the others written
// directly with the headers a rotation gives them.
struct ManyOneRecordFiles {
    std::shared_ptr<ScratchDir> owner;
    std::string dir, error;
};

const ManyOneRecordFiles &hundred_thousand_files() {
    static const ManyOneRecordFiles t = [] {
        constexpr int kFiles = 100000;
        ManyOneRecordFiles m;
        m.owner = std::make_shared<ScratchDir>("files-100000");
        m.dir = m.owner->path();
        actracer_t *w = open_writer(m.dir, 0, 0, &m.error);
        if (w == nullptr) return m;
        RecordMaker maker(kTypical);
        const bool ok = w->append_record(w, maker.make(1)) && w->tflush(w);
        w->tfree(w);
        const std::string first = trace_path(m.dir, kAlias, 1);
        FILE *fp = ok ? fopen(first.c_str(), "rb") : nullptr;
        std::vector<char> bytes(1 << 16);
        const size_t n = fp ? fread(bytes.data(), 1, bytes.size(), fp) : 0;
        if (fp) fclose(fp);
        if (n <= sizeof(tracing_file_header)) {
            m.error = "cannot write the first file";
            return m;
        }
        bytes.resize(n);
        tracing_file_header h;
        memcpy(&h, bytes.data(), sizeof h);
        for (int seq = 1; seq <= kFiles && m.error.empty(); seq++) {
            const std::string path = trace_path(m.dir, kAlias, seq);
            if (seq > 1 && !tracing_successor_header(&h, path.c_str())) m.error = "no successor header";
            const ACDSN end{0, 0, uint32_t(seq)};
            tracing_close_header(&h, &end, record_time(uint64_t(seq)).c_str());
            memcpy(bytes.data(), &h, sizeof h);
            FILE *out = fopen(path.c_str(), "wb");
            if (out == nullptr || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) m.error = "cannot write " + path;
            if (out != nullptr) fclose(out);
        }
        return m;
    }();
    return t;
}

void tool_rss_many_files(benchmark::State &st, std::string command) {
    const ManyOneRecordFiles &t = hundred_thousand_files();
    if (!t.error.empty()) {
        st.SkipWithError(t.error.c_str());
        return;
    }
    bool ran = true;
    long peak_kib = 0;
    for (auto _ : st) {
        struct rusage use {};
        // Damage found is no failure here: the row is about memory.
        ran = run_tool({command, t.dir, kAlias}, &use) >= 0 && ran;
        peak_kib = std::max(peak_kib, use.ru_maxrss);
    }
    st.SetItemsProcessed(st.iterations() * 100000);
    st.counters["peak_rss_mib"] = double(peak_kib) / 1024.0;
    st.counters["files"] = 100000;
    if (!ran) st.SkipWithError(("zeltrace " + command + " did not run").c_str());
}

void tool_peak_rss(benchmark::State &st, std::string command) {
    const Corpus &c = large_read_corpus();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    bool ok = true;
    long peak_kib = 0;
    for (auto _ : st) {
        struct rusage use {};
        ok = run_tool({command, c.dir, kAlias}, &use) == 0 && ok;
        peak_kib = std::max(peak_kib, use.ru_maxrss);
    }
    st.SetItemsProcessed(st.iterations() * c.files);
    st.counters["peak_rss_mib"] = double(peak_kib) / 1024.0;
    st.counters["files"] = c.files;
    if (!ok) st.SkipWithError(("zeltrace " + command + " failed").c_str());
}
#endif

} // namespace

void register_scale() {
    {
        // Iterations per thread: every thread writes the same amount.
        const int64_t n = iterations_for(scaled_bytes(32 * kMiB), kTypical);
        for (int threads : {1, 2, 4, 8})
            repeat(benchmark::RegisterBenchmark("append_typical_own_trace/library", append_own_trace))
                ->Threads(threads)
                ->Iterations(n);
    }
    repeat(benchmark::RegisterBenchmark("read_typical/raw", read_raw_frames_of_trace))->Iterations(1);
    if (large_runs()) repeat(benchmark::RegisterBenchmark("read_typical_2G/library", read_large))->Iterations(1);
#ifdef ZEL_ZELTRACE
    for (const char *command : {"check", "stats", "dump"}) {
        for (int files : {1, 10, 1000, 10000}) {
            const std::string name = std::string("tool_") + command + "_" + std::to_string(files) + "files/library";
            repeat(benchmark::RegisterBenchmark(name.c_str(), tool_over_files, std::string(command), files))
                ->Iterations(files <= 10 ? 100 : files <= 1000 ? 3 : 1);
        }
    }
    for (const char *command : {"ls", "check", "stats"}) {
        const std::string name = std::string("tool_") + command + "_rss_100000files/library";
        benchmark::RegisterBenchmark(name.c_str(), tool_rss_many_files, std::string(command))
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    if (large_runs())
        for (const char *command : {"check", "dump"}) {
            const std::string name = std::string("tool_") + command + "_peak_rss_2G/library";
            benchmark::RegisterBenchmark(name.c_str(), tool_peak_rss, std::string(command))
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
#endif
}

} // namespace zelbench
