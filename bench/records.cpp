/*
 * Builds synthetic trace records and encodes them with msgpack-c. RecordMaker fills the fixed part
 * of a record once, and make then rewrites in place only what depends on the record number.
 * pack_body turns such a record into nested msgpack arrays, and frame_bytes sets the opener and
 * closer brackets around that body. body_size packs a sample record the same way and remembers the
 * result by shape under a mutex.
 */
#include "records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace zelbench {

namespace {

void fill_text(char *field, size_t width, const char *text) { snprintf(field, width, "%s", text); }

// Writes the text without its terminator and looks at no more than width - 1 bytes; "SALES"
// becomes a bin of 5 bytes.
void pack_text(msgpack_packer *pk, const char *text, size_t width) {
    size_t n = strnlen(text, width - 1);
    msgpack_pack_bin(pk, n);
    msgpack_pack_bin_body(pk, text, n);
}

// Writes v as `width` decimal digits at p.
void put_digits(char *p, uint64_t v, int width) {
    // Fills from the last digit backwards: 7 at width 2 gives "07". Higher digits that do not fit
    // are dropped, which is why put_time caps the day at 99.
    for (int k = width - 1; k >= 0; k--) {
        p[k] = char('0' + v % 10);
        v /= 10;
    }
}

// Overwrites digits only, so t must already hold the date and separators. For i = 90061001 it
// writes day 23 and 01:01:01.001.
void put_time(char *t, uint64_t i) {
    put_digits(t + 8, std::min<uint64_t>(22 + i / 86400000, 99), 2);
    put_digits(t + 11, i / 3600000 % 24, 2);
    put_digits(t + 14, i / 60000 % 60, 2);
    put_digits(t + 17, i / 1000 % 60, 2);
    put_digits(t + 20, i % 1000, 3);
}

} // namespace

std::string record_time(uint64_t i) {
    char t[24] = "2026-12-22 00:00:00.000";
    put_time(t, i);
    return t;
}

RecordMaker::RecordMaker(const Shape &shape) : cols_(size_t(shape.cols)) {
    tracing_record_header &h = rec_.header;
    h.command = 3;
    h.type = 11;
    h.data_length = shape.cols * shape.len;
    fill_text(h.timestamp, sizeof h.timestamp, "2026-12-22 00:00:00.000");
    h.block = 4711;
    h.offset = 128;
    h.tx_index = 0;
    h.tx_continue = 0;
    h.col_count = int16_t(shape.cols);
    fill_text(h.schema, sizeof h.schema, "SALES");
    fill_text(h.object, sizeof h.object, "ORDER_LINE_ITEMS");
    for (int c = 0; c < shape.cols; c++) {
        tracing_record_data &d = cols_[size_t(c)];
        d.colno = int16_t(c + 1);
        d.flag = 0;
        d.type = int16_t(c % 3 == 0 ? 2 : 1);
        d.is_null = 0;
        d.length = uint32_t(shape.len);
        // Each column starts one letter later: "ABC" in column 0, "BCD" in column 1. No terminator
        // is written; d.length marks the end.
        for (int b = 0; b < shape.len; b++) d.str[b] = char('A' + (b + c) % 26);
    }
    // Stays valid because cols_ gets its size in the constructor and is not resized.
    rec_.data = cols_.data();
    fill_text(rec_.transaction.rowid, sizeof rec_.transaction.rowid, "AAAR3sAAEAAAACXAAA");
    fill_text(rec_.transaction.tx_id, sizeof rec_.transaction.tx_id, "0x0004.01a.00002f1c");
}

// Returns the same record each time, so the next call overwrites it; pack or copy it first.
tracing_record *RecordMaker::make(uint64_t i) {
    rec_.header.sequence = int32_t(i);
    put_time(rec_.header.timestamp, i);
    rec_.transaction.commit_dsn = ACDSN{uint32_t(i >> 32), 0, uint32_t(i)};
    if (!cols_.empty()) {
        // A value shorter than eight bytes takes only the first bytes of i as they lie in memory.
        size_t n = cols_[0].length < sizeof i ? cols_[0].length : sizeof i;
        memcpy(cols_[0].str, &i, n);
    }
    return &rec_;
}

