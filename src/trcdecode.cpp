// The record decoder: a frame's body, one MessagePack value, back into a
// tracing_record; and the get_next_record slots built on it.
//
// A body reaches the unpacker only once its bytes have proved to be exactly
// one value of the record's shape, in any of MessagePack's encodings of it:
//   [ [12: ints, bins at 4, 11, 12], [col_count x [6: 5 ints, bin]],
//     [bin, [3 ints], bin] ]  with 0 <= col_count matching the array
//   and every column's length within 0 to TRC_VALUE_LEN,
// ending at the body's last byte.  Such a body announces no container
// larger than its bytes can fill and nests three deep, so unpacking cannot
// ask for more memory than the body justifies; and the unpacked tree needs
// no second look before its fields are taken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tloader.h"
#include "tracing.h"
#include "zelinternal.h"

namespace zel_loader {

namespace {

constexpr uint32_t kHeaderFields = 12;
constexpr uint32_t kColumnFields = 6;
constexpr uint32_t kTransactionFields = 3;
constexpr uint32_t kDsnWords = 3;
constexpr uint32_t kOuterFields = 3;

// A big-endian number of n = 1, 2, 4 or 8 bytes.
[[gnu::always_inline]] inline uint64_t be(const uint8_t *p, size_t n) {
    switch (n) {
    case 1: return p[0];
    case 2: {
        uint16_t v;
        memcpy(&v, p, sizeof v);
        return __builtin_bswap16(v);
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        return __builtin_bswap32(v);
    }
    default: {
        uint64_t v;
        memcpy(&v, p, sizeof v);
        return __builtin_bswap64(v);
    }
    }
}

// A forward-only reader over the bytes of one body.  Every take_ step
// checks that what it reads lies within the body; on false the cursor's
// place is of no further use.
struct Cursor {
    const uint8_t *p;
    const uint8_t *end;

    [[gnu::always_inline]] size_t left() const { return static_cast<size_t>(end - p); }

    // An array header announcing exactly n elements.
    [[gnu::always_inline]] bool take_array_of(uint64_t n) {
        uint64_t count;
        return take_array(&count) && count == n;
    }

    [[gnu::always_inline]] bool take_array(uint64_t *count) {
        if (p == end) return false;
        const uint8_t b = *p;
        if ((b & 0xf0u) == 0x90u) { // fixarray
            *count = b & 0x0fu;
            ++p;
            return true;
        }
        if (b != 0xdc && b != 0xdd) return false; // array 16, array 32
        const size_t head = b == 0xdc ? 2 : 4;
        if (left() < 1 + head) return false;
        *count = be(p + 1, head);
        p += 1 + head;
        return true;
    }

    // Any integer encoding; *v is the value as int64_t (an unsigned 64-bit
    // value above INT64_MAX wraps, as the unpacked object's would).
    [[gnu::always_inline]] bool take_int(int64_t *v) {
        if (p == end) return false;
        const uint8_t b = *p;
        if (b <= 0x7f || b >= 0xe0) { // positive and negative fixint
            *v = static_cast<int8_t>(b);
            ++p;
            return true;
        }
        if (b < 0xcc || b > 0xd3) return false;
        // 0xcc..0xcf unsigned, 0xd0..0xd3 signed, of 1, 2, 4 and 8 bytes
        const size_t width = size_t{1} << ((b - 0xcc) & 3);
        if (left() < 1 + width) return false;
        const uint64_t u = be(p + 1, width);
        if (b >= 0xd0 && width < 8) {
            const unsigned shift = static_cast<unsigned>(64 - 8 * width);
            *v = static_cast<int64_t>(u << shift) >> shift;
        } else {
            *v = static_cast<int64_t>(u);
        }
        p += 1 + width;
        return true;
    }

    [[gnu::always_inline]] bool skip_int() {
        if (p == end) return false;
        const uint8_t b = *p;
        if (b <= 0x7f || b >= 0xe0) {
            ++p;
            return true;
        }
        if (b < 0xcc || b > 0xd3) return false;
        const size_t width = size_t{1} << ((b - 0xcc) & 3);
        if (left() < 1 + width) return false;
        p += 1 + width;
        return true;
    }

    [[gnu::always_inline]] bool skip_ints(int n) {
        for (int i = 0; i < n; ++i)
            if (!skip_int()) return false;
        return true;
    }

