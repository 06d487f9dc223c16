// The tests' own oracle: an independent packer and parser of the trace
// format, written from the layout of tracing.h with msgpack-c and
// MurmurHash3 and sharing no code with the library (nothing of src/ is
// included here).  The packer builds bodies, frames and headers byte by byte
// for the reader's tests; the parser reads the files the writer leaves,
// strictly, for the writer's tests.  The torture scanner (scan.h) is the
// third piece: the verdict on a whole trace after a crash.
#pragma once

#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit.h"
#include "tracing.h"

namespace zeltest {

// Bytes packed by the oracle.
using Packed = std::string;

// ---- bodies --------------------------------------------------------------

struct Packer {
    msgpack_sbuffer sb;
    msgpack_packer pk;
    Packer() {
        msgpack_sbuffer_init(&sb);
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    }
    ~Packer() { msgpack_sbuffer_destroy(&sb); }
    // pk holds a pointer to this object's sb, and the destructor frees sb's memory; a copy would
    // write into the other object's buffer and free the same block twice.
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;
    void bin(const void *p, size_t n) {
        msgpack_pack_bin(&pk, n);
        msgpack_pack_bin_body(&pk, p, n);
    }
    // The text goes out as a bin without its NUL, the type that decode_body insists on for every
    // text field.
    void text(const char *s) { bin(s, strlen(s)); }
    Packed bytes() const { return Packed(sb.data, sb.size); }
};

// The body of a record, packed as the layout prescribes.
inline Packed encode(const tracing_record &r) {
    Packer p;
    msgpack_packer *pk = &p.pk;
    const tracing_record_header &h = r.header;
    msgpack_pack_array(pk, 3);
    // A MessagePack array states its element count up front, so this 12 must match the number of
    // packing calls that follow, up to the object name. A field added here needs the count changed
    // here and in decode_body.
    msgpack_pack_array(pk, 12);
    msgpack_pack_short(pk, h.command);
    msgpack_pack_short(pk, h.type);
    msgpack_pack_int(pk, h.data_length);
    p.text(h.timestamp);
    msgpack_pack_int(pk, h.sequence);
    msgpack_pack_int(pk, h.block);
    msgpack_pack_int(pk, h.offset);
    msgpack_pack_short(pk, h.tx_index);
    msgpack_pack_uint8(pk, h.tx_continue);
    msgpack_pack_short(pk, h.col_count);
    p.text(h.schema);
    p.text(h.object);
    // A negative count gives an empty array and no loop passes, while the header still carries the
    // negative number. A test can thus build a body whose count and columns disagree.
    msgpack_pack_array(pk, h.col_count > 0 ? static_cast<size_t>(h.col_count) : 0);
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &d = r.data[i];
        msgpack_pack_array(pk, 6);
        msgpack_pack_short(pk, d.colno);
        msgpack_pack_short(pk, d.flag);
        msgpack_pack_short(pk, d.type);
        msgpack_pack_short(pk, d.is_null);
        msgpack_pack_short(pk, static_cast<short>(d.length));
        p.bin(d.str, d.length);
    }
    msgpack_pack_array(pk, 3);
    p.text(r.transaction.rowid);
    msgpack_pack_array(pk, 3);
    // The unsigned words are packed as signed 32-bit numbers: 0xFFFFFFFF goes out as -1.
    // expected() makes the same conversion, so the two sides compare equal.
    msgpack_pack_int32(pk, static_cast<int32_t>(r.transaction.commit_dsn.high));
    msgpack_pack_int32(pk, static_cast<int32_t>(r.transaction.commit_dsn.wrap));
    msgpack_pack_int32(pk, static_cast<int32_t>(r.transaction.commit_dsn.base));
    p.text(r.transaction.tx_id);
    return p.bytes();
}

// ---- frames and headers ----------------------------------------------------

inline Packed bracket(int32_t index, uint8_t flag, uint16_t length, uint32_t tba) {
    // Value initialisation zeroes the unused field as well, which parse_trace requires to be 0.
    tracing_record_bracket b{};
    b.index = index;
    b.flag = flag;
    b.length = length;
    b.tba = tba;
    return Packed(reinterpret_cast<const char *>(&b), sizeof b);
}

// Both brackets carry the same index and body length, but only the opener carries tba, which
// parse_trace expects to equal the frame's offset in the file. The body must stay below 65536
// bytes, because the length field has 16 bits: 65537 would be stored as 1.
inline Packed frame(const Packed &body, int32_t index, uint32_t tba) {
    const auto len = static_cast<uint16_t>(body.size());
    return bracket(index, TRC_FLAG_OPENER, len, tba) + body + bracket(index, TRC_FLAG_CLOSER, len, 0);
}

