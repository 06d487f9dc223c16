// Fixtures for the reader's tests: trace files built byte by byte in a
// temporary directory (header with its checksum, frames around bodies that
// are packed here with msgpack-c as the record layout prescribes), records
// to write and a field-by-field comparison of what comes back.  Built apart
// from the writer, so that a reader test fails only for the reader.
#pragma once

#include <fcntl.h>
#include <msgpack.h>
#include <murmurhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader_records.h"
#include "testutil.h"
#include "tracing.h"

namespace loadertest {

using Bytes = std::string;

// ---- bodies --------------------------------------------------------------

struct Packer {
    msgpack_sbuffer sb;
    // Keeps a pointer to sb, which is why a Packer must not be copied: the copy would write into
    // the first one's buffer, and both would free the same memory.
    msgpack_packer pk;
    Packer() {
        msgpack_sbuffer_init(&sb);
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    }
    ~Packer() { msgpack_sbuffer_destroy(&sb); }
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;
    void bin(const void *p, size_t n) {
        msgpack_pack_bin(&pk, n);
        msgpack_pack_bin_body(&pk, p, n);
    }
    // Packs the text as binary without its terminating zero; the string must be terminated.
    void text(const char *s) { bin(s, strlen(s)); }
    // Copies by size, so zero bytes within the packed data survive.
    Bytes bytes() const { return Bytes(sb.data, sb.size); }
};

// The body of a record, packed as the layout prescribes.
inline Bytes encode(const tracing_record &r) {
    // The order and the nesting of the calls below are the format: each pack_array announces how
    // many items must follow, so adding or dropping a field means changing its count too.
    Packer p;
    msgpack_packer *pk = &p.pk;
    const tracing_record_header &h = r.header;
    msgpack_pack_array(pk, 3);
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
    // A negative col_count gives an empty array, in step with the loop below, which then does not
    // run. The header still carries the negative number.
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
    // The three parts are packed as signed values, so 0xFFFFFFFF is written as -1 and a decoder
    // has to cast back to unsigned.
    msgpack_pack_int32(pk, static_cast<int32_t>(r.transaction.commit_dsn.high));
    msgpack_pack_int32(pk, static_cast<int32_t>(r.transaction.commit_dsn.wrap));
    msgpack_pack_int32(pk, static_cast<int32_t>(r.transaction.commit_dsn.base));
    p.text(r.transaction.tx_id);
    return p.bytes();
}

// Takes a copy because get() writes to the record: it sets col_count from cols and points data at
// the copy's own columns, so a caller need not have called get() first.
inline Bytes encode(Record rec) { return encode(*rec.get()); }

// ---- frames and headers ----------------------------------------------------

inline Bytes bracket(int32_t index, uint8_t flag, uint16_t length, uint32_t tba) {
    // Zeroing the whole bracket also fixes the bytes that are not set here, such as the unused
    // one.
    tracing_record_bracket b{};
    b.index = index;
    b.flag = flag;
    b.length = length;
    b.tba = tba;
    return Bytes(reinterpret_cast<const char *>(&b), sizeof b);
}

inline Bytes frame(const Bytes &body, int32_t index, uint32_t tba) {
    // The length field has 16 bits, so a body may be at most 65535 bytes long.
    const auto len = static_cast<uint16_t>(body.size());
    return bracket(index, TRC_FLAG_OPENER, len, tba) + body + bracket(index, TRC_FLAG_CLOSER, len, 0);
}

inline void fix_checksum(tracing_file_header *h) {
    // The checksum covers the whole header including its own field, which therefore has to be zero
    // while hashing. Call this after the last change to any other field.
    h->meta.cksum = 0;
    uint32_t out[1] = {0};
    lmmh_x86_32(h, sizeof *h, 0, out);
    h->meta.cksum = out[0];
}

inline tracing_file_header header(ACDSN begin, ACDSN end = FFPADDING) {
    tracing_file_header h{};
    strcpy(h.extract.alias, "a");
    strcpy(h.extract.version, TRC_WRITER_VERSION);
    strcpy(h.extract.begin_timestamp, "begin");
    h.extract.begin_commit_dsn = begin;
    h.extract.end_commit_dsn = end;
    // An open file, whose end is FFPADDING, has an end timestamp filled with 0xFF; a closed one is
    // filled with 'e'. Both fill the full field and leave no terminating zero.
    memset(h.extract.end_timestamp, dsncmp(&end, &FFPADDING) == 0 ? 0xFF : 'e',
           sizeof h.extract.end_timestamp);
    fix_checksum(&h);
    return h;
}

inline Bytes bytes_of(const tracing_file_header &h) {
    return Bytes(reinterpret_cast<const char *>(&h), sizeof h);
}

// A file that cannot be opened reads as empty.
inline Bytes read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns -1 when the file cannot be examined.
inline long size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A trace directory whose files are written by the test, verb by verb.
class Trace {
public:
    explicit Trace(std::string alias = "a") : alias_(std::move(alias)) {}

