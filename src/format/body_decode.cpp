// The record body: its shape and its decoding (see format/codec.h).  Kept in a
// unit of its own so that the reader's decode step (decode_record) is
// compiled as one piece with the steps it is made of.
//
// A body is a record only when its bytes are exactly one value of the
// record's shape, in any of MessagePack's encodings of it:
//   [ [12: ints, bins at 4, 11, 12], [col_count x [6: 5 ints, bin]],
//     [bin, [3 ints], bin] ]  with 0 <= col_count matching the array
//   and every column's length within 0 to TRC_VALUE_LEN,
// ending at the body's last byte.  Decoding takes two passes over the
// body's bytes: record_shape judges them without writing anything, and only
// a body it accepts is read into a record, by steps that can no longer
// fail.  So a body that is no record leaves the caller's record as it was
// and allocates nothing, and no count a body announces is trusted before it
// has been matched against the bytes that follow.
//
// The values are those msgpack-c's unpacker would give for the same bytes
// (integers as their 64 bits cut to the field, bins by the text rule); the
// decoder fuzz harness compares the two on every input, and compares
// record_shape with body_problem's reader rule (format/codec.cpp).
#include "format/codec.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zel_format {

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
    // (the length a positive one) and a bin 8, with all its bytes; *head
    // then holds its first eight bytes, p[i] in byte i.  False, the cursor
    // unmoved, for any other bytes, which the general steps then judge.
    [[gnu::always_inline]] bool take_short_column(uint64_t *head) {
        if (left() < kShortColumnHead) return false;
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
        if (size > left() - kShortColumnHead) return false;
        p += kShortColumnHead + size;
        *head = w;
        return true;
    }
    static constexpr size_t kShortColumnHead = 8; // 0x96, five fixints, 0xc4, size

    // A bin element (bin 8, 16 or 32) with all its bytes.
    [[gnu::always_inline]] bool take_bin(const char **ptr, size_t *size) {
        if (p == end) return false;
        const uint8_t b = *p;
        if (b < 0xc4 || b > 0xc6) return false;
        const size_t head = size_t{1} << (b - 0xc4);
        if (left() < 1 + head) return false;
        const uint64_t n = be(p + 1, head);
        p += 1 + head;
        if (n > left()) return false;
        *ptr = reinterpret_cast<const char *>(p);
        *size = static_cast<size_t>(n);
        p += n;
        return true;
    }

    [[gnu::always_inline]] bool skip_bin() {
        const char *ptr;
        size_t size;
        return take_bin(&ptr, &size);
    }
};

} // namespace

namespace {

// The decode steps below are templates on the entry point that uses them
// (kEntry): each entry point gets copies of its own, called once, which the
// compiler folds into it.  The reader's path (decode_record) is the hot one.
enum Entry { kShapeOnly, kBody, kReader };

template <Entry kEntry> bool shape_of(const uint8_t *p, size_t n, Layout *out) {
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
    out->columns = c.p;
    // colno, flag, type, is_null, length, value; a length beyond the value
    // array would send a caller that reads `length` bytes of it past its end
    for (int64_t i = 0; i < columns; ++i) {
        uint64_t head;
        if (c.take_short_column(&head)) continue;
        int64_t length = -1;
        if (!c.take_array_of(kColumnFields) || !c.skip_ints(4) || !c.take_int(&length) ||
            length < 0 || length > TRC_VALUE_LEN || !c.skip_bin())
            return false;
    }
    out->transaction = c.p;
    // rowid, [high, wrap, base], tx_id
    if (!c.take_array_of(kTransactionFields) || !c.skip_bin() || !c.take_array_of(kDsnWords) ||
        !c.skip_ints(3) || !c.skip_bin())
        return false;
    out->col_count = static_cast<int16_t>(columns);
    return c.p == c.end;
}

} // namespace

bool record_shape(const uint8_t *p, size_t n, Layout *out) { return shape_of<kShapeOnly>(p, n, out); }

namespace {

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
inline void set_text(char *field, size_t width, const char *src, size_t size) {
    const size_t n = std::min(size, width - 1);
    if (n <= kShortText && copy_short_text(field, src, n)) return;
    copy_text(field, src, n);
}

// A value as stored, zero bytes included, cut to width - 1 bytes, with a
// zero byte after it.
inline void copy_whole(char *field, size_t width, const char *src, size_t size) {
    const size_t n = std::min(size, width - 1);
    if (n > 0) memcpy(field, src, n);
    field[n] = '\0';
}

// The second pass: reads parts of a body that record_shape accepted, so
// every step succeeds; integers are cut to the width of their field.
struct Fields {
    Cursor c;

