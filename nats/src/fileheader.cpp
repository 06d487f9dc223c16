/*
 * Reads and checks a trace file's header, restores its still-open form and builds trace file
 * paths, leaving the format rules to the tracing library.
 */
#include "fileheader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zel_nats {

std::optional<tracing_file_header> read_header(const std::string &path) {
    const int fd = trace_file_open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    tracing_file_header h;
    const ssize_t n = ::pread(fd, &h, sizeof h, 0);
    ::close(fd);
    // The size is tested first, so the checksum never runs over bytes a short read left unset.
    if (n != static_cast<ssize_t>(sizeof h) || !checksum_header(&h)) return std::nullopt;
    return h;
}

tracing_file_header as_current(const tracing_file_header &h) {
    tracing_file_header c = h;
    tracing_reopen_header(&c);
    return c;
}

std::string trace_path(const std::string &dir, const std::string &alias, std::int32_t seq) {
    // This call only measures; the size() + 1 below counts the string's own NUL.
    const int n = tracing_file_name(nullptr, 0, dir.c_str(), alias.c_str(), seq);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    tracing_file_name(out.data(), out.size() + 1, dir.c_str(), alias.c_str(), seq);
    return out;
}

} // namespace zel_nats