// Without an end argument the header is that of a current file, with FFPADDING as its end. Any
// other end gives a closed one.
inline tracing_file_header header(ACDSN begin, ACDSN end = FFPADDING) {
    tracing_file_header h{};
    strcpy(h.extract.alias, "a");
    strcpy(h.extract.version, TRC_WRITER_VERSION);
    strcpy(h.extract.begin_timestamp, "begin");
    h.extract.begin_commit_dsn = begin;
    h.extract.end_commit_dsn = end;
    // The fill covers the whole field and leaves no NUL in it, so end_timestamp must be compared
    // by its width, as all_ff does, and not read as a C string.
    memset(h.extract.end_timestamp, dsncmp(&end, &FFPADDING) == 0 ? 0xFF : 'e',
           sizeof h.extract.end_timestamp);
    // The checksum covers the other fields, so it has to be set after the last of them.
    fix_checksum(&h);
    return h;
}

inline Packed bytes_of(const tracing_file_header &h) {
    return Packed(reinterpret_cast<const char *>(&h), sizeof h);
}

// ---- parsing ----------------------------------------------------------------

inline tracing_file_header header_of(const ByteVector &file) {
    if (file.size() < sizeof(tracing_file_header)) throw std::runtime_error("no header");
    tracing_file_header h;
    // Copying gives a properly aligned struct, which a pointer into the byte vector would not
    // promise.
    memcpy(&h, file.data(), sizeof h);
    return h;
}

inline tracing_file_header header_of(const std::string &path) { return header_of(read_bytes(path)); }

// The header checksum, apart from the library (kit.h).
inline uint32_t qhash(const tracing_file_header &h) { return header_checksum(h); }

// Offsets of the frames of a well-formed file, walked by their lengths
// alone (no check of the brackets: see parse_trace for the strict walk).
inline std::vector<uint64_t> frame_offsets(const std::string &path) {
    const std::string b = read_file(path);
    std::vector<uint64_t> out;
    uint64_t off = TRC_FIRST_FRAME_OFFSET;
    // A tail too short for an opener ends the walk quietly. A last frame whose opener is whole but
    // whose body is cut still gets its offset listed.
    while (off + TRC_BRACKET_SIZE <= b.size()) {
        tracing_record_bracket o;
        memcpy(&o, b.data() + off, sizeof o);
        out.push_back(off);
        // The overhead counts both brackets, so a 100-byte body moves the walk by 100 plus two
        // brackets, onto the next opener.
        off += TRC_FRAME_OVERHEAD + o.length;
    }
    return out;
}

// ---- independent decoding -------------------------------------------------

struct DecodedColumn {
    // length is the number stored in the column, while value takes its size from the bin itself.
    // Keeping both lets a comparison notice when they disagree.
    int64_t colno, flag, type, is_null, length;
    std::string value;
    bool operator==(const DecodedColumn &) const = default;
};

