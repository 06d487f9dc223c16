// An independent look at a trace on disk: every file of the alias, its
// header verdict and its frames, read with plain reads and the layout of
// tracing.h.  The torture driver judges the library by it, so it shares no
// code with the writer, the reader or zeltrace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tracing.h"

namespace torture {

struct Frame {
    int seq = 0;
    uint64_t offset = 0;
    uint64_t id = 0;
    bool last = false; // the final record of a run
};

// How a file ends.
enum class Tail {
    kWhole,         // header (or nothing) and whole frames
    kPartialHeader, // 1 to 2047 bytes
    kTorn,          // a frame that reached the file only in part
    kDamaged,       // a complete frame, or the header, is wrong
};

struct FileState {
    int seq = 0;
    std::string path;
    uint64_t size = 0;
    bool has_header = false; // 2048 bytes with a valid checksum
    bool closed = false;     // end change number set
    tracing_file_header header{};
    Tail tail = Tail::kWhole;
    uint64_t tail_offset = 0; // kTorn: where the torn frame starts
    std::string damage;       // kDamaged: what and where
    std::vector<Frame> frames;
};

std::string file_path(const std::string &dir, const std::string &alias, int seq);

// Reads one file completely.
FileState scan_file(const std::string &path, int seq);

} // namespace torture