    const std::string &dir() const { return tmp_.path(); }
    const std::string &alias() const { return alias_; }
    // Sequence 3 of alias "a" gives a_000003.trc in the temporary directory.
    std::string path(int seq) const {
        char name[64];
        snprintf(name, sizeof name, "_%06d.trc", seq);
        return tmp_.path() + "/" + alias_ + name;
    }

    // A file holding a current header (begin change number `begin`).
    void start(int seq, ACDSN begin) { put(seq, bytes_of(header(begin))); }
    // Appends a record's frame; the frame's index counts from 1 per file.
    long append(int seq, Record rec) { return append_body(seq, encode(rec)); }
    long append_body(int seq, const Bytes &body) {
        // The size before the write is the offset where the frame will start, and that goes into
        // its opener. The file must exist already, normally through start().
        const long at = size_of(path(seq));
        // A sequence number seen for the first time starts at 0 in the map, so the increment gives
        // its first frame index 1.
        add(seq, frame(body, ++index_[seq], static_cast<uint32_t>(at)));
        return at;
    }
    // Closes a file as a rotation does: the header's end set, checksum fixed.
    void close(int seq, ACDSN end) {
        tracing_file_header h;
        Bytes all = read_all(path(seq));
        // The file must hold at least a full header. Its begin values are carried over, and only
        // the header's bytes are rewritten, so frames after it stay as they are.
        memcpy(&h, all.data(), sizeof h);
        h.extract.end_commit_dsn = end;
        memset(h.extract.end_timestamp, 'e', sizeof h.extract.end_timestamp);
        fix_checksum(&h);
        overwrite(seq, 0, bytes_of(h));
    }

