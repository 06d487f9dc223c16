// The test kit: what every test, benchmark and fuzz harness needs around
// trace files — temporary directories, whole-file reads and writes, file
// surgery (flip a byte, cut a file, reseal a header) and the paths of a
// trace's files.  Built on the public interface only (tracing.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tracing.h"

namespace zeltest {

using ByteVector = std::vector<uint8_t>;

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The path of file `seq` of the trace `alias` in `dir`, by the library's
// exported naming rule (tracing_file_name).
std::string trace_path(const std::string &dir, const std::string &alias, int seq);

// Whole files.  The reads throw when the file cannot be opened.
std::string read_file(const std::string &path);
ByteVector read_bytes(const std::string &path);
void write_file(const std::string &path, const void *data, size_t size);
void write_file(const std::string &path, std::string_view bytes);
void write_file(const std::string &path, const ByteVector &bytes);

// -1 when there is no such file.
int64_t file_size(const std::string &path);
mode_t file_mode(const std::string &path);
bool file_exists(const std::string &path);

// File surgery.
void truncate_to(const std::string &path, uint64_t size);
// XORs the byte at `offset` with `mask`; throws past the end.
void flip_byte(const std::string &path, uint64_t offset, uint8_t mask = 0xFF);

// What `command` (run by /bin/sh) prints on its standard output; empty
// when it cannot be started.
std::string command_output(const std::string &command);

// The header checksum computed here, apart from the library: MurmurHash3
// x86 32-bit, seed 0, over the header with its cksum field zero.
uint32_t header_checksum(tracing_file_header h);
// Sets meta.cksum to the checksum of the header.
void fix_checksum(tracing_file_header *h);
// The same on the header at the start of a file, after an edit of it.
void fix_checksum(const std::string &path);

} // namespace zeltest
