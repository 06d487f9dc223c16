/*
 * Reads the run's settings from the environment and owns its scratch space on disk. The scale and
 * repetition count are parsed on first use and then kept, so later changes to the environment have
 * no effect. Scratch directories are numbered children of one root, which the process that created
 * it removes at exit.
 */
#include "bench_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace zelbench {

namespace {

double env_double(const char *name, double fallback, double lo, double hi) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    double d = strtod(v, &end);
    // A value out of range is not clamped: ZEL_BENCH_SCALE=200 gives the fallback 1.0, not 100.
    if (end == v || d < lo || d > hi) return fallback;
    return d;
}

struct ScratchRoot {
    std::string path;
    ScratchRoot() {
        const char *base = getenv("ZEL_BENCH_DIR");
        if (base == nullptr || *base == '\0') base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelbench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
        // Copied only now, because mkdtemp replaces the X's in tmpl in place.
        path = tmpl;
        owner = getpid();
    }
    ~ScratchRoot() {
        // A forked child that returns through exit() must not remove the
        // parent's files.
        if (getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    pid_t owner;
};

} // namespace

double scale() {
    static const double s = env_double("ZEL_BENCH_SCALE", 1.0, 0.001, 100.0);
    return s;
}

int repetitions() {
    static const int r = int(env_double("ZEL_BENCH_REPS", 3, 1, 100));
    return r;
}

uint64_t scaled_bytes(uint64_t bytes, uint64_t floor) {
    double b = double(bytes) * scale();
    return b < double(floor) ? floor : uint64_t(b);
}

const std::string &scratch_root() {
    static ScratchRoot root;
    return root.path;
}

ScratchDir::ScratchDir(const std::string &tag) {
    // The counter keeps directories with the same tag apart, also when threads create them at
    // once.
    static std::atomic<unsigned> counter{0};
    path_ = scratch_root() + "/" + tag + "-" + std::to_string(counter++);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace zelbench
