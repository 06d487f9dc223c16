// zeltrace dump near the end of a large file, run as a process: where the
// start is found without reading what lies before it, the time must not
// grow with the file.
//   dump_dsn_64M, dump_dsn_1G      dump --dsn of the tenth record from the
//                                  end of the 64 MiB and the 1 GiB file
//   dump_since_64M, dump_since_1G  dump --since the time stamp of that
//                                  record (a bisection over time stamps)
//   dump_last10_1G/tool            dump --last 10 of the 1 GiB file;
//   dump_last10_1G/start           baseline: dump --limit 0 of the same
//                                  file, the cost of starting the tool
// Ten records are printed by each (to /dev/null); the report compares the
// 1 GiB rows with the 64 MiB ones measured in the same run.
#include <string>
#include <vector>

#include "corpus.h"
#include "records.h"
#include "tool_run.h"
#include "workloads.h"

namespace zelbench {

namespace {

#ifdef ZEL_ZELTRACE
enum class How { dsn, since, last, start };

void dump_near_end(benchmark::State &st, const Corpus &(*corpus)(), How how) {
    const Corpus &c = corpus();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    const uint64_t tenth = uint64_t(c.records) - 9;
    std::vector<std::string> args = {"dump", c.dir, kAlias};
    switch (how) {
    case How::dsn: args.insert(args.end(), {"--dsn", "0.0." + std::to_string(tenth - 1)}); break;
    case How::since: args.insert(args.end(), {"--since", record_time(tenth)}); break;
    case How::last: args.insert(args.end(), {"--last", "10"}); break;
    case How::start: args.insert(args.end(), {"--limit", "0"}); break;
    }
    bool ok = true;
    for (auto _ : st) {
        struct rusage use {};
        ok = run_tool(args, &use) == 0 && ok;
    }
    st.SetItemsProcessed(st.iterations());
    st.counters["file_mib"] = double(c.bytes) / double(kMiB);
    if (!ok) st.SkipWithError("zeltrace dump failed");
}
#endif

} // namespace

void register_window() {
#ifdef ZEL_ZELTRACE
    const auto row = [](const char *name, const Corpus &(*corpus)(), How how) {
        repeat(benchmark::RegisterBenchmark(name, dump_near_end, corpus, how))
            ->Iterations(20)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    row("dump_dsn_64M/tool", &one_big_file, How::dsn);
    row("dump_dsn_1G/tool", &one_gib_file, How::dsn);
    row("dump_since_64M/tool", &one_big_file, How::since);
    row("dump_since_1G/tool", &one_gib_file, How::since);
    row("dump_last10_1G/tool", &one_gib_file, How::last);
    row("dump_last10_1G/start", &one_gib_file, How::start);
#endif
}

} // namespace zelbench
