// Registration of the workloads and the helpers they share.  Every
// benchmark is named "<workload>/<impl>": impl is "library" for the code
// under test, "floor", "raw" or "sqlite" for its baselines in the same run
// (the report pairs them by workload); "leveldb" and "rocksdb" for the
// key-value stores; "nats" for the bare NATS client.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "records.h"

namespace zelbench {

void register_append();
void register_read();
void register_follow();
void register_follow_files(); // following a trace of one-record files
void register_position();
void register_consumers(); // saving positions; zeltrace consumers and purge
void register_scale();
void register_window(); // zeltrace dump near the end of a large file
void register_publish(); // with libzel_tracing_nats and nats-server only
void register_peers(); // LevelDB and RocksDB rows, those of the build

inline constexpr const char *kAlias = "bench";
inline constexpr uint64_t kMiB = 1ull << 20;

// Iterations that write about `bytes` of frames of `shape`, at least `min`.
int64_t iterations_for(uint64_t bytes, const Shape &shape, int64_t min = 100);

// Applies the run-wide repetition policy to a benchmark.
benchmark::internal::Benchmark *repeat(benchmark::internal::Benchmark *b);

// Sets records/s and bytes/s (nominal frame bytes) for `records` records.
void set_rates(benchmark::State &st, int64_t records, const Shape &shape);

// A writer over `dir` with its header's begin values set (change number 0),
// or null with the reason put into `why`.
actracer_t *open_writer(const std::string &dir, uint64_t rotate, int options, std::string *why);

} // namespace zelbench