    // Replaces whatever the file held, or creates it. The frame count in index_ is not touched.
    void put(int seq, const Bytes &bytes) { write(seq, bytes, O_TRUNC); }
    void add(int seq, const Bytes &bytes) { write(seq, bytes, O_APPEND); }
    void overwrite(int seq, long at, const Bytes &bytes) {
        // Opened without O_CREAT, so a missing file throws instead of appearing with only a
        // fragment in it.
        int fd = ::open(path(seq).c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("overwrite " + path(seq));
        ::close(fd);
    }
    // The offset must lie inside the file. XOR with a nonzero value always changes the byte (0x00
    // becomes 0x5A), and a second call at the same place restores it.
    void corrupt_byte(int seq, long at) {
        Bytes b = read_all(path(seq)).substr(static_cast<size_t>(at), 1);
        b[0] = static_cast<char>(b[0] ^ 0x5A);
        overwrite(seq, at, b);
    }
    // Leaves index_ alone, so a frame appended after a cut continues the numbering.
    void cut(int seq, long size) {
        if (truncate(path(seq).c_str(), size) != 0) throw std::runtime_error("truncate");
    }

private:
    void write(int seq, const Bytes &bytes, int mode) {
        int fd = ::open(path(seq).c_str(), O_WRONLY | O_CREAT | mode, 0644);
        // A short write counts as a failure too, so a test does not go on with half a file.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write " + path(seq));
        ::close(fd);
    }

    zeltest::TempDir tmp_;
    std::string alias_;
    std::map<int, int32_t> index_;
};

// ---- reading back -----------------------------------------------------------

// A loader and the records it hands out; every column array is released.
class Reader {
public:
    // Takes over the loader and frees it on destruction. A null loader is accepted here, so a test
    // can check get(), but next() needs a real one.
    explicit Reader(actloader_t *tl) : tl_(tl) {}
    ~Reader() {
        if (tl_ != nullptr) tl_->tfree(tl_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    actloader_t *operator->() const { return tl_; }
    actloader_t *get() const { return tl_; }

    // One get_next_record; on a record, a copy of it with its columns.
    long next(Record *out = nullptr) {
        tracing_record tr{};
        const long pos = tl_->get_next_record(tl_, &tr);
        if (pos > 0) {
            if (out != nullptr) {
                out->r = tr;
                // The columns are copied before the array is freed below. A negative col_count is
                // treated as zero. Afterwards read them from out->cols; get() points r.data at
                // them again.
                out->cols.assign(tr.data, tr.data + std::max<int16_t>(tr.header.col_count, 0));
            }
            // The loader allocates the column array for each record and the caller has to free it,
            // even when the record itself is not wanted.
            free(tr.data);
        }
        return pos;
    }
    // Reads until a call hands out nothing; the records read.
    std::vector<Record> drain() {
        // A result of zero and a negative one both end the loop, so a caller that cares about the
        // difference has to use next().
        std::vector<Record> got;
        Record r;
        while (next(&r) > 0) got.push_back(r);
        return got;
    }

private:
    actloader_t *tl_;
};

inline void expect_same(const Record &want, const Record &got) {
    const tracing_record_header &w = want.r.header, &g = got.r.header;
    EXPECT_EQ(w.command, g.command);
    EXPECT_EQ(w.type, g.type);
    EXPECT_EQ(w.data_length, g.data_length);
    EXPECT_STREQ(w.timestamp, g.timestamp);
    EXPECT_EQ(w.sequence, g.sequence);
    EXPECT_EQ(w.block, g.block);
    EXPECT_EQ(w.offset, g.offset);
    EXPECT_EQ(w.tx_index, g.tx_index);
    EXPECT_EQ(w.tx_continue, g.tx_continue);
    // Compared with the number of wanted columns, not with w.col_count, which stays unset until
    // get() is called on the wanted record.
    EXPECT_EQ(static_cast<int>(want.cols.size()), g.col_count);
    EXPECT_STREQ(w.schema, g.schema);
    EXPECT_STREQ(w.object, g.object);
    // An ASSERT leaves the function here, since the loop below indexes both vectors by the wanted
    // size.
    ASSERT_EQ(want.cols.size(), got.cols.size());
    for (size_t i = 0; i < want.cols.size(); ++i) {
        const tracing_record_data &a = want.cols[i], &b = got.cols[i];
        EXPECT_EQ(a.colno, b.colno);
        EXPECT_EQ(a.flag, b.flag);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.is_null, b.is_null);
        EXPECT_EQ(a.length, b.length);
        // Compares by length, so values with zero bytes inside are checked in full.
        EXPECT_EQ(std::string(a.str, a.length), std::string(b.str, b.length));
        // The reader must also put a zero after the value, outside its stated length.
        EXPECT_EQ(b.str[b.length], '\0');
    }
    EXPECT_STREQ(want.r.transaction.rowid, got.r.transaction.rowid);
    EXPECT_EQ(dsncmp(&want.r.transaction.commit_dsn, &got.r.transaction.commit_dsn), 0);
    EXPECT_STREQ(want.r.transaction.tx_id, got.r.transaction.tx_id);
}

} // namespace loadertest
