// The checks of a trace as the tool presents them, on the library's scanner
// (zel::scanner): what each file holds and how it ends, and the checks of
// the file sequence.
//
// Per file, from the scanner's items:
//   clean       header (or an empty file) followed by good frames only
//   incomplete  the file ends inside its header or its last frame, no good
//               frame follows, and its header is not that of a closed file:
//               what a writer leaves for a moment while appending, and a
//               crashed one for good
//   damaged     a bad header, or any damaged span (a bad frame, bytes that
//               are no frame, the cut tail of a closed file); the good frames
//               around it are counted and handed on all the same
//   unreadable  the file cannot be opened or read
// with every damaged span and the first problem's offset and text.
//
// scan_trace adds the checks of the file sequence: no gaps, each file's
// begin change number equal to the previous file's end, only the newest
// file current.  An incomplete end is accepted only on the newest file.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zel/tracing.hpp>

#include "tracing.h"

namespace zeltrace {

enum class End { clean, incomplete, damaged, unreadable };
const char *end_name(End e);

// One good frame.  body and rec live until on_frame returns.
struct Frame {
    const std::string *path = nullptr; // the file being scanned
    int seq = 0;
    uint64_t offset = 0;               // of the opener
    tracing_record_bracket opener{};
    tracing_record_bracket closer{};
    std::string_view body;
    const zel::record *rec = nullptr; // null when the scan does not decode
};

// A span that held no good frame.
struct Span {
    uint64_t offset = 0;
    uint64_t length = 0;
    int verdict = 0; // tracing_frame_verdict
    std::string reason;
};

struct FileScan {
    std::string path;
    int seq = 0;
    uint64_t size = 0;          // as measured when the scan reached the file
    int header_verdict = 0;     // check_header
    int tracing_verdict = 0;    // check_tracing
    bool has_header = false;    // 2048 header bytes present
    bool checksum_ok = false;
    bool current = false;       // header intact and its end change number unset
    ACDSN begin_dsn{}, end_dsn{}; // the header's extract pair (has_header)
    // The header as read (has_header), when ScanOptions::keep_header.
    std::shared_ptr<const tracing_file_header> header;
    uint64_t frames = 0;        // good frames
    uint64_t checksummed = 0;   // of them, verified by the CRC32C they carry
    uint64_t unchecksummed = 0; // of them, carrying none
    uint64_t good_end = 0;      // offset just past the last of them (2048 without)
    std::vector<Span> damage;   // every damaged span, in file order
    std::optional<Span> tail;   // the incomplete end, if any
    End end = End::clean;
    uint64_t bad_offset = 0;    // where the first problem starts (not clean)
    std::string problem;        // what is wrong there (not clean)
};

struct ScanOptions {
    bool decode = true;        // decode every body (else only the brackets and shape are checked)
    bool whole_values = false; // column values as stored, zero bytes included
    bool strict = false;       // bodies that break a writer's rules are damage too
    // scan_file: the frames from the first good one at or after this byte
    // (tracing_scan_file_from; 0: the whole file).
    uint64_t from = 0;
    // FileScan::header: off where thousands of files are held and only the
    // extract pair is looked at (check, stats).
    bool keep_header = true;
    // Good frames that carry no checksum are findings too (each run of them
    // one span, verdict TRC_FRAME_OK, kNoChecksumReason).
    bool require_checksum = false;
    std::function<void(const Frame &)> on_frame;
    // Every damaged span, as the scan meets it.
    std::function<void(const FileScan &, const Span &)> on_damage;
    // Bytes scanned so far (across all files of a trace); called now and then.
    std::function<void(uint64_t)> on_progress;
    // The scan stops early (the result then covers what was read) once
    // *stop is non-zero.
    const volatile std::sig_atomic_t *stop = nullptr;
};

// The reason of a span of frames without checksum (require_checksum).
inline constexpr const char *kNoChecksumReason = "frames that carry no checksum (--require-checksum)";

FileScan scan_file(const std::string &path, const ScanOptions &opt = {});

// The header a scan kept, or all zero bytes when it kept none.
inline tracing_file_header header_of(const FileScan &f) { return f.header ? *f.header : tracing_file_header{}; }

struct TraceScan {
    std::string dir, alias;
    std::vector<int> seqs;          // sequence number of each file
    std::deque<FileScan> files;     // ascending sequence numbers (a deque: no copies as it grows)
    std::vector<std::string> problems; // damage found across files
    std::vector<std::string> notes;    // worth saying, not damage
    bool rotation_in_progress = false; // newest file empty, the one before still current
    bool stopped = false;           // ScanOptions::stop cut it short
};

// Scans every file of the trace in order (the directory is listed once) and
// checks the sequence.  Throws Failure(kUsage) when the directory cannot be
// read or holds no file of the alias.
TraceScan scan_trace(const std::string &dir, const std::string &alias, const ScanOptions &opt = {});

// Applies the sequence checks to files given one by one (check FILE...):
// each file is judged as the newest of its trace when no higher-numbered
// file of its alias sits beside it.
void judge_single(FileScan &f);

// 0 all well, 1 damaged, 3 only an incomplete end of the newest file.
int trace_status(const TraceScan &t);
int file_status(const FileScan &f);

// What the library's validators' results mean.
const char *check_header_meaning(int verdict);
// True for the two results of an intact header: 0 (current) and -5
// (closed); which of the two is the file's state, not a fault.
inline bool header_intact(int verdict) { return verdict == 0 || verdict == -5; }
const char *check_tracing_meaning(int verdict);

// Reads the 2048-byte header of a file; nullopt when the file is shorter
// or cannot be read.
std::optional<tracing_file_header> read_header(const std::string &path);

} // namespace zeltrace
