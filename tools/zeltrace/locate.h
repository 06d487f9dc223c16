// Finding places in a trace without reading it from its start: by time
// stamp (bisection over probes of the library's scanner) and from the end
// (the last records).  A place is a file of the list and a byte offset in
// it from which the scanner reads on (tracing_scan_file_from); what lies
// between the place and the first record wanted is read and left out by
// the caller's own test, so a place need only be early enough.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zel/tracing.hpp>

#include "tracedir.h"

namespace zeltrace {

struct Place {
    size_t file = 0;     // index into the file list
    uint64_t offset = 0; // 0: the file's first frame
};

// The first good frame that starts at or after byte `from` of a file and
// before `before`, as the scanner finds it.
struct Probe {
    uint64_t offset = 0, end = 0;
    std::string timestamp;
};
std::optional<Probe> probe_frame(const std::string &path, uint64_t from, uint64_t before = UINT64_MAX);

// A place before which every record's time stamp sorts before `since`
// (time stamps compare as text, so a prefix stands for every time it
// begins).  Files are chosen by the time stamps of their first records, then
// the file is bisected down to a few KiB.  nullopt when two of the time
// stamps compared go back: the caller then walks the trace from its start.
std::optional<Place> bisect_time(const std::vector<TraceFile> &files, const std::string &since);

// The place of the n-th record from the end that `wanted` takes (records
// read from there to the end meet n of them, or all there are when fewer),
// found by reading the files backwards in growing chunks.  `decode`: wanted
// looks at the record (else every frame counts and bodies are not decoded).
Place find_last(const std::vector<TraceFile> &files, uint64_t n, bool decode,
                const std::function<bool(const zel::record &)> &wanted);

// Whether `prefix` has the shape of a prefix of the time stamp `sample`
// (digits where it has digits, the same other characters).
bool time_shape_fits(const std::string &prefix, const std::string &sample);

// The time stamp of the first record of the trace, when there is one.
std::optional<std::string> first_timestamp(const std::vector<TraceFile> &files);

} // namespace zeltrace