// The numbers are kept as 64-bit values, wider than the record's own fields, so an out-of-range
// number in a file shows up in a comparison instead of being cut to fit.
struct DecodedRecord {
    int64_t command, type, data_length;
    std::string timestamp;
    int64_t sequence, block, offset, tx_index, tx_continue, col_count;
    std::string schema, object;
    std::vector<DecodedColumn> columns;
    std::string rowid;
    int64_t high, wrap, base;
    std::string tx_id;
    bool operator==(const DecodedRecord &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const DecodedRecord &r) {
    os << "{cmd " << r.command << " type " << r.type << " dlen " << r.data_length << " ts '"
       << r.timestamp << "' seq " << r.sequence << " blk " << r.block << " off " << r.offset
       << " txi " << r.tx_index << " txc " << r.tx_continue << " cols " << r.col_count << " '"
       << r.schema << "'.'" << r.object << "' [";
    // Column values are shown by their size only. Two records that differ just in the bytes of a
    // value print the same text.
    for (const auto &c : r.columns)
        os << "(" << c.colno << "," << c.flag << "," << c.type << "," << c.is_null << ","
           << c.length << ",len " << c.value.size() << ")";
    return os << "] rowid '" << r.rowid << "' dsn " << r.high << "." << r.wrap << "." << r.base
              << " tx '" << r.tx_id << "'}";
}

namespace detail {

// Returns the object it was given, so that a check and the access to its elements fit in one
// expression. The size must match exactly: a missing element and an extra one both throw.
inline const msgpack_object &array_of(const msgpack_object &o, uint32_t n, const char *what) {
    if (o.type != MSGPACK_OBJECT_ARRAY || o.via.array.size != n)
        throw std::runtime_error(std::string("expected array of ") + std::to_string(n) + ": " + what);
    return o;
}

// msgpack-c tags a number by its sign and not by the call that packed it: 5 packed as a signed
// short arrives as a positive integer, -1 as a negative one. Both tags must be accepted.
inline int64_t integer(const msgpack_object &o, const char *what) {
    if (o.type == MSGPACK_OBJECT_POSITIVE_INTEGER) return static_cast<int64_t>(o.via.u64);
    if (o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER) return o.via.i64;
    throw std::runtime_error(std::string("expected integer: ") + what);
}

inline std::string bin(const msgpack_object &o, const char *what) {
    if (o.type != MSGPACK_OBJECT_BIN) throw std::runtime_error(std::string("expected bin: ") + what);
    // The object only points at the bytes, so they are copied to outlive the unpacked message.
    return std::string(o.via.bin.ptr, o.via.bin.size);
}

} // namespace detail

// Decodes one body, which must be exactly one MessagePack value of the
// record's shape; throws on anything else.
inline DecodedRecord decode_body(const uint8_t *data, size_t size) {
    using namespace detail;
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    const msgpack_unpack_return rc =
        msgpack_unpack_next(&u, reinterpret_cast<const char *>(data), size, &off);
    // Any check below may throw, so a destructor releases the unpacked message on every way out.
    // The record returned holds copies and no pointers into it.
    struct Release {
        msgpack_unpacked *u;
        ~Release() { msgpack_unpacked_destroy(u); }
    } release{&u};
    if (rc != MSGPACK_UNPACK_SUCCESS) throw std::runtime_error("body does not unpack");
    // off stops after the first value: if that value takes 48 bytes of a 50-byte body, the two
    // left over are an error.
    if (off != size) throw std::runtime_error("body holds more than one value");

    const msgpack_object &outer = array_of(u.data, 3, "body");
    const msgpack_object *h = array_of(outer.via.array.ptr[0], 12, "header").via.array.ptr;
    DecodedRecord r{};
    r.command = integer(h[0], "command");
    r.type = integer(h[1], "type");
    r.data_length = integer(h[2], "data_length");
    r.timestamp = bin(h[3], "timestamp");
    r.sequence = integer(h[4], "sequence");
    r.block = integer(h[5], "block");
    r.offset = integer(h[6], "offset");
    r.tx_index = integer(h[7], "tx_index");
    r.tx_continue = integer(h[8], "tx_continue");
    r.col_count = integer(h[9], "col_count");
    r.schema = bin(h[10], "schema");
    r.object = bin(h[11], "object");

    const msgpack_object &cols = outer.via.array.ptr[1];
    // The stated count must equal the real array size. A count of -1 turns into 4294967295 here,
    // so it is refused even beside an empty array.
    array_of(cols, static_cast<uint32_t>(r.col_count), "columns");
    for (uint32_t i = 0; i < cols.via.array.size; ++i) {
        const msgpack_object *c = array_of(cols.via.array.ptr[i], 6, "column").via.array.ptr;
        DecodedColumn d{integer(c[0], "colno"), integer(c[1], "flag"), integer(c[2], "type"),
                        integer(c[3], "is_null"), integer(c[4], "length"), bin(c[5], "value")};
        r.columns.push_back(d);
    }

    const msgpack_object *x = array_of(outer.via.array.ptr[2], 3, "transaction").via.array.ptr;
    r.rowid = bin(x[0], "rowid");
    const msgpack_object *dsn = array_of(x[1], 3, "commit_dsn").via.array.ptr;
    r.high = integer(dsn[0], "high");
    r.wrap = integer(dsn[1], "wrap");
    r.base = integer(dsn[2], "base");
    r.tx_id = bin(x[2], "tx_id");
    return r;
}

// What the writer must have encoded for `rec`: texts up to their NUL (at
// most width - 1 bytes), words as signed 32-bit numbers.
inline DecodedRecord expected(const tracing_record &rec) {
    // One byte of the width is kept for the NUL: a 10-byte field filled without any NUL yields 9
    // bytes, and one holding "ab" yields 2.
    auto text = [](const char *field, size_t width) { return std::string(field, strnlen(field, width - 1)); };
    const tracing_record_header &h = rec.header;
    DecodedRecord r{};
    r.command = h.command;
    r.type = h.type;
    r.data_length = h.data_length;
    r.timestamp = text(h.timestamp, sizeof h.timestamp);
    r.sequence = h.sequence;
    r.block = h.block;
    r.offset = h.offset;
    r.tx_index = h.tx_index;
    r.tx_continue = h.tx_continue;
    r.col_count = h.col_count;
    r.schema = text(h.schema, sizeof h.schema);
    r.object = text(h.object, sizeof h.object);
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &c = rec.data[i];
        // The value is built from its length, not up to a NUL, so zero bytes inside a column are
        // compared too.
        r.columns.push_back({c.colno, c.flag, c.type, c.is_null, static_cast<int64_t>(c.length),
                             std::string(c.str, c.length)});
    }
    r.rowid = text(rec.transaction.rowid, sizeof rec.transaction.rowid);
    r.high = static_cast<int32_t>(rec.transaction.commit_dsn.high);
    r.wrap = static_cast<int32_t>(rec.transaction.commit_dsn.wrap);
    r.base = static_cast<int32_t>(rec.transaction.commit_dsn.base);
    r.tx_id = text(rec.transaction.tx_id, sizeof rec.transaction.tx_id);
    return r;
}

