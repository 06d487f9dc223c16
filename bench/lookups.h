// The lookups of lookup_dsn_1M, shared by every implementation of the row
// (position_bench.cpp: the library and SQLite; peers_bench.cpp: LevelDB and
// RocksDB), so that each looks up the same change numbers in the same order
// and is timed and judged the same way.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "tracing.h"

namespace zelbench {

// The change numbers looked up among `records` records numbered from 1:
// spread over the last 1% of them, in an order that jumps about.
inline uint32_t lookup_target(int64_t records, int64_t i) {
    const int64_t span = std::max<int64_t>(records / 100, 2);
    const int64_t k = (i * 7919) % (span - 1);
    return uint32_t(records - span + k);
}

// One lookup per iteration: lookup(d) gives the change number (base) of the
// first record whose transaction's change number is above d, or -1.  Sets
// the items and the median lookup (p50_us); a wrong answer fails the row.
template <class Lookup> void timed_lookups(benchmark::State &st, int64_t records, Lookup &&lookup) {
    std::vector<double> us;
    us.reserve(4096);
    int64_t i = 0;
    bool ok = true;
    for (auto _ : st) {
        const uint32_t target = lookup_target(records, i++);
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t got = lookup(ACDSN{0, 0, target});
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ok = got == int64_t(target) + 1 && ok;
    }
    st.SetItemsProcessed(st.iterations());
    if (!us.empty()) {
        std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
        st.counters["p50_us"] = us[us.size() / 2];
    }
    if (!ok) st.SkipWithError("a lookup did not give the record after the change number");
}

} // namespace zelbench
