/*
 * Shared helpers that size, repeat and rate the benchmarks and open the writer they append
 * through. Iteration counts and byte rates both use the nominal frame_size.
 */
#include "workloads.h"

#include <cstring>

#include "bench_env.h"

namespace zelbench {

int64_t iterations_for(uint64_t bytes, const Shape &shape, int64_t min) {
    // For 1 MiB of 1024-byte frames this gives 1024; a smaller result than min is raised to it.
    int64_t n = int64_t(bytes / frame_size(shape));
    return n < min ? min : n;
}

benchmark::internal::Benchmark *repeat(benchmark::internal::Benchmark *b) {
    int reps = repetitions();
    // A single repetition has nothing to aggregate, so it keeps the plain report.
    if (reps > 1) b->Repetitions(reps)->ReportAggregatesOnly(true);
    return b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void set_rates(benchmark::State &st, int64_t records, const Shape &shape) {
    st.SetItemsProcessed(records);
    st.SetBytesProcessed(records * int64_t(frame_size(shape)));
}

actracer_t *open_writer(const std::string &dir, uint64_t rotate, int options, std::string *why) {
    actracer_t *w = actracer(kAlias, dir.c_str(), int64_t(rotate), 0, options);
    if (w == nullptr) {
        *why = std::string("actracer: ") + trcstrerror(trcerrno);
        return nullptr;
    }
    ACDSN begin{0, 0, 0};
    char stamp[TRC_TIMESTAMP_LEN] = "2026-12-22 18:00:00.000";
    w->set_extract(w, &begin, stamp);
    return w;
}

} // namespace zelbench