void pack_columns(msgpack_packer *pk, const tracing_record &rec) {
    msgpack_pack_array(pk, size_t(rec.header.col_count));
    for (int c = 0; c < rec.header.col_count; c++) {
        const tracing_record_data &d = rec.data[c];
        msgpack_pack_array(pk, 6);
        msgpack_pack_short(pk, d.colno);
        msgpack_pack_short(pk, d.flag);
        msgpack_pack_short(pk, d.type);
        msgpack_pack_short(pk, d.is_null);
        // Holds the low 16 bits only, so 40000 goes out as -25536; the bin header that follows
        // carries the full length.
        msgpack_pack_short(pk, short(d.length & 0xFFFF));
        msgpack_pack_bin(pk, d.length);
        msgpack_pack_bin_body(pk, d.str, d.length);
    }
}

void pack_body(msgpack_packer *pk, const tracing_record &rec) {
    const tracing_record_header &h = rec.header;
    // Each announced count must match the items packed after it, since the packer does not check:
    // header, columns and transaction here, then 12 header fields.
    msgpack_pack_array(pk, 3);
    msgpack_pack_array(pk, 12);
    msgpack_pack_short(pk, h.command);
    msgpack_pack_short(pk, h.type);
    msgpack_pack_int(pk, h.data_length);
    pack_text(pk, h.timestamp, sizeof h.timestamp);
    msgpack_pack_int(pk, h.sequence);
    msgpack_pack_int(pk, h.block);
    msgpack_pack_int(pk, h.offset);
    msgpack_pack_short(pk, h.tx_index);
    msgpack_pack_uint8(pk, h.tx_continue);
    msgpack_pack_short(pk, h.col_count);
    pack_text(pk, h.schema, sizeof h.schema);
    pack_text(pk, h.object, sizeof h.object);
    pack_columns(pk, rec);
    const tracing_record_transaction &t = rec.transaction;
    msgpack_pack_array(pk, 3);
    pack_text(pk, t.rowid, sizeof t.rowid);
    msgpack_pack_array(pk, 3);
    msgpack_pack_int32(pk, int32_t(t.commit_dsn.high));
    msgpack_pack_int32(pk, int32_t(t.commit_dsn.wrap));
    msgpack_pack_int32(pk, int32_t(t.commit_dsn.base));
    pack_text(pk, t.tx_id, sizeof t.tx_id);
}

size_t body_size(const Shape &shape) {
    // Measured once per shape: the shapes are few and fixed.
    static std::mutex lock;
    static std::map<std::pair<int, int>, size_t> sizes;
    std::lock_guard<std::mutex> hold(lock);
    // A new shape is inserted with size 0, which marks it as not yet measured.
    size_t &size = sizes[{shape.cols, shape.len}];
    if (size == 0) {
        RecordMaker maker(shape);
        BodyBuffer buf;
        buf.pack(*maker.make(1000));
        size = buf.sb.size;
    }
    return size;
}

std::string frame_bytes(const tracing_record &rec, uint32_t index, uint32_t tba) {
    BodyBuffer buf;
    buf.pack(rec);
    // Both brackets repeat the index and body size; only the opener carries tba. The size field
    // has 16 bits, and the wide shape already needs 16 * 4000 = 64000 value bytes of the 65535 it
    // can express.
    tracing_record_bracket opener{int32_t(index), TRC_FLAG_OPENER, 0, uint16_t(buf.sb.size), tba};
    tracing_record_bracket closer{int32_t(index), TRC_FLAG_CLOSER, 0, uint16_t(buf.sb.size), 0};
    std::string out;
    out.append(reinterpret_cast<const char *>(&opener), sizeof opener);
    out.append(buf.sb.data, buf.sb.size);
    out.append(reinterpret_cast<const char *>(&closer), sizeof closer);
    return out;
}

} // namespace zelbench
