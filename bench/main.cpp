// The benchmark program: every workload with its baselines, one binary,
// one run.  Google Benchmark's own flags apply (--benchmark_out=FILE
// --benchmark_out_format=json, --benchmark_filter=REGEX, ...).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench_env.h"
#include "tool_run.h"
#include "workloads.h"

int main(int argc, char **argv) {
    // First, while this process is small: the tools' peak memory is
    // measured in processes it spawns.
    zelbench::start_tool_launcher();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("zel_bench_scale", std::to_string(zelbench::scale()));
    benchmark::AddCustomContext("zel_bench_repetitions", std::to_string(zelbench::repetitions()));
    benchmark::AddCustomContext("zel_bench_scratch", zelbench::scratch_root());
    zelbench::register_append();
    zelbench::register_read();
    zelbench::register_follow();
    zelbench::register_follow_files();
    zelbench::register_position();
    zelbench::register_peers();
    zelbench::register_consumers();
    zelbench::register_scale();
    zelbench::register_window();
#ifdef ZEL_BENCH_NATS
    zelbench::register_publish();
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
