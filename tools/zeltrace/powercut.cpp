#include "powercut.h"

#include <murmurhash.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zeltrace {

namespace {

tracing_file_header with_end_unset(tracing_file_header h) {
    h.extract.end_commit_dsn = FFPADDING;
    memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
    return h;
}

void seal(tracing_file_header &h) {
    h.meta.cksum = 0;
    uint32_t sum = 0;
    lmmh_x86_32(&h, sizeof h, 0, &sum);
    h.meta.cksum = sum;
}

// Whether h carries over what a rotation copies from prev: the os and db
// blocks whole, meta but its checksum and file name, the extract's alias
// and version.
bool carried_over(const tracing_file_header &h, const tracing_file_header &prev) {
    tracing_file_header a = h, b = prev;
    a.meta.cksum = b.meta.cksum = 0;
    memset(a.meta.filename, 0, sizeof a.meta.filename);
    memset(b.meta.filename, 0, sizeof b.meta.filename);
    return memcmp(&a.meta, &b.meta, sizeof a.meta) == 0 && memcmp(&a.os, &b.os, sizeof a.os) == 0 &&
           memcmp(&a.db, &b.db, sizeof a.db) == 0 &&
           memcmp(a.extract.alias, b.extract.alias, sizeof a.extract.alias) == 0 &&
           memcmp(a.extract.version, b.extract.version, sizeof a.extract.version) == 0;
}

} // namespace

std::optional<tracing_file_header> resealed_header(const tracing_file_header &h,
                                                   const std::optional<tracing_file_header> &prev) {
    if (checksum_header(&h)) return std::nullopt; // nothing to reseal
    tracing_file_header current = with_end_unset(h);
    const bool unset = memcmp(&current.extract, &h.extract, sizeof h.extract) == 0;
    if (unset) {
        if (!prev || !checksum_header(&*prev) || !carried_over(h, *prev)) return std::nullopt;
    } else if (!checksum_header(&current)) {
        return std::nullopt;
    }
    seal(current);
    return current;
}



bool whole_frame_after(int fd, uint64_t from, uint64_t size) {
    if (from >= size) return false;
    std::string buf(static_cast<size_t>(size - from), '\0');
    if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(buf.size()))
        return true; // cannot tell: assume there is one, so nothing is cut
    for (size_t i = 0; i + TRC_FRAME_OVERHEAD <= buf.size(); ++i) {
        tracing_record_bracket o;
        memcpy(&o, buf.data() + i, sizeof o);
        if (o.flag != TRC_FLAG_OPENER || o.tba != static_cast<uint32_t>(from + i) || o.index < 1) continue;
        const size_t end = i + TRC_FRAME_OVERHEAD + o.length;
        if (end > buf.size()) continue;
        tracing_record_bracket c;
        memcpy(&c, buf.data() + end - sizeof c, sizeof c);
        if (c.flag == TRC_FLAG_CLOSER && c.index == o.index && c.length == o.length) return true;
    }
    return false;
}

} // namespace zeltrace