    int64_t integer() {
        int64_t v = 0;
        [[maybe_unused]] const bool ok = c.take_int(&v);
        assert(ok);
        return v;
    }
    void bin(const char **ptr, size_t *size) {
        [[maybe_unused]] const bool ok = c.take_bin(ptr, size);
        assert(ok);
    }
    template <size_t N> void text(char (&field)[N]) {
        const char *ptr = nullptr;
        size_t size = 0;
        bin(&ptr, &size);
        set_text(field, N, ptr, size);
    }
    void array() {
        uint64_t count;
        [[maybe_unused]] const bool ok = c.take_array(&count);
        assert(ok);
    }
};

template <Entry kEntry>
void set_tracing_record_header(const uint8_t *body, const uint8_t *end, tracing_record_header *out) {
    Fields f{{body, end}};
    f.array();
    f.array();
    out->command = static_cast<uint8_t>(f.integer());
    out->type = static_cast<uint8_t>(f.integer());
    out->data_length = static_cast<int32_t>(f.integer());
    f.text(out->timestamp);
    out->sequence = static_cast<int32_t>(f.integer());
    out->block = static_cast<int32_t>(f.integer());
    out->offset = static_cast<int32_t>(f.integer());
    out->tx_index = static_cast<int16_t>(f.integer());
    out->tx_continue = static_cast<uint8_t>(f.integer());
    out->col_count = static_cast<int16_t>(f.integer());
    f.text(out->schema);
    f.text(out->object);
}

// A length beyond the value's bytes (no writer makes one): the bytes up to
// it are zero too, so that nothing stale is read as the value.
[[gnu::noinline, gnu::cold]] void zero_beyond_value(tracing_record_data *d, size_t size) {
    const size_t written = std::min(size, sizeof d->str - 1) + 1;
    const size_t upto = std::min<size_t>(d->length, sizeof d->str);
    if (upto > written) memset(d->str + written, 0, upto - written);
}

template <Entry kEntry, bool kWholeValues>
void set_tracing_record_data(const Layout &lay, const uint8_t *end, tracing_record_data *out) {
    Fields f{{lay.columns, end}};
    for (int i = 0; i < lay.col_count; ++i) {
        // colno, flag, type, is_null, length; then the value
        int64_t v[5];
        const char *value = nullptr;
        size_t size = 0;
        uint64_t w;
        if (f.c.take_short_column(&w)) {
            // Five fixints in bytes 1 to 5 of w, the bin 8's size in byte 7.
            for (unsigned k = 0; k < 5; ++k) v[k] = static_cast<int8_t>(w >> (8 * (k + 1)));
            size = static_cast<size_t>(w >> 56);
            value = reinterpret_cast<const char *>(f.c.p) - size;
        } else {
            f.array();
            for (int64_t &x : v) x = f.integer();
            f.bin(&value, &size);
        }
        tracing_record_data *d = &out[i];
        d->colno = static_cast<int16_t>(v[0]);
        d->flag = static_cast<uint8_t>(v[1]);
        d->type = static_cast<int16_t>(v[2]);
        d->is_null = static_cast<uint8_t>(v[3]);
        d->length = static_cast<uint32_t>(v[4]);
        if constexpr (kWholeValues)
            copy_whole(d->str, sizeof d->str, value, size);
        else
            set_text(d->str, sizeof d->str, value, size);
        if (d->length > size) [[unlikely]]
            zero_beyond_value(d, size);
    }
}

template <Entry kEntry>
void set_tracing_record_transaction(const Layout &lay, const uint8_t *end,
                                    tracing_record_transaction *out) {
    Fields f{{lay.transaction, end}};
    f.array();
    f.text(out->rowid);
    f.array();
    out->commit_dsn.high = static_cast<uint32_t>(f.integer());
    out->commit_dsn.wrap = static_cast<uint32_t>(f.integer());
    out->commit_dsn.base = static_cast<uint32_t>(f.integer());
    f.text(out->tx_id);
}

} // namespace

