// Positions: what makes one well formed, and their text form
// "SEQ:OFFSET:INDEX:HIGH.WRAP.BASE:TX".  Shared by the reader (standing at a
// position) and the consumer registry (storing one).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/internal.h"
#include "tracing.h"

namespace {

// One unsigned decimal number at *p (digits only, no sign, no blank), at most
// max; *p moves past it.
bool read_number(const char **p, uint64_t max, uint64_t *out) {
    // Works on a copy, so *p and *out are unchanged when the number is refused.
    const char *s = *p;
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        const uint64_t d = static_cast<uint64_t>(*s - '0');
        // Tests before multiplying, so v cannot overflow. With max 32767 and v 3276, digit 7 gives
        // a limit of 3276 and passes, digit 8 gives 3275 and fails. max must be at least 9, or max
        // - d would wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++s;
    }
    *p = s;
    *out = v;
    return true;
}

// The terminating zero does not match a separator, so parsing stops at the end of the text.
bool expect(const char **p, char c) {
    if (**p != c) return false;
    ++*p;
    return true;
}

} // namespace

extern "C" {

// Null is simply not valid. Index 0 is reserved for the start of a file, where every other field
// but seqno is fixed.
bool zel_position_valid(const tracing_position *p) {
    if (p == nullptr || p->seqno < 1 || p->index < 0) return false;
    if (p->index == 0)
        return p->offset == TRC_FIRST_FRAME_OFFSET && p->tx_index == 0 && p->commit_dsn.high == 0 &&
               p->commit_dsn.wrap == 0 && p->commit_dsn.base == 0;
    return p->offset >= TRC_FIRST_FRAME_OFFSET && p->tx_index >= INT16_MIN && p->tx_index <= INT16_MAX;
}

// Returns the full length as snprintf does, so a result of size or more means the text was cut. A
// null out with size 0 only measures. The position is not validated.
int tracing_position_format(const tracing_position *pos, char *out, size_t size) {
    if (pos == nullptr || (out == nullptr && size != 0)) return -1;
    return snprintf(out, size, "%" PRId32 ":%" PRId64 ":%" PRId32 ":%" PRIu32 ".%" PRIu32 ".%" PRIu32 ":%" PRId32,
                    pos->seqno, pos->offset, pos->index, pos->commit_dsn.high, pos->commit_dsn.wrap,
                    pos->commit_dsn.base, pos->tx_index);
}

// Writes *out only on success.
bool tracing_position_parse(const char *text, tracing_position *out) {
    if (text == nullptr || out == nullptr) return false;
    const char *p = text;
    uint64_t seq, off, idx, h, w, b, tx;
    bool neg = false;
    if (!read_number(&p, INT32_MAX, &seq) || !expect(&p, ':') || !read_number(&p, INT64_MAX, &off) ||
        !expect(&p, ':') || !read_number(&p, INT32_MAX, &idx) || !expect(&p, ':') ||
        !read_number(&p, UINT32_MAX, &h) || !expect(&p, '.') || !read_number(&p, UINT32_MAX, &w) ||
        !expect(&p, '.') || !read_number(&p, UINT32_MAX, &b) || !expect(&p, ':'))
        return false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    // The sign is read separately, so the limit differs: -32768 is accepted, 32768 is not.
    // Anything after the number is refused.
    if (!read_number(&p, neg ? 32768 : 32767, &tx) || *p != '\0') return false;
    tracing_position got;
    memset(&got, 0, sizeof got);
    got.seqno = static_cast<int32_t>(seq);
    got.offset = static_cast<int64_t>(off);
    got.index = static_cast<int32_t>(idx);
    got.commit_dsn = ACDSN{static_cast<uint32_t>(h), static_cast<uint32_t>(w), static_cast<uint32_t>(b)};
    got.tx_index = neg ? -static_cast<int32_t>(tx) : static_cast<int32_t>(tx);
    // Well-formed text can still be no position: 1:100:1:0.0.0:0 parses, but its offset lies
    // before the first frame.
    if (!zel_position_valid(&got)) return false;
    *out = got;
    return true;
}

} // extern "C"