    // A column in its most frequent encoding, fixarray of 6, five fixints
    // (the length a positive one) and a bin 8, with all its bytes.  False,
    // the cursor unmoved, for any other bytes, which the general steps then
    // judge.
    [[gnu::always_inline]] bool skip_short_column() {
        constexpr size_t kHead = 8; // 0x96, five fixints, 0xc4, size
        if (left() < kHead) return false;
        // The eight bytes as one little-endian word, p[i] in byte i.
        uint64_t w;
        memcpy(&w, p, sizeof w);
        // bytes 0 and 6, and bit 7 of byte 5 (the length)
        constexpr uint64_t kFrame = 0x00ff8000000000ffu;
        constexpr uint64_t kFrameBytes = 0x00c4000000000096u;
        if ((w & kFrame) != kFrameBytes) return false;
        // Bytes 1 to 5 at once: a byte is no fixint (0x00-0x7f, 0xe0-0xff)
        // when its bit 7 is set and bits 6 and 5 are not both set; the
        // shifts bring bits 6 and 5 of each byte to its own bit 7.
        constexpr uint64_t kInts = 0x0000808080808000u; // bit 7 of bytes 1-5
        if ((w & ~((w << 1) & (w << 2)) & kInts) != 0) return false;
        const size_t size = static_cast<size_t>(w >> 56);
        if (size > left() - kHead) return false;
        p += kHead + size;
        return true;
    }