void decode_body(const uint8_t *p, size_t n, const Layout &lay, tracing_record *tr,
                 tracing_record_data *data, bool whole_values) {
    const uint8_t *end = p + n;
    if (data != nullptr) {
        if (whole_values)
            set_tracing_record_data<kBody, true>(lay, end, data);
        else
            set_tracing_record_data<kBody, false>(lay, end, data);
    }
    set_tracing_record_header<kBody>(p, end, &tr->header);
    set_tracing_record_transaction<kBody>(lay, end, &tr->transaction);
}

namespace {

// The text rule without a copy: the first min(size, width - 1) bytes up to
// the first zero byte among them.  Texts up to kShortText bytes are looked
// at in words (as copy_short_text does), longer ones by memchr.
[[gnu::always_inline]] inline tracing_text_view text_view(const char *src, size_t size, size_t width) {
    const size_t n = std::min(size, width - 1);
    bool clean;
    if (n > 16) {
        if (n > kShortText) {
            clean = false;
        } else {
            uint64_t w0, w1, w2, w3;
            memcpy(&w0, src, 8);
            memcpy(&w1, src + 8, 8);
            memcpy(&w2, src + n - 16, 8);
            memcpy(&w3, src + n - 8, 8);
            clean = (zero_bytes(w0) | zero_bytes(w1) | zero_bytes(w2) | zero_bytes(w3)) == 0;
        }
    } else if (n >= 8) {
        uint64_t w0, w1;
        memcpy(&w0, src, 8);
        memcpy(&w1, src + n - 8, 8);
        clean = (zero_bytes(w0) | zero_bytes(w1)) == 0;
    } else if (n >= 4) {
        uint32_t w0, w1;
        memcpy(&w0, src, 4);
        memcpy(&w1, src + n - 4, 4);
        clean = (zero_bytes32(w0) | zero_bytes32(w1)) == 0;
    } else {
        clean = true;
        for (size_t i = 0; i < n; ++i) clean = clean && src[i] != 0;
    }
    if (clean) return tracing_text_view{src, static_cast<uint32_t>(n)};
    const void *nul = n > 0 ? memchr(src, 0, n) : nullptr;
    const size_t k = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - src) : n;
    return tracing_text_view{src, static_cast<uint32_t>(k)};
}

// Every column takes at least this many bytes (fixarray, five fixints, a
// bin 8 header): a count beyond left / kLeastColumn cannot be the body's.
constexpr size_t kLeastColumn = 8;

// A column in any encoding but the short one at p, into *d: the place after
// it, or null when the bytes are no column.
[[gnu::noinline]] const uint8_t *take_column(const uint8_t *p, const uint8_t *end, tracing_column_view *d) {
    Cursor c{p, end};
    int64_t x[5];
    const char *s = nullptr;
    size_t size = 0;
    if (!c.take_array_of(kColumnFields)) return nullptr;
    for (int64_t &y : x)
        if (!c.take_int(&y)) return nullptr;
    if (x[4] < 0 || x[4] > TRC_VALUE_LEN || !c.take_bin(&s, &size)) return nullptr;
    d->colno = static_cast<int16_t>(x[0]);
    d->flag = static_cast<uint8_t>(x[1]);
    d->type = static_cast<int16_t>(x[2]);
    d->is_null = static_cast<uint8_t>(x[3]);
    d->length = static_cast<uint32_t>(x[4]);
    d->value = text_view(s, size, TRC_VALUE_LEN);
    return c.p;
}

} // namespace