// One frame as it lies in the file: offset is where its opener starts, body the raw bytes between
// the brackets, record the same bytes decoded.
struct Frame {
    uint64_t offset;
    tracing_record_bracket opener, closer;
    ByteVector body;
    DecodedRecord record;
};

// has_header stays false only for an empty file, which parse_trace accepts with no frames. A file
// that has bytes but fewer than a header makes it throw.
struct TraceFile {
    tracing_file_header header{};
    bool has_header = false;
    std::vector<Frame> frames;
    uint64_t size = 0;
};

// Reads a trace file strictly: a header, then whole frames back to back up
// to the end, every bracket as the format says and every body decodable.
// Throws at the first fault.
inline TraceFile parse_trace(const std::string &path) {
    const ByteVector f = read_bytes(path);
    TraceFile t;
    t.size = f.size();
    if (f.empty()) return t;
    t.header = header_of(f);
    t.has_header = true;
    uint64_t off = TRC_FIRST_FRAME_OFFSET;
    while (off < f.size()) {
        Frame fr{};
        fr.offset = off;
        // Even an empty body needs both brackets, so this must hold before the opener is copied,
        // or the copy could run past the buffer. The second size check has to wait until the
        // opener has given the length.
        if (off + TRC_FRAME_OVERHEAD > f.size()) throw std::runtime_error("torn frame at " + std::to_string(off));
        memcpy(&fr.opener, &f[off], sizeof fr.opener);
        // tba must repeat the frame's own offset, so a whole frame copied to another place is
        // refused. The index only has to be at least 1; its order from frame to frame is left to
        // the caller.
        if (fr.opener.flag != TRC_FLAG_OPENER || fr.opener.unused != 0 || fr.opener.tba != off || fr.opener.index < 1)
            throw std::runtime_error("bad opener at " + std::to_string(off));
        const uint64_t end = off + TRC_FRAME_OVERHEAD + fr.opener.length;
        if (end > f.size()) throw std::runtime_error("torn frame at " + std::to_string(off));
        // The closer is found through the opener's length, so a wrong length normally lands on
        // bytes that fail the check below.
        memcpy(&fr.closer, &f[end - TRC_BRACKET_SIZE], sizeof fr.closer);
        if (fr.closer.flag != TRC_FLAG_CLOSER || fr.closer.unused != 0 || fr.closer.tba != 0 ||
            fr.closer.index != fr.opener.index || fr.closer.length != fr.opener.length)
            throw std::runtime_error("bad closer at " + std::to_string(off));
        fr.body.assign(f.begin() + static_cast<long>(off + TRC_BRACKET_SIZE),
                       f.begin() + static_cast<long>(end - TRC_BRACKET_SIZE));
        fr.record = decode_body(fr.body.data(), fr.body.size());
        t.frames.push_back(std::move(fr));
        // The next frame must start right where this one ends; the loop finishes only when a frame
        // ends exactly at the end of the file.
        off = end;
    }
    return t;
}

// A file counts as current while its end number is still the FFPADDING pattern, compared byte for
// byte without going through dsncmp.
inline bool is_current(const tracing_file_header &h) {
    return memcmp(&h.extract.end_commit_dsn, &FFPADDING, sizeof(ACDSN)) == 0;
}

// The cast matters where char is signed: a 0xFF byte would read as -1 and never equal 0xFF. With n
// of 0 the answer is true.
inline bool all_ff(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(p[i]) != 0xFF) return false;
    return true;
}

} // namespace zeltest