    // A bin element (bin 8, 16 or 32) with all its bytes.
    [[gnu::always_inline]] bool skip_bin() {
        if (p == end) return false;
        const uint8_t b = *p;
        if (b < 0xc4 || b > 0xc6) return false;
        const size_t head = size_t{1} << (b - 0xc4);
        if (left() < 1 + head) return false;
        const uint64_t size = be(p + 1, head);
        p += 1 + head;
        if (size > left()) return false;
        p += size;
        return true;
    }
};

// True when p[0, n) is exactly one value of the record's shape; *col_count
// then holds its column count.
bool record_shape(const uint8_t *p, size_t n, int16_t *col_count) {
    Cursor c{p, p + n};
    if (!c.take_array_of(kOuterFields) || !c.take_array_of(kHeaderFields)) return false;
    // command, type, data_length, timestamp, sequence, block, offset,
    // tx_index, tx_continue, col_count, schema, object
    int64_t columns = -1;
    if (!c.skip_ints(3) || !c.skip_bin() || !c.skip_ints(5) || !c.take_int(&columns) ||
        !c.skip_bin() || !c.skip_bin())
        return false;
    if (columns < 0 || columns > INT16_MAX || !c.take_array_of(static_cast<uint64_t>(columns)))
        return false;
    // colno, flag, type, is_null, length, value; a length beyond the value
    // array would send a caller that reads `length` bytes of it past its end
    for (int64_t i = 0; i < columns; ++i) {
        if (c.skip_short_column()) continue;
        int64_t length = -1;
        if (!c.take_array_of(kColumnFields) || !c.skip_ints(4) || !c.take_int(&length) ||
            length < 0 || length > TRC_VALUE_LEN || !c.skip_bin())
            return false;
    }
    // rowid, [high, wrap, base], tx_id
    if (!c.take_array_of(kTransactionFields) || !c.skip_bin() || !c.take_array_of(kDsnWords) ||
        !c.skip_ints(3) || !c.skip_bin())
        return false;
    *col_count = static_cast<int16_t>(columns);
    return c.p == c.end;
}

// An integer object as int64_t: the unpacker keeps positive ones in u64 and
// negative ones in i64, the same 64 bits, so the bits are taken as they are.
int64_t int_of(const msgpack_object &o) {
    int64_t v;
    memcpy(&v, &o.via, sizeof v);
    return v;
}

// Non-zero exactly when some byte of w is zero (which bytes it marks is of
// no use: a borrow may mark the byte above a zero byte too).
constexpr uint64_t kLowBits = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;
inline uint64_t zero_bytes(uint64_t w) { return (w - kLowBits) & ~w & kHighBits; }
inline uint32_t zero_bytes32(uint32_t w) {
    return (w - static_cast<uint32_t>(kLowBits)) & ~w & static_cast<uint32_t>(kHighBits);
}

// Texts up to this many bytes are copied in words, longer ones by memchr and
// memcpy.
constexpr size_t kShortText = 32;

// Copies the n <= kShortText bytes of a text that holds no zero byte, with
// the terminating zero after them, in overlapping words; nothing beyond
// field[n] is written.  False, field untouched, when the text holds a zero
// byte.
inline bool copy_short_text(char *field, const char *src, size_t n) {
    if (n > 16) {
        // Words at 0, 8, n - 16 and n - 8 cover the n bytes.
        uint64_t w0, w1, w2, w3;
        memcpy(&w0, src, 8);
        memcpy(&w1, src + 8, 8);
        memcpy(&w2, src + n - 16, 8);
        memcpy(&w3, src + n - 8, 8);
        if ((zero_bytes(w0) | zero_bytes(w1) | zero_bytes(w2) | zero_bytes(w3)) != 0) return false;
        memcpy(field, &w0, 8);
        memcpy(field + 8, &w1, 8);
        memcpy(field + n - 16, &w2, 8);
        memcpy(field + n - 8, &w3, 8);
    } else if (n >= 8) {
        // Words at 0 and n - 8, overlapping below 16 bytes.
        uint64_t w0, w1;
        memcpy(&w0, src, 8);
        memcpy(&w1, src + n - 8, 8);
        if ((zero_bytes(w0) | zero_bytes(w1)) != 0) return false;
        memcpy(field, &w0, 8);
        memcpy(field + n - 8, &w1, 8);
    } else if (n >= 4) {
        uint32_t w0, w1;
        memcpy(&w0, src, 4);
        memcpy(&w1, src + n - 4, 4);
        if ((zero_bytes32(w0) | zero_bytes32(w1)) != 0) return false;
        memcpy(field, &w0, 4);
        memcpy(field + n - 4, &w1, 4);
    } else {
        if (memchr(src, 0, n) != nullptr) return false;
        for (size_t i = 0; i < n; ++i) field[i] = src[i];
    }
    field[n] = '\0';
    return true;
}

// The text rule for any text: field[0, n] written whole.
[[gnu::noinline]] void copy_text(char *field, const char *src, size_t n) {
    const void *nul = n > 0 ? memchr(src, 0, n) : nullptr;
    const size_t k = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - src) : n;
    if (k > 0) memcpy(field, src, k);
    memset(field + k, 0, n - k + 1);
}

// The text rule: the bytes up to the first zero byte, zero bytes after them
// up to index n, n the element's size cut to width - 1 so that the
// terminating zero byte always fits.
inline void set_msgpack_object_str(char *field, size_t width, const msgpack_object &o) {
    const size_t n = std::min<size_t>(o.via.bin.size, width - 1);
    if (n <= kShortText && copy_short_text(field, o.via.bin.ptr, n)) return;
    copy_text(field, o.via.bin.ptr, n);
}

// The pieces of an unpacked body whose bytes record_shape accepted.
struct Shape {
    const msgpack_object *header;
    const msgpack_object *columns; // may be null when there is no column
    int16_t col_count;
    const msgpack_object *transaction;
    const msgpack_object *dsn;
};

// The unpacker built the tree from bytes of the record's shape, so every
// array below has the length the shape gives it.
Shape shape_of(const msgpack_object &root, int16_t col_count) {
    const msgpack_object *outer = root.via.array.ptr;
    Shape s;
    s.header = outer[0].via.array.ptr;
    s.columns = outer[1].via.array.ptr;
    s.col_count = col_count;
    s.transaction = outer[2].via.array.ptr;
    s.dsn = s.transaction[1].via.array.ptr;
    return s;
}

// Integers are cut to the width of their field.
void set_tracing_record_header(const msgpack_object *h, tracing_record_header *out) {
    out->command = static_cast<uint8_t>(int_of(h[0]));
    out->type = static_cast<uint8_t>(int_of(h[1]));
    out->data_length = static_cast<int32_t>(int_of(h[2]));
    set_msgpack_object_str(out->timestamp, sizeof out->timestamp, h[3]);
    out->sequence = static_cast<int32_t>(int_of(h[4]));
    out->block = static_cast<int32_t>(int_of(h[5]));
    out->offset = static_cast<int32_t>(int_of(h[6]));
    out->tx_index = static_cast<int16_t>(int_of(h[7]));
    out->tx_continue = static_cast<uint8_t>(int_of(h[8]));
    out->col_count = static_cast<int16_t>(int_of(h[9]));
    set_msgpack_object_str(out->schema, sizeof out->schema, h[10]);
    set_msgpack_object_str(out->object, sizeof out->object, h[11]);
}

void set_tracing_record_data(const msgpack_object *columns, tracing_record_data *out,
                             int _col_count) {
    for (int i = 0; i < _col_count; ++i) {
        const msgpack_object *c = columns[i].via.array.ptr;
        tracing_record_data *d = &out[i];
        d->colno = static_cast<int16_t>(int_of(c[0]));
        d->flag = static_cast<uint8_t>(int_of(c[1]));
        d->type = static_cast<int16_t>(int_of(c[2]));
        d->is_null = static_cast<uint8_t>(int_of(c[3]));
        d->length = static_cast<uint32_t>(int_of(c[4]));
        set_msgpack_object_str(d->str, sizeof d->str, c[5]);
    }
}

void set_tracing_record_transaction(const msgpack_object *t, const msgpack_object *dsn,
                                    tracing_record_transaction *out) {
    set_msgpack_object_str(out->rowid, sizeof out->rowid, t[0]);
    out->commit_dsn.high = static_cast<uint32_t>(int_of(dsn[0]));
    out->commit_dsn.wrap = static_cast<uint32_t>(int_of(dsn[1]));
    out->commit_dsn.base = static_cast<uint32_t>(int_of(dsn[2]));
    set_msgpack_object_str(out->tx_id, sizeof out->tx_id, t[2]);
}

// After a parsed body: back to an empty unpacker (no unparsed byte, zone
// emptied, its memory kept for the next record).
void release_parsed(Loader *L) {
    // No zone (nothing was referenced from one) or one that cannot be
    // flushed: start over with a fresh unpacker.
    if (L->pac.z == nullptr || !msgpack_unpacker_flush_zone(&L->pac)) {
        unpacker_discard(L);
        return;
    }
    msgpack_unpacker_reset_zone(&L->pac);
    msgpack_unpacker_reset(&L->pac);
}

} // namespace