// One pass of record_shape's rule that fills the view as it goes; the same
// bodies are accepted (the decoder fuzz harness holds the two passes to
// that), but only the parts of *out it reads are written before the end is
// reached, into a copy that is stored only for a record.
Decoded decode_view_record(const uint8_t *p, size_t n, tracing_record_view *out, ColumnRoom room) {
    // Every field in a local of its own until the body is known to be a
    // record (registers, or spills read back at their own width: a struct
    // filled piecewise and then copied whole would stall on every copy).
    Cursor c{p, p + n};
    int64_t command, type, data_length, sequence, block, offset, tx_index, tx_continue, columns;
    int64_t high, wrap, base;
    const char *s = nullptr;
    size_t size = 0;
    if (!c.take_array_of(kOuterFields) || !c.take_array_of(kHeaderFields)) return Decoded::Rejected;
    if (!c.take_int(&command) || !c.take_int(&type) || !c.take_int(&data_length) || !c.take_bin(&s, &size))
        return Decoded::Rejected;
    const tracing_text_view timestamp = text_view(s, size, TRC_TIMESTAMP_LEN);
    if (!c.take_int(&sequence) || !c.take_int(&block) || !c.take_int(&offset) || !c.take_int(&tx_index) ||
        !c.take_int(&tx_continue) || !c.take_int(&columns) || !c.take_bin(&s, &size))
        return Decoded::Rejected;
    const tracing_text_view schema = text_view(s, size, TRC_SCHEMA_LEN);
    if (!c.take_bin(&s, &size)) return Decoded::Rejected;
    const tracing_text_view object = text_view(s, size, TRC_OBJECT_LEN);
    if (columns < 0 || columns > INT16_MAX || !c.take_array_of(static_cast<uint64_t>(columns)) ||
        static_cast<uint64_t>(columns) > c.left() / kLeastColumn)
        return Decoded::Rejected;
    // Only cols and cap of *out change here (and stay so for a body found
    // no record later): the old array may be gone.
    if (columns > out->cap && !room(out, static_cast<int>(columns))) return Decoded::NoMemory;
    // The common encoding straight from its first word, in registers; any
    // other out of line.
    for (tracing_column_view *d = out->cols, *const last = d + columns; d != last; ++d) {
        uint64_t w;
        if (c.take_short_column(&w)) [[likely]] {
            // Five fixints in bytes 1 to 5 of w (the length a positive one),
            // the bin 8's size in byte 7.
            const size_t k = static_cast<size_t>(w >> 56);
            d->colno = static_cast<int8_t>(w >> 8);
            d->flag = static_cast<uint8_t>(w >> 16);
            d->type = static_cast<int8_t>(w >> 24);
            d->is_null = static_cast<uint8_t>(w >> 32);
            d->length = static_cast<uint8_t>(w >> 40);
            d->value = text_view(reinterpret_cast<const char *>(c.p) - k, k, TRC_VALUE_LEN);
        } else {
            c.p = take_column(c.p, c.end, d);
            if (c.p == nullptr) return Decoded::Rejected;
        }
    }
    if (!c.take_array_of(kTransactionFields) || !c.take_bin(&s, &size)) return Decoded::Rejected;
    const tracing_text_view rowid = text_view(s, size, TRC_ROWID_LEN);
    if (!c.take_array_of(kDsnWords) || !c.take_int(&high) || !c.take_int(&wrap) || !c.take_int(&base) ||
        !c.take_bin(&s, &size) || c.p != c.end)
        return Decoded::Rejected;
    out->command = static_cast<uint8_t>(command);
    out->type = static_cast<uint8_t>(type);
    out->data_length = static_cast<int32_t>(data_length);
    out->sequence = static_cast<int32_t>(sequence);
    out->block = static_cast<int32_t>(block);
    out->offset = static_cast<int32_t>(offset);
    out->tx_index = static_cast<int16_t>(tx_index);
    out->tx_continue = static_cast<uint8_t>(tx_continue);
    out->col_count = static_cast<int16_t>(columns);
    out->timestamp = timestamp;
    out->schema = schema;
    out->object = object;
    out->rowid = rowid;
    out->commit_dsn.high = static_cast<uint32_t>(high);
    out->commit_dsn.wrap = static_cast<uint32_t>(wrap);
    out->commit_dsn.base = static_cast<uint32_t>(base);
    out->tx_id = text_view(s, size, TRC_TXID_LEN);
    return Decoded::Record;
}

Decoded decode_record(const uint8_t *p, size_t n, tracing_record *tr, bool columns) {
    Layout lay;
    if (!shape_of<kReader>(p, n, &lay)) return Decoded::Rejected;
    const uint8_t *end = p + n;
    if (columns) {
        // A fresh array for every record, also for no column at all.
        const size_t count = static_cast<size_t>(lay.col_count);
        auto *data = static_cast<tracing_record_data *>(malloc(count > 0 ? count * sizeof(tracing_record_data) : 1));
        if (data == nullptr) return Decoded::NoMemory;
        set_tracing_record_data<kReader, false>(lay, end, data);
        tr->data = data;
    }
    set_tracing_record_header<kReader>(p, end, &tr->header);
    set_tracing_record_transaction<kReader>(lay, end, &tr->transaction);
    return Decoded::Record;
}

} // namespace zel_format
