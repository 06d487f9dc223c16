// Helpers of the zeltrace tests: run the built binary as a process, make
// small traces with the library's writer, and damage their files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zel/tracing.hpp>

#include "kit.h"
#include "oracle.h"

namespace clitest {

struct Run {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// Runs zeltrace with args, feeding `input` to its stdin.
Run zeltrace(const std::vector<std::string> &args, const std::string &input = "");

// Parses stdout as one JSON document; fails the test (and returns null) when
// it is not.
nlohmann::json json_of(const Run &r);

// A started zeltrace whose stdout the test reads line by line.
class Process {
public:
    // With merge_stderr its standard error goes to the same pipe.
    explicit Process(const std::vector<std::string> &args, bool merge_stderr = false);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // The next line of stdout; false once it is closed.
    bool line(std::string &out);
    void signal(int sig);
    int wait();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

// Record number n: every field depends on n; commit change number 0.0.(n*10),
// transactions of three records (tx_index 0, 1, 2).
zel::record numbered(int n);

// Writes records through zel::writer with the given size limit; the trace
// stays current unless `close_last`; frames carry checksums unless not
// `checksum`.
void write_trace(const std::string &dir, const std::string &alias, const std::vector<zel::record> &recs,
                 uint64_t size_limit, bool close_last = false,
                 bool checksum = true);
std::vector<zel::record> numbered_range(int from, int to);

// File surgery and paths: the test kit's (kit.h).
using zeltest::fix_checksum;
using zeltest::flip_byte;
using zeltest::read_file;
using zeltest::trace_path;
using zeltest::truncate_to;
using zeltest::write_file;
uint64_t size_of(const std::string &path);
// The oracle's walk of a well-formed file's frames (oracle.h).
using zeltest::frame_offsets;

} // namespace clitest
