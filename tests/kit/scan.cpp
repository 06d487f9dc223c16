/*
 * Walks a trace file once from front to back and records which frames it holds and how it ends.
 * scan_file loads the whole file into memory, checks the header, then steps from frame to frame,
 * where each opener's length gives the start of the next. body_id decodes a frame's body for its
 * id. The walk stops at the first thing that does not fit, so the frames collected until then
 * remain in the result, and the tail tells a frame cut short from one whose bytes are wrong.
 */
#include "scan.h"

#include <fcntl.h>
#include <msgpack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include "kit.h"

namespace torture {

namespace {

// The flag separates a file that is empty from one that cannot be read, since both come back as an
// empty string.
std::string read_all(const std::string &path, bool *ok) {
    *ok = false;
    try {
        std::string data = zeltest::read_file(path);
        *ok = true;
        return data;
    } catch (const std::exception &) {
        return std::string();
    }
}

// The id and the final-record mark of a body, or false when it is not the
// array of three that the writer produces.
bool body_id(const char *body, size_t len, uint64_t *id, bool *last) {
    // The decoded objects live in memory owned by u. The checks therefore nest instead of
    // returning early: every path reaches the destroy at the end, after id and last have been
    // copied out.
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    // Requiring off == len rejects a body with bytes left over after its first msgpack object.
    bool ok = msgpack_unpack_next(&u, body, len, &off) == MSGPACK_UNPACK_SUCCESS && off == len;
    if (ok) {
        const msgpack_object &root = u.data;
        ok = root.type == MSGPACK_OBJECT_ARRAY && root.via.array.size == 3;
        if (ok) {
            const msgpack_object &hdr = root.via.array.ptr[0];
            const msgpack_object &tx = root.via.array.ptr[2];
            ok = hdr.type == MSGPACK_OBJECT_ARRAY && hdr.via.array.size == 12 &&
                 hdr.via.array.ptr[0].type == MSGPACK_OBJECT_POSITIVE_INTEGER &&
                 tx.type == MSGPACK_OBJECT_ARRAY && tx.via.array.size == 3 &&
                 tx.via.array.ptr[1].type == MSGPACK_OBJECT_ARRAY &&
                 tx.via.array.ptr[1].via.array.size == 3;
            if (ok) {
                const msgpack_object *w = tx.via.array.ptr[1].via.array.ptr;
                for (int i = 0; i < 3; ++i)
                    ok = ok && (w[i].type == MSGPACK_OBJECT_POSITIVE_INTEGER ||
                                w[i].type == MSGPACK_OBJECT_NEGATIVE_INTEGER);
                if (ok) {
                    // The words may be packed as signed 32-bit values, so large ones arrive
                    // negative. The cast restores them: -2 becomes 4294967294. With wrap 1 and
                    // base 5 the id is 4294967301.
                    const auto wrap = static_cast<uint32_t>(w[1].via.i64);
                    const auto base = static_cast<uint32_t>(w[2].via.i64);
                    *id = (static_cast<uint64_t>(wrap) << 32) | base;
                    *last = hdr.via.array.ptr[0].via.u64 == 0x7f;
                }
            }
        }
    }
    msgpack_unpacked_destroy(&u);
    return ok;
}

// Whether `have` bytes are the start of the bracket `want`.
bool bracket_prefix_ok(const char *bytes, size_t have, const tracing_record_bracket &want) {
    // The caller keeps have below the size of a bracket, or the comparison would run past want.
    return memcmp(bytes, &want, have) == 0;
}

} // namespace

std::string file_path(const std::string &dir, const std::string &alias, int seq) {
    return zeltest::trace_path(dir, alias, seq);
}

FileState scan_file(const std::string &path, int seq) {
    FileState f;
    f.seq = seq;
    f.path = path;
    bool ok = false;
    const std::string data = read_all(path, &ok);
    if (!ok) {
        f.tail = Tail::kDamaged;
        f.damage = "cannot be read";
        return f;
    }
    f.size = data.size();
    // An empty file counts as whole, with has_header still false.
    if (data.empty()) return f;
    if (data.size() < TRC_HEADER_SIZE) {
        f.tail = Tail::kPartialHeader;
        return f;
    }
    memcpy(&f.header, data.data(), sizeof f.header);
    f.has_header = checksum_header(&f.header);
    f.closed = dsncmp(&f.header.extract.end_commit_dsn, &FFPADDING) != 0;
    if (!f.has_header) {
        f.tail = Tail::kDamaged;
        f.damage = "header checksum fails";
        return f;
    }

    uint64_t p = TRC_FIRST_FRAME_OFFSET;
    const char *d = data.data();
    while (p < data.size()) {
        const uint64_t left = data.size() - p;
        tracing_record_bracket opener{};
        // Fewer bytes are left than an opener needs, so its length cannot be relied on and only
        // the bytes with a predictable value are compared.
        if (left < sizeof opener) {
            // Flag, unused byte and tba of an opener here are known; its
            // index and length are not.
            tracing_record_bracket want{};
            want.flag = TRC_FLAG_OPENER;
            // An opener carries its own file offset, cut to the low 32 bits.
            want.tba = static_cast<uint32_t>(p);
            const char *w = reinterpret_cast<const char *>(&want);
            bool prefix = true;
            for (size_t i = 0; i < left; ++i) {
                const bool known = (i >= offsetof(tracing_record_bracket, flag) &&
                                    i < offsetof(tracing_record_bracket, length)) ||
                                   i >= offsetof(tracing_record_bracket, tba);
                if (known && d[p + i] != w[i]) prefix = false;
            }
            f.tail = prefix ? Tail::kTorn : Tail::kDamaged;
            f.tail_offset = p;
            if (!prefix) f.damage = "bad partial opener at " + std::to_string(p);
            return f;
        }
        memcpy(&opener, d + p, sizeof opener);
        // A length of zero is refused as well: no frame has an empty body.
        if (opener.flag != TRC_FLAG_OPENER || opener.unused != 0 || opener.index < 1 ||
            opener.tba != static_cast<uint32_t>(p) || opener.length == 0) {
            f.tail = Tail::kDamaged;
            f.tail_offset = p;
            f.damage = "bad opener at " + std::to_string(p);
            return f;
        }
        const uint64_t frame = TRC_FRAME_OVERHEAD + uint64_t{opener.length};
        tracing_record_bracket closer{};
        closer.index = opener.index;
        closer.flag = TRC_FLAG_CLOSER;
        closer.length = opener.length;
        // The opener is good but the frame runs past the end of the file. If the file stops within
        // the body there is nothing more to check; if it stops within the closer, the closer bytes
        // present must match.
        if (left < frame) {
            const uint64_t closer_at = p + sizeof opener + opener.length;
            const bool prefix = data.size() <= closer_at ||
                                bracket_prefix_ok(d + closer_at, data.size() - closer_at, closer);
            f.tail = prefix ? Tail::kTorn : Tail::kDamaged;
            f.tail_offset = p;
            if (!prefix) f.damage = "bad partial closer of the frame at " + std::to_string(p);
            return f;
        }
        // The closer repeats the opener's index and length and has zero in tba, so one comparison
        // covers all its fields.
        if (memcmp(d + p + frame - sizeof closer, &closer, sizeof closer) != 0) {
            f.tail = Tail::kDamaged;
            f.tail_offset = p;
            f.damage = "bad closer of the frame at " + std::to_string(p);
            return f;
        }
        Frame fr;
        fr.seq = seq;
        fr.offset = p;
        // Brackets that match do not vouch for the body, so a complete frame with an undecodable
        // body is damage, not a torn tail.
        if (!body_id(d + p + sizeof opener, opener.length, &fr.id, &fr.last)) {
            f.tail = Tail::kDamaged;
            f.tail_offset = p;
            f.damage = "body of the frame at " + std::to_string(p) + " does not decode";
            return f;
        }
        f.frames.push_back(fr);
        p += frame;
    }
    return f;
}

} // namespace torture
