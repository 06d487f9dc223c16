/*
 * format/body_encode.h - the record body: one MessagePack array of three, written
 * byte by byte into memory the caller provides.  Internal: nothing here is
 * exported.
 *
 *   [ [command, type, data_length, timestamp, sequence, block, offset,
 *      tx_index, tx_continue, col_count, schema, object],
 *     [ [colno, flag, type, is_null, length, value] ... col_count times ],
 *     [ rowid, [high, wrap, base], tx_id ] ]
 *
 * Integers take their shortest form; every text and value is a bin element.
 * Elements are known by position only, so the order here is the format.
 * The bytes are those of msgpack-c's packer for the same calls
 * (msgpack_pack_short, _int, _int32, _uint8, _array, _bin, _bin_body), one
 * for one; tests/encode_diff_test.cpp compares the two on fuzzed records.
 */
#ifndef ZEL_FORMAT_BODY_ENCODE_H
#define ZEL_FORMAT_BODY_ENCODE_H

#include <cstddef>
#include <cstdint>

#include "tracing.h"

namespace zel_format {

/* Column values that the encoder leaves out of the body it writes, so that
 * the frame write can take them from the caller's record instead of from a
 * copy.  Each `at` points into the written bytes: the value belongs there,
 * between the bytes before and after it.  Values of at least `min_len`
 * bytes are left out while there is room in `ref`; the others are copied. */
struct value_refs {
    static constexpr int kMax = 32;
    size_t min_len;
    int n;
    struct {
        char *at;
        const char *data;
        size_t len;
    } ref[kMax];
};

/* A text field of `width` bytes as bin at p: its bytes up to the first
 * NUL, or width - 1 bytes when the field holds no NUL (what a reader can
 * hold).  Returns the end of what was written (at most width + 1 bytes). */
char *put_text(char *p, const char *data, size_t width);

/* Exactly `length` bytes of `data` as bin at p, NUL bytes included.
 * Returns the end (at most length + 5 bytes). */
char *put_bin(char *p, const void *data, uint32_t length);

/* True when the record can be encoded as written: col_count is not
 * negative, data is there for every column, and no column length is above
 * TRC_VALUE_LEN.  `values` receives the sum of the column lengths. */
bool record_encodable(const tracing_record *rec, size_t *values);

/* Fewest and most bytes the body of an encodable record with col_count
 * columns and `values` value bytes takes. */
inline size_t body_least(int col_count, size_t values) {
    return 27 + (col_count > 15 ? 2 : 0) + 8 * static_cast<size_t>(col_count) + values;
}
inline size_t body_bound(int col_count, size_t values) {
    return 285 + 17 * static_cast<size_t>(col_count) + values;
}

/* Writes the body of an encodable record at dst, which has room for
 * body_bound bytes, and returns the end of what was written.  With
 * `refs`, long values are left out as described there (their bytes are not
 * counted in the distance from dst to the result). */
char *encode_body(char *dst, const tracing_record *rec, value_refs *refs);

} // namespace zel_format

#endif /* ZEL_FORMAT_BODY_ENCODE_H */
