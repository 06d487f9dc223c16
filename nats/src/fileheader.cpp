#include "fileheader.h"

#include <murmurhash.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zel_nats {

std::optional<tracing_file_header> read_header(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    tracing_file_header h;
    const ssize_t n = ::pread(fd, &h, sizeof h, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof h) || !checksum_header(&h)) return std::nullopt;
    return h;
}

bool is_closed(const tracing_file_header &h) { return dsncmp(&h.extract.end_commit_dsn, &FFPADDING) != 0; }

tracing_file_header as_current(const tracing_file_header &h) {
    tracing_file_header c = h;
    std::memset(c.extract.end_timestamp, 0xFF, sizeof c.extract.end_timestamp);
    c.extract.end_commit_dsn = FFPADDING;
    c.meta.cksum = 0;
    uint32_t sum = 0;
    lmmh_x86_32(&c, sizeof c, 0, &sum);
    c.meta.cksum = sum;
    return c;
}

std::string trace_path(const std::string &dir, const std::string &alias, std::int32_t seq) {
    char name[32];
    std::snprintf(name, sizeof name, "_%06d.trc", static_cast<int>(seq));
    return dir + "/" + alias + name;
}

} // namespace zel_nats
