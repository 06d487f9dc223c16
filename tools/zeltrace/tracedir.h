// The files of a trace in its directory: alias, "_", the sequence number
// (exactly six digits) and ".trc"; every other name is a stray file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltrace {

struct TraceFile {
    int seq = 0;
    std::string path; // dir "/" name
    std::string name;
};

// The path of file `seq` of a trace.
std::string trace_file_path(std::string_view dir, std::string_view alias, int seq);

// "orders_000007.trc" -> {"orders", 7}.  The alias is everything before the
// last underscore; nullopt for names that are not trace file names.
struct TraceName {
    std::string alias;
    int seq;
};
std::optional<TraceName> parse_trace_name(std::string_view name);

// Every file of `alias` in `dir`, by ascending sequence number.  Throws
// Failure(kUsage) when the directory cannot be read.
std::vector<TraceFile> list_trace(const std::string &dir, const std::string &alias);

// Names in dir that look like files of `alias` but are none (ALIAS_ ...
// .trc with other than exactly six digits, or a directory), as paths, by
// name: the reader, the scanner and the tools ignore them.
std::vector<std::string> stray_files(const std::string &dir, const std::string &alias);
// Says of each stray file (stderr) that it is ignored.
void mention_strays(const std::string &dir, const std::string &alias);

// Size of a file in bytes, or nullopt when it cannot be examined or is not
// a regular file (a symbolic link is not followed).
std::optional<uint64_t> file_size(const std::string &path);

// A read-only stream on a trace file, opened as the library opens trace
// files (trace_file_open: no link followed, never blocking on a FIFO, only
// a regular file); null with errno set otherwise.
FILE *open_trace_read(const std::string &path);
// Why open_trace_read (or trace_file_open) failed, from its errno.
std::string open_failure(int err);

// write(2) of all n bytes, again after a signal and after a short write;
// false (errno set) when a write fails or writes nothing.
bool write_all(int fd, const void *data, size_t n);

bool is_directory(const std::string &path);

// Throws Failure(kUsage) naming the problem when dir does not exist or is
// not a directory.
void require_directory(const std::string &dir);
// require_directory, then the files of the trace; Failure(kUsage) when the
// directory holds none of them.
std::vector<TraceFile> require_trace(const std::string &dir, const std::string &alias);

// The directory and alias of a trace file path, when its name is one.
struct TraceOf {
    std::string dir, alias;
    int seq;
};
std::optional<TraceOf> trace_of(const std::string &file);

} // namespace zeltrace
