// The record body encoding (see format/body_encode.h).
#include "format/body_encode.h"

#include <cstring>

namespace zel_format {

namespace {

inline char *put_byte(char *p, unsigned v) {
    *p = static_cast<char>(v);
    return p + 1;
}

inline char *put_be16(char *p, unsigned tag, uint16_t v) {
    p[0] = static_cast<char>(tag);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v);
    return p + 3;
}

inline char *put_be32(char *p, unsigned tag, uint32_t v) {
    p[0] = static_cast<char>(tag);
    const uint32_t be = __builtin_bswap32(v);
    memcpy(p + 1, &be, 4);
    return p + 5;
}

// An integer outside -32..127 in its shortest form: int 8/16/32 below,
// uint 8/16/32 above.  Out of line: most integers of a record are fixints.
[[gnu::noinline]] char *put_long_int(char *q, int32_t w) {
    if (w < 0) {
        if (w >= -128) {
            q[0] = static_cast<char>(0xD0);
            q[1] = static_cast<char>(w);
            return q + 2;
        }
        if (w >= -32768) return put_be16(q, 0xD1, static_cast<uint16_t>(w));
        return put_be32(q, 0xD2, static_cast<uint32_t>(w));
    }
    if (w < 256) {
        q[0] = static_cast<char>(0xCC);
        q[1] = static_cast<char>(w);
        return q + 2;
    }
    if (w < 65536) return put_be16(q, 0xCD, static_cast<uint16_t>(w));
    return put_be32(q, 0xCE, static_cast<uint32_t>(w));
}

// An integer in its shortest form, as msgpack-c's msgpack_pack_short,
// _int, _int32 and _uint8 write any value of their argument types.
inline char *put_int(char *p, int32_t v) {
    if (static_cast<uint32_t>(v) + 32u < 160u) return put_byte(p, static_cast<uint8_t>(v));
    return put_long_int(p, v);
}

// An array header: fixarray up to 15 elements, array 16, array 32.
inline char *put_array(char *p, uint32_t n) {
    if (n < 16) return put_byte(p, 0x90u | n);
    if (n < 65536) return put_be16(p, 0xDC, static_cast<uint16_t>(n));
    return put_be32(p, 0xDD, n);
}

// A bin header: bin 8, bin 16, bin 32.
inline char *put_bin_header(char *p, uint32_t n) {
    if (n < 256) {
        p[0] = static_cast<char>(0xC4);
        p[1] = static_cast<char>(n);
        return p + 2;
    }
    if (n < 65536) return put_be16(p, 0xC5, static_cast<uint16_t>(n));
    return put_be32(p, 0xC6, n);
}

// Copies whole 8-byte words from src to dst until `len` bytes are done:
// up to 7 bytes more are read and written.  The caller makes sure both
// sides have room for that.
inline void copy_words(char *dst, const char *src, size_t len) {
    for (size_t i = 0; i < len; i += 8) {
        uint64_t w;
        memcpy(&w, src + i, 8);
        memcpy(dst + i, &w, 8);
    }
}

// A text field of width W (20..128 bytes) as bin 8: what put_text
// writes, found and copied a word at a time.  Words are read only inside
// the field; the bytes written past the text's end stay inside the W bytes
// the body's size bound counts for the field and are overwritten by what
// follows.
template <size_t W>
inline char *put_text(char *p, const char *field) {
    static_assert(W >= 8 && W <= 128, "a text field that bin 8 holds");
    char *dst = p + 2;
    size_t n = W - 1;
    size_t i = 0;
    for (; i + 8 <= W; i += 8) {
        uint64_t w;
        memcpy(&w, field + i, 8);
        memcpy(dst + i, &w, 8);
        const uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        if (zero != 0) {
            n = i + static_cast<size_t>(__builtin_ctzll(zero)) / 8;
            goto found;
        }
    }
    for (; i < W - 1; ++i) {
        dst[i] = field[i];
        if (field[i] == '\0') {
            n = i;
            break;
        }
    }
found:
    if (n > W - 1) n = W - 1;
    p[0] = static_cast<char>(0xC4);
    p[1] = static_cast<char>(n);
    return dst + n;
}

} // namespace

