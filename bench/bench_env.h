// Run-wide settings and scratch space of the benchmark program.
//
// ZEL_BENCH_SCALE (default 1) scales every workload's size: 0.1 gives a
// quick run, sizes below the nominal ones shrink the 64 MiB rotation and
// the 256 MiB read trace with it.  ZEL_BENCH_REPS (default 3) sets the
// repetitions whose median the report takes.  Scratch files live under
// ZEL_BENCH_DIR, else $TMPDIR, else /tmp, and are removed at exit.
#pragma once

#include <cstdint>
#include <string>

#include <time.h>

namespace zelbench {

double scale();
int repetitions();

// Bytes of one workload of nominal size `bytes`, scaled, never below `floor`.
uint64_t scaled_bytes(uint64_t bytes, uint64_t floor = 1 << 20);

// The run's scratch root, created on first use and removed at exit.
const std::string &scratch_root();

// A fresh directory under the scratch root, removed with its contents on
// destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

inline uint64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace zelbench
