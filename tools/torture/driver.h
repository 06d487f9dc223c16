// The torture driver: kills a writer again and again while a reader
// follows, and judges the trace after every kill.
#pragma once

#include <cstdint>
#include <string>

namespace torture {

struct Options {
    long kills = 60;
    uint64_t seed = 0;       // 0: from the clock (printed, for a rerun)
    std::string dir;         // empty: a new temporary directory
    bool keep = false;       // keep the directory after a clean run
    std::string zeltrace;    // the zeltrace binary
    long max_wait_us = 12000; // longest run of a writer before its kill
    bool verbose = false;
};

// Runs the whole torture; prints the figures; 0 when nothing was lost,
// duplicated or misjudged.
int drive(const Options &opts);

} // namespace torture
