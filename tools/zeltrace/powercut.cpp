#include "powercut.h"


#include <algorithm>
#include <cstring>
#include <string>

namespace zeltrace {

namespace {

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
    tracing_file_header current = h;
    tracing_reopen_header(&current); // sealed: the checksum of h's current image
    const bool unset = memcmp(&current.extract, &h.extract, sizeof h.extract) == 0;
    if (unset) {
        if (!prev || !checksum_header(&*prev) || !carried_over(h, *prev)) return std::nullopt;
    } else if (current.meta.cksum != h.meta.cksum) {
        // h's checksum is not that of its current image either.
        return std::nullopt;
    }
    return current;
}

} // namespace zeltrace
