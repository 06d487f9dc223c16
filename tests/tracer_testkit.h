// Test kit for the writer's tests: records to append, and an independent
// reading of the files the writer leaves (frames walked by hand, bodies
// decoded through msgpack-c's object tree), so that no test depends on the
// library's own reader.
#pragma once

#include <msgpack.h>
#include <murmurhash.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracing.h"

namespace zeltest {

using Bytes = std::vector<uint8_t>;

// "93 9C 00" -> {0x93, 0x9C, 0x00}
inline Bytes hex(const std::string &text) {
    // Bytes are split at white space, so they must stand apart: "939C" would be read as the single
    // number 0x939C and cut down to 0x9C. Text that is not hexadecimal makes stoul throw.
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// The left operand is taken by value and extended, so the caller's own vector stays as it was and
// chains of + work.
inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes repeat(uint8_t value, size_t n) { return Bytes(n, value); }

// Throws when the file cannot be opened, so a missing file is not taken for an empty one, which
// parse_trace accepts.
inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file gives -1, which keeps it apart from an empty one with size 0.
inline off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed
// stat gives 0.
inline mode_t file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Sequence 1 of alias "a" gives dir/a_000001.trc; the number is padded with zeros to six digits.
inline std::string trace_path(const std::string &dir, const std::string &alias, int seq) {
    char name[64];
    snprintf(name, sizeof name, "_%06d.trc", seq);
    return dir + "/" + alias + name;
}

inline tracing_file_header header_of(const Bytes &file) {
    // The size is checked before the copy, which would otherwise read past the end. Copying into a
    // struct also avoids relying on the alignment of the byte buffer.
    if (file.size() < sizeof(tracing_file_header)) throw std::runtime_error("no header");
    tracing_file_header h;
    memcpy(&h, file.data(), sizeof h);
    return h;
}

inline tracing_file_header header_of(const std::string &path) { return header_of(read_file(path)); }

// The header checksum computed here, apart from the library: MurmurHash3
// x86 32-bit, seed 0, over the header with its cksum field zero.
inline uint32_t qhash(tracing_file_header h) {
    // The checksum cannot cover itself, so its field is zeroed before hashing. h is a copy, and
    // the caller's header keeps its stored value for comparison.
    h.meta.cksum = 0;
    uint32_t out[1] = {0};
    lmmh_x86_32(&h, sizeof h, 0, out);
    return out[0];
}

// A heap record: the column array lives beside it.
struct Record {
    tracing_record rec{};
    std::vector<tracing_record_data> cols;

    Record() = default;
    // Copying rec alone would leave data pointing into the other record's vector, so it is turned
    // to this one's own columns. Assignment is deleted because the default one would keep the
    // foreign pointer.
    Record(const Record &o) : rec(o.rec), cols(o.cols) { rec.data = cols.empty() ? nullptr : cols.data(); }
    Record &operator=(const Record &) = delete;

    // A column holding `value` (length = its size).
    Record &column(int16_t colno, const std::string &value, int16_t type = 1) {
        // The value is copied at its full size, without a NUL, so it must fit in d.str.
        tracing_record_data d{};
        d.colno = colno;
        d.type = type;
        d.length = static_cast<uint32_t>(value.size());
        memcpy(d.str, value.data(), value.size());
        cols.push_back(d);
        // push_back may move the array, so data is set again after every column, together with the
        // count that tells the writer how many to read.
        rec.header.col_count = static_cast<int16_t>(cols.size());
        rec.data = cols.data();
        return *this;
    }
    tracing_record *get() { return &rec; }
};

// A typical record: change number (0, 0, n), texts filled in.
inline Record sample_record(uint32_t n, int columns = 2) {
    // With n = 7 and two columns this gives the time 2024-01-02 03:04:07, data_length 70, tx_index
    // 1, the values v7-0 and v7-1, rowid AAAR000007 and tx7. Everything that varies follows from
    // n, so a test can build the same record again to compare. The negative offset makes the
    // signed encoding part of each such test.
    Record r;
    tracing_record &t = r.rec;
    t.header.command = 3;
    t.header.type = 1;
    t.header.data_length = static_cast<int32_t>(n * 10);
    snprintf(t.header.timestamp, sizeof t.header.timestamp, "2024-01-02 03:04:%02u", n % 60);
    t.header.sequence = static_cast<int32_t>(n);
    t.header.block = 7;
    t.header.offset = -5;
    t.header.tx_index = static_cast<int16_t>(n % 3);
    t.header.tx_continue = 1;
    strcpy(t.header.schema, "SALES");
    strcpy(t.header.object, "ORDERS");
    for (int c = 0; c < columns; ++c) r.column(static_cast<int16_t>(c + 1), "v" + std::to_string(n) + "-" + std::to_string(c));
    snprintf(t.transaction.rowid, sizeof t.transaction.rowid, "AAAR%06u", n);
    t.transaction.commit_dsn = ACDSN{0, 0, n};
    snprintf(t.transaction.tx_id, sizeof t.transaction.tx_id, "tx%u", n);
    return r;
}

// Owns a writer; tfree on destruction.  `w` is null when creation failed.
struct Writer {
    actracer_t *w = nullptr;
    Writer(const std::string &dir, const std::string &alias = "a", int64_t rotateoffset = 0,
           int32_t rotateinterval = 0, int32_t options = 0)
        : w(actracer(alias.c_str(), dir.c_str(), rotateoffset, rotateinterval, options)) {}
    ~Writer() { close(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    actracer_t *operator->() const { return w; }
    explicit operator bool() const { return w != nullptr; }
    void close() {
        // The pointer is cleared after the free, so a test may close early and the destructor then
        // does nothing.
        if (w) w->tfree(w);
        w = nullptr;
    }
    // A new trace's first file: begin values from (0, 0, begin).
    void start(uint32_t begin = 1, const char *timestamp = "2024-01-02 03:04:00") {
        ACDSN dsn{0, 0, begin};
        w->set_extract(w, &dsn, const_cast<char *>(timestamp));
    }
    bool append(Record &r) { return w->append_record(w, r.get()); }
};

// ---- independent decoding -------------------------------------------------

struct DecodedColumn {
    // Wide signed integers hold both unsigned lengths and negative fields unchanged. length is the
    // number written in the column, while value.size() is what was really stored, so a
    // disagreement between them shows up in a comparison.
    int64_t colno, flag, type, is_null, length;
    std::string value;
    bool operator==(const DecodedColumn &) const = default;
};

// The common form for both sides of a check: decode_body fills it from the file's bytes and
// expected from the record in memory, and the defaulted == compares them field by field.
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
    // For each column the stated length and the real size are printed side by side, but not the
    // bytes, which may be unprintable.
    for (const auto &c : r.columns)
        os << "(" << c.colno << "," << c.flag << "," << c.type << "," << c.is_null << ","
           << c.length << ",len " << c.value.size() << ")";
    return os << "] rowid '" << r.rowid << "' dsn " << r.high << "." << r.wrap << "." << r.base
              << " tx '" << r.tx_id << "'}";
}

namespace detail {

// Demands the exact element count, so an extra field fails as well as a missing one. It returns
// its argument, which lets callers check and index in one expression.
inline const msgpack_object &array_of(const msgpack_object &o, uint32_t n, const char *what) {
    if (o.type != MSGPACK_OBJECT_ARRAY || o.via.array.size != n)
        throw std::runtime_error(std::string("expected array of ") + std::to_string(n) + ": " + what);
    return o;
}

// msgpack-c keeps non-negative and negative integers in different union members, so the type tag
// must decide which one is read.
inline int64_t integer(const msgpack_object &o, const char *what) {
    if (o.type == MSGPACK_OBJECT_POSITIVE_INTEGER) return static_cast<int64_t>(o.via.u64);
    if (o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER) return o.via.i64;
    throw std::runtime_error(std::string("expected integer: ") + what);
}

// Only the bin type is accepted; a MessagePack str throws. The size sets the length, so NUL bytes
// inside a value survive.
inline std::string bin(const msgpack_object &o, const char *what) {
    if (o.type != MSGPACK_OBJECT_BIN) throw std::runtime_error(std::string("expected bin: ") + what);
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
    // Set up before the first throw, so the unpacked objects are freed on every way out. The
    // result must therefore own copies of its texts, as bin provides.
    struct Release {
        msgpack_unpacked *u;
        ~Release() { msgpack_unpacked_destroy(u); }
    } release{&u};
    if (rc != MSGPACK_UNPACK_SUCCESS) throw std::runtime_error("body does not unpack");
    // The unpacker leaves off just past the first value, so a difference here means trailing
    // bytes.
    if (off != size) throw std::runtime_error("body holds more than one value");

    // A body is an array of three: the header with 12 fields, the columns, and the transaction
    // with 3.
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
    // Ties the header's count to the columns really present. A negative count fails too: -1 turns
    // into 4294967295, which does not match the array.
    array_of(cols, static_cast<uint32_t>(r.col_count), "columns");
    for (uint32_t i = 0; i < cols.via.array.size; ++i) {
        const msgpack_object *c = array_of(cols.via.array.ptr[i], 6, "column").via.array.ptr;
        DecodedColumn d{integer(c[0], "colno"), integer(c[1], "flag"), integer(c[2], "type"),
                        integer(c[3], "is_null"), integer(c[4], "length"), bin(c[5], "value")};
        r.columns.push_back(d);
    }

    const msgpack_object *x = array_of(outer.via.array.ptr[2], 3, "transaction").via.array.ptr;
    r.rowid = bin(x[0], "rowid");
    // The change number is an array of its own inside the transaction: high, wrap, base.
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
        // Column values are taken by their length and not up to a NUL, since they may hold any
        // byte.
        r.columns.push_back({c.colno, c.flag, c.type, c.is_null, static_cast<int64_t>(c.length),
                             std::string(c.str, c.length)});
    }
    r.rowid = text(rec.transaction.rowid, sizeof rec.transaction.rowid);
    // The cast mirrors the signed encoding: a word of 0xFFFFFFFF is expected as -1.
    r.high = static_cast<int32_t>(rec.transaction.commit_dsn.high);
    r.wrap = static_cast<int32_t>(rec.transaction.commit_dsn.wrap);
    r.base = static_cast<int32_t>(rec.transaction.commit_dsn.base);
    r.tx_id = text(rec.transaction.tx_id, sizeof rec.transaction.tx_id);
    return r;
}

// offset is where the opening bracket starts in the file, and body holds only the bytes between
// the two brackets.
struct Frame {
    uint64_t offset;
    tracing_record_bracket opener, closer;
    Bytes body;
    DecodedRecord record;
};

struct TraceFile {
    tracing_file_header header{};
    // Stays false only for an empty file; any other file without a full header makes parse_trace
    // throw.
    bool has_header = false;
    std::vector<Frame> frames;
    uint64_t size = 0;
};

// Reads a trace file strictly: a header, then whole frames back to back up
// to the end, every bracket as the format says and every body decodable.
// Throws at the first fault.
inline TraceFile parse_trace(const std::string &path) {
    const Bytes f = read_file(path);
    TraceFile t;
    t.size = f.size();
    if (f.empty()) return t;
    t.header = header_of(f);
    t.has_header = true;
    // off is the start of the next frame. Since no frame may reach past the end of the file, the
    // loop can finish only when the last one ends exactly there.
    uint64_t off = TRC_FIRST_FRAME_OFFSET;
    while (off < f.size()) {
        Frame fr{};
        fr.offset = off;
        // Must come before the copy of the opener, which would otherwise read past the buffer when
        // only a few bytes are left.
        if (off + TRC_FRAME_OVERHEAD > f.size()) throw std::runtime_error("torn frame at " + std::to_string(off));
        memcpy(&fr.opener, &f[off], sizeof fr.opener);
        // The opener's tba must equal the frame's own place in the file, so a frame written at the
        // wrong offset is caught even if it is otherwise whole.
        if (fr.opener.flag != TRC_FLAG_OPENER || fr.opener.unused != 0 || fr.opener.tba != off || fr.opener.index < 1)
            throw std::runtime_error("bad opener at " + std::to_string(off));
        const uint64_t end = off + TRC_FRAME_OVERHEAD + fr.opener.length;
        if (end > f.size()) throw std::runtime_error("torn frame at " + std::to_string(off));
        memcpy(&fr.closer, &f[end - TRC_BRACKET_SIZE], sizeof fr.closer);
        // The closer repeats the opener's index and length but has zero in tba. Finding it where
        // the length says it should be confirms that length before the body is decoded.
        if (fr.closer.flag != TRC_FLAG_CLOSER || fr.closer.unused != 0 || fr.closer.tba != 0 ||
            fr.closer.index != fr.opener.index || fr.closer.length != fr.opener.length)
            throw std::runtime_error("bad closer at " + std::to_string(off));
        fr.body.assign(f.begin() + static_cast<long>(off + TRC_BRACKET_SIZE),
                       f.begin() + static_cast<long>(end - TRC_BRACKET_SIZE));
        fr.record = decode_body(fr.body.data(), fr.body.size());
        t.frames.push_back(std::move(fr));
        off = end;
    }
    return t;
}

inline bool is_current(const tracing_file_header &h) {
    // Compares the end change number byte for byte with FFPADDING, so one differing byte is enough
    // to give false.
    return memcmp(&h.extract.end_commit_dsn, &FFPADDING, sizeof(ACDSN)) == 0;
}

inline bool all_ff(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(p[i]) != 0xFF) return false;
    return true;
}

// Runs `body` in a forked child and returns its exit status (the child's
// return value), or -1 when it did not exit normally.  The child leaves
// with _exit, so no test-framework state is torn down twice.
inline int run_in_child(const std::function<int()> &body) {
    // Output still buffered would be copied into the child, and a flush there would print it a
    // second time.
    fflush(nullptr);
    const pid_t pid = fork();
    // The failure codes are negative (-2 for fork, -3 for waitpid, -1 for a child ended by a
    // signal), so they cannot be confused with an exit status from 0 to 255.
    if (pid < 0) return -2;
    if (pid == 0) {
        int rc = 100;
        try {
            rc = body();
        } catch (...) {
            // An exception must not leave the child's branch, or the child would go on running the
            // parent's tests. It is reported as 101, so a body should not return that number
            // itself.
            rc = 101;
        }
        // Only the low eight bits reach the parent: a body returning 256 is seen as 0. Since _exit
        // flushes no stdio streams, data the body left in one is lost, much as in a crash.
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace zeltest