char *put_text(char *p, const char *data, size_t width) {
    const size_t n = strnlen(data, width - 1);
    p = put_bin_header(p, static_cast<uint32_t>(n));
    memcpy(p, data, n);
    return p + n;
}

char *put_bin(char *p, const void *data, uint32_t length) {
    p = put_bin_header(p, length);
    memcpy(p, data, length);
    return p + length;
}

bool record_encodable(const tracing_record *rec, size_t *values) {
    const int n = rec->header.col_count;
    *values = 0;
    if (n < 0) return false;
    if (n > 0 && rec->data == nullptr) return false;
    size_t sum = 0;
    for (int i = 0; i < n; ++i) {
        if (rec->data[i].length > TRC_VALUE_LEN) return false;
        sum += rec->data[i].length;
    }
    *values = sum;
    return true;
}

char *encode_body(char *p, const tracing_record *rec, value_refs *refs) {
    const tracing_record_header &h = rec->header;
    const tracing_record_transaction &x = rec->transaction;
    // 0x93 0x9C: the outer array of 3 and the header array of 12.
    p[0] = static_cast<char>(0x93);
    p[1] = static_cast<char>(0x9C);
    p += 2;
    p = put_int(p, h.command);
    p = put_int(p, h.type);
    p = put_int(p, h.data_length);
    p = put_text<sizeof h.timestamp>(p, h.timestamp);
    p = put_int(p, h.sequence);
    p = put_int(p, h.block);
    p = put_int(p, h.offset);
    p = put_int(p, h.tx_index);
    p = put_int(p, h.tx_continue);
    p = put_int(p, h.col_count);
    p = put_text<sizeof h.schema>(p, h.schema);
    p = put_text<sizeof h.object>(p, h.object);

    p = put_array(p, static_cast<uint32_t>(h.col_count));
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &c = rec->data[i];
        // The common column: five fixints and a value of up to 127 bytes
        // (bin 8), written as 8 bytes and the value's words.
        if ((static_cast<uint32_t>(static_cast<uint16_t>(c.colno)) | c.flag |
             static_cast<uint16_t>(c.type) | c.is_null | c.length) < 128 &&
            (refs == nullptr || c.length < refs->min_len)) {
            const uint64_t head = 0x96ull | uint64_t(uint8_t(c.colno)) << 8 | uint64_t(c.flag) << 16 |
                                  uint64_t(uint8_t(c.type)) << 24 | uint64_t(c.is_null) << 32 |
                                  uint64_t(c.length) << 40 | 0xC4ull << 48 | uint64_t(c.length) << 56;
            memcpy(p, &head, 8);
            copy_words(p + 8, c.str, c.length);
            p += 8 + c.length;
            continue;
        }
        p = put_byte(p, 0x96);
        p = put_int(p, c.colno);
        p = put_int(p, c.flag);
        p = put_int(p, c.type);
        p = put_int(p, c.is_null);
        // The low 16 bits, as a signed 16-bit number; lengths are at most
        // TRC_VALUE_LEN, so nothing is lost.
        p = put_int(p, static_cast<int16_t>(static_cast<uint16_t>(c.length)));
        if (refs != nullptr && c.length >= refs->min_len && refs->n < value_refs::kMax) {
            p = put_bin_header(p, c.length);
            refs->ref[refs->n++] = {p, c.str, c.length};
        } else {
            p = put_bin(p, c.str, c.length);
        }
    }

    p = put_byte(p, 0x93);
    p = put_text<sizeof x.rowid>(p, x.rowid);
    p = put_byte(p, 0x93);
    p = put_int(p, static_cast<int32_t>(x.commit_dsn.high));
    p = put_int(p, static_cast<int32_t>(x.commit_dsn.wrap));
    p = put_int(p, static_cast<int32_t>(x.commit_dsn.base));
    return put_text<sizeof x.tx_id>(p, x.tx_id);
}

} // namespace zel_format