Decoded decode_frame(Loader *L, const Frame &f, tracing_record *tr, bool columns) {
    const size_t length = f.opener.length;
    int16_t col_count = 0;
    if (!record_shape(reinterpret_cast<const uint8_t *>(f.body), length, &col_count))
        return Decoded::Rejected; // never handed to the unpacker
    msgpack_unpacker_buffer_consumed(&L->pac, length);
    const int parsed = msgpack_unpacker_execute(&L->pac);
    if (parsed <= 0 || L->pac.off != L->pac.used) {
        unpacker_discard(L);
        return parsed == MSGPACK_UNPACK_NOMEM_ERROR ? Decoded::NoMemory : Decoded::Rejected;
    }
    const Shape s = shape_of(msgpack_unpacker_data(&L->pac), col_count);
    tracing_record_data *data = nullptr;
    if (columns) {
        // A fresh array for every record, also for no column at all.
        const size_t n = static_cast<size_t>(s.col_count);
        data = static_cast<tracing_record_data *>(malloc(n > 0 ? n * sizeof *data : 1));
        if (data == nullptr) {
            release_parsed(L);
            return Decoded::NoMemory;
        }
        set_tracing_record_data(s.columns, data, s.col_count);
        tr->data = data;
    }
    set_tracing_record_header(s.header, &tr->header);
    set_tracing_record_transaction(s.transaction, s.dsn, &tr->transaction);
    release_parsed(L);
    return Decoded::Record;
}

long get_next_record_with_buffer(actloader_t *tl, tracing_record *_tr,
                                 tracing_record_buffer *_buffer) {
    if (tl == nullptr || _tr == nullptr) return 0;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    Frame f;
    if (get_tracing_file_record(L, &f) != FrameStatus::Frame) return 0;
    if (f.opener.index < 1) return 0; // no writer frames a record so; consumed
    char *copy = nullptr;
    if (_buffer != nullptr) {
        copy = static_cast<char *>(malloc(f.opener.length));
        if (copy == nullptr) {
            unread_frame(tl, f);
            return 0;
        }
        memcpy(copy, f.body, f.opener.length);
    }
    // decode_frame writes the caller's record only when it yields one.
    switch (decode_frame(L, f, _tr, true)) {
    case Decoded::Record: break;
    case Decoded::Rejected: free(copy); return 0;
    case Decoded::NoMemory:
        free(copy);
        unread_frame(tl, f);
        return 0;
    }
    if (_buffer != nullptr) {
        _buffer->opener = f.opener;
        _buffer->data = copy;
        _buffer->closer = f.closer;
    }
    return f.end;
}

long get_next_record(actloader_t *tl, tracing_record *_tr) {
    return get_next_record_with_buffer(tl, _tr, nullptr);
}

} // namespace zel_loader
