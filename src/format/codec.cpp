// The trace file format: the reasons a body is refused, frame
// synchronisation, header checksum and rotation pairs, file names, and the
// exported texts and helpers.  See format/codec.h for the contracts; the body's
// shape and decoding are in format/body_decode.cpp.
#include "format/codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <limits>

#include "common/qlibc.h"
#include "format/crc32c.h"

namespace zel_format {

namespace {

// ---- reasons ------------------------------------------------------------------

// Thrown inside the explaining walk only; body_problem turns it into text.
struct Bad {
    std::string what;
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const char *kind_of(uint8_t t) {
    if (t <= 0x7f || t >= 0xe0 || (t >= 0xcc && t <= 0xd3)) return "an integer";
    if ((t >= 0x80 && t <= 0x8f) || t == 0xde || t == 0xdf) return "a map";
    if ((t >= 0x90 && t <= 0x9f) || t == 0xdc || t == 0xdd) return "an array";
    if ((t >= 0xa0 && t <= 0xbf) || (t >= 0xd9 && t <= 0xdb)) return "a str";
    if (t >= 0xc4 && t <= 0xc6) return "bin";
    if (t == 0xc0) return "nil";
    if (t == 0xc2 || t == 0xc3) return "a boolean";
    if (t == 0xca || t == 0xcb) return "a float";
    if (t == 0xc1) return "the unused byte 0xc1";
    return "an extension";
}

// The reader's rule element by element, and with `strict` a writer's rules
// too; the first element that fails is thrown with its body offset.  Kept
// apart from record_shape (which must be quick and gives no reasons); the
// fuzz harness holds the two to the same verdicts.
class Explainer {
public:
    Explainer(const uint8_t *p, size_t n, bool strict) : p_(p), n_(n), strict_(strict) {}

    void body() {
        array(3, "the body");
        array(12, "the record header");
        integer("command", 0, 255);
        integer("type", 0, 255);
        integer("data_length", kMin32, kMax32);
        text("timestamp", TRC_TIMESTAMP_LEN);
        integer("sequence", kMin32, kMax32);
        integer("block", kMin32, kMax32);
        integer("offset", kMin32, kMax32);
        integer("tx_index", kMin16, kMax16);
        integer("tx_continue", 0, 255);
        const size_t at_count = pos_;
        const int64_t col_count = any_integer("col_count");
        if (col_count < 0 || col_count > kMax16)
            fail(at_count, format("col_count is %" PRId64 ", outside 0..%" PRId64, col_count, kMax16));
        text("schema", TRC_SCHEMA_LEN);
        text("object", TRC_OBJECT_LEN);
        array(static_cast<uint64_t>(col_count), "the column array");
        for (int64_t i = 0; i < col_count; ++i) {
            array(6, "a column");
            integer("colno", kMin16, kMax16);
            integer("column flag", 0, 255);
            integer("column type", kMin16, kMax16);
            integer("is_null", 0, 255);
            const size_t at_length = pos_;
            const int64_t length = any_integer("column length");
            if (length < 0 || length > TRC_VALUE_LEN)
                fail(at_length, format("column length %" PRId64 " is outside 0..%d", length, TRC_VALUE_LEN));
            const size_t size = bin("column value");
            if (strict_ && size > TRC_VALUE_LEN)
                fail(at_length, format("column value holds %zu bytes, at most %d", size, TRC_VALUE_LEN));
            if (strict_ && static_cast<uint64_t>(length) != size)
                fail(at_length, format("column length %" PRId64 " differs from its value's %zu bytes", length, size));
        }
        array(3, "the transaction");
        text("rowid", TRC_ROWID_LEN);
        array(3, "the commit change number");
        // written as signed 32-bit words; their unsigned form is taken too
        integer("commit change number high word", kMin32, kMaxU32);
        integer("commit change number wrap word", kMin32, kMaxU32);
        integer("commit change number base word", kMin32, kMaxU32);
        text("tx_id", TRC_TXID_LEN);
        if (pos_ != n_) fail(pos_, format("%zu bytes follow the record", n_ - pos_));
    }

private:
    static constexpr int64_t kMin16 = std::numeric_limits<int16_t>::min();
    static constexpr int64_t kMax16 = std::numeric_limits<int16_t>::max();
    static constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
    static constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
    static constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

    [[noreturn]] static void fail(size_t at, const std::string &what) {
        throw Bad{what + format(" (body byte %zu)", at)};
    }

    uint8_t byte(const char *what) {
        if (pos_ >= n_) fail(pos_, format("the body ends before %s", what));
        return p_[pos_++];
    }
    uint64_t big(size_t n, const char *what) {
        if (n > n_ - pos_) fail(pos_, format("the body ends inside %s", what));
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | p_[pos_ + i];
        pos_ += n;
        return v;
    }

    void array(uint64_t n, const char *what) {
        const size_t at = pos_;
        const uint8_t t = byte(what);
        uint64_t count;
        if ((t & 0xf0u) == 0x90u)
            count = t & 0x0fu;
        else if (t == 0xdc)
            count = big(2, what);
        else if (t == 0xdd)
            count = big(4, what);
        else
            fail(at, format("%s is %s, not an array", what, kind_of(t)));
        if (count != n)
            fail(at, format("%s has %" PRIu64 " elements, not %" PRIu64, what, count, n));
    }

    // Any integer form; above INT64_MAX wraps as the reader takes it.
    int64_t any_integer(const char *what) {
        const size_t at = pos_;
        const uint8_t t = byte(what);
        if (t <= 0x7f) return t;
        if (t >= 0xe0) return static_cast<int8_t>(t);
        if (t < 0xcc || t > 0xd3) fail(at, format("%s is %s, not an integer", what, kind_of(t)));
        const size_t width = size_t{1} << ((t - 0xcc) & 3);
        const uint64_t u = big(width, what);
        if (t >= 0xd0 && width < 8) {
            const unsigned shift = static_cast<unsigned>(64 - 8 * width);
            return static_cast<int64_t>(u << shift) >> shift;
        }
        if (strict_ && t == 0xcf && u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            fail(at, format("%s is above 2^63", what));
        return static_cast<int64_t>(u);
    }

    void integer(const char *what, int64_t lo, int64_t hi) {
        const size_t at = pos_;
        const int64_t v = any_integer(what);
        if (strict_ && (v < lo || v > hi))
            fail(at, format("%s is %" PRId64 ", outside %" PRId64 "..%" PRId64, what, v, lo, hi));
    }

    size_t bin(const char *what) {
        const size_t at = pos_;
        const uint8_t t = byte(what);
        if (t < 0xc4 || t > 0xc6) fail(at, format("%s is %s, not bin", what, kind_of(t)));
        const uint64_t n = big(size_t{1} << (t - 0xc4), what);
        if (n > n_ - pos_)
            fail(at, format("%s announces %" PRIu64 " bytes, %zu remain in the body", what, n, n_ - pos_));
        start_ = pos_;
        pos_ += static_cast<size_t>(n);
        return static_cast<size_t>(n);
    }

    void text(const char *what, size_t width) {
        const size_t at = pos_;
        const size_t n = bin(what);
        if (!strict_) return;
        if (n > width - 1) fail(at, format("%s holds %zu bytes, its field at most %zu", what, n, width - 1));
        if (memchr(p_ + start_, 0, n) != nullptr) fail(at, format("%s holds a zero byte", what));
    }

    const uint8_t *p_;
    size_t n_;
    bool strict_;
    size_t pos_ = 0;
    size_t start_ = 0;
};

} // namespace

std::string body_problem(const uint8_t *p, size_t n, bool strict) {
    try {
        Explainer(p, n, strict).body();
        return {};
    } catch (const Bad &b) {
        return b.what;
    }
}

// ---- frames -------------------------------------------------------------------

int checksum_verdict(const tracing_record_bracket &o, const tracing_record_bracket &c, const void *body) {
    if (!carries_checksum(o)) return TRC_FRAME_OK;
    return crc32c(body, o.length) == c.tba ? TRC_FRAME_OK : TRC_FRAME_BAD_CHECKSUM;
}

void checksum_frame(tracing_record_bracket *o, tracing_record_bracket *c, const void *body) {
    o->unused = kUnusedChecksummed;
    c->unused = kUnusedChecksummed;
    c->tba = crc32c(body, o->length);
}

const char *describe(int verdict, const tracing_record_bracket *o, const tracing_record_bracket *c,
                     uint64_t offset, std::string *out, const void *body) {
    const auto bracket = [](const tracing_record_bracket &b) {
        return format("index %" PRId32 ", flag 0x%02x, unused %u, length %u, tba %" PRIu32, b.index, b.flag,
                      b.unused, b.length, b.tba);
    };
    std::string s = tracing_verdict_text(verdict);
    switch (verdict) {
    case TRC_FRAME_NO_OPENER:
    case TRC_FRAME_BAD_INDEX:
    case TRC_FRAME_BAD_LENGTH:
    case TRC_FRAME_BAD_UNUSED:
        if (o != nullptr) s += " (opener: " + bracket(*o) + ")";
        if (verdict == TRC_FRAME_BAD_UNUSED && c != nullptr) s += " (closer: " + bracket(*c) + ")";
        break;
    case TRC_FRAME_BAD_TBA:
        if (o != nullptr) s += format(" (tba %" PRIu32 " at offset %" PRIu64 ")", o->tba, offset);
        break;
    case TRC_FRAME_NO_CLOSER:
    case TRC_FRAME_BRACKETS_DIFFER:
    case TRC_FRAME_CLOSER_TBA:
        if (o != nullptr && c != nullptr) s += " (opener: " + bracket(*o) + "; closer: " + bracket(*c) + ")";
        break;
    case TRC_FRAME_BAD_CHECKSUM:
        if (o != nullptr && c != nullptr && body != nullptr)
            s += format(" (closer holds 0x%08" PRIx32 ", the body's is 0x%08" PRIx32 ")", c->tba,
                        crc32c(body, o->length));
        break;
    default: break;
    }
    *out = std::move(s);
    return out->c_str();
}

namespace {

// Reads up to n bytes at off; the count read (short only at the end of the
// file), or -1 on a failed read.
ssize_t read_fully(int fd, uint8_t *dst, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, dst + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Is the opener at q (its 12 bytes at p) a candidate: everything the
// opener alone can tell but its tba, index >= 1 included.
inline bool opener_candidate(const uint8_t *p, tracing_record_bracket *o) {
    memcpy(o, p, sizeof *o);
    return o->flag == TRC_FLAG_OPENER && o->unused <= kUnusedChecksummed && o->length > 0 && o->index >= 1;
}

// The opener candidates that start in buf[0, span) (buf holding each one's
// 12 bytes; buf[0] lies at file offset base), in file order: judge(q, o)
// for each until it returns true, and then true.  The flag byte sits at +4,
// so '(' is looked for there.
template <class Judge>
bool scan_openers(const uint8_t *buf, size_t span, uint64_t base, Judge &&judge) {
    const uint8_t *p = buf + 4;
    const uint8_t *stop = buf + 4 + span;
    while (p < stop) {
        const void *hit = memchr(p, TRC_FLAG_OPENER, static_cast<size_t>(stop - p));
        if (hit == nullptr) break;
        const uint8_t *flag = static_cast<const uint8_t *>(hit);
        const size_t at = static_cast<size_t>(flag - 4 - buf);
        tracing_record_bracket o;
        if (opener_candidate(buf + at, &o) && judge(base + at, o)) return true;
        p = flag + 1;
    }
    return false;
}

// What the bytes at q hold for synchronisation.
enum class Mark {
    None,    // no good frame
    Good,    // good brackets, no checksum
    Certain, // good brackets and a body that matches their checksum: a
             // frame as its writer wrote it but for its opener's tba
};

// The frame at q whose opener holds q - shift, read by pread.
Mark frame_at(int fd, uint64_t q, uint64_t end, uint32_t shift, tracing_record_bracket *o) {
    tracing_record_bracket c;
    if (q + TRC_FRAME_OVERHEAD > end ||
        read_fully(fd, reinterpret_cast<uint8_t *>(o), sizeof *o, q) != static_cast<ssize_t>(sizeof *o))
        return Mark::None;
    const uint64_t closer_at = q + TRC_BRACKET_SIZE + o->length;
    if (closer_at + TRC_BRACKET_SIZE > end ||
        read_fully(fd, reinterpret_cast<uint8_t *>(&c), sizeof c, closer_at) != static_cast<ssize_t>(sizeof c))
        return Mark::None;
    if (bracket_verdict(*o, c, q - shift) != TRC_FRAME_OK) return Mark::None;
    if (!carries_checksum(*o)) return Mark::Good;
    uint8_t body[TRC_BODY_MAX];
    if (read_fully(fd, body, o->length, q + TRC_BRACKET_SIZE) != static_cast<ssize_t>(o->length)) return Mark::None;
    return checksum_verdict(*o, c, body) == TRC_FRAME_OK ? Mark::Certain : Mark::None;
}

} // namespace

bool find_sync(int fd, uint64_t from, uint64_t end, uint32_t shift, Sync *found) {
    constexpr size_t kChunk = 64 * 1024;
    constexpr size_t kB = TRC_BRACKET_SIZE;
    if (end < from + TRC_FRAME_OVERHEAD + 1) return false;
    static thread_local uint8_t buf[kChunk + kB];
    uint64_t base = from;
    while (base + TRC_FRAME_OVERHEAD < end) {
        // Openers starting in [base, base + kChunk), each with its 12 bytes.
        const uint64_t want = std::min<uint64_t>(kChunk + kB, end - base);
        const ssize_t got = read_fully(fd, buf, static_cast<size_t>(want), base);
        if (got < static_cast<ssize_t>(kB)) return false;
        const size_t starts = static_cast<size_t>(got) - kB + 1; // openers wholly in buf
        const size_t span = std::min(starts, kChunk);
        const bool hit = scan_openers(buf, span, base, [&](uint64_t q, const tracing_record_bracket &o) {
            // The frame's own shift: where its writer put it, against
            // where it lies now.
            const auto d = static_cast<uint32_t>(q - o.tba);
            tracing_record_bracket o2;
            if (frame_at(fd, q, end, d, &o2) == Mark::None) return false;
            // A shift unlike the one in force (bytes inserted or removed
            // before q) must be borne out by the frame after: one frame
            // alone may just have a damaged tba, which its body's checksum
            // does not cover.  The last frame has none after it; there the
            // end of the file right after its closer bears it out, but only
            // past damage (q > from): at `from` itself stands the frame
            // whose tba is in question.
            const uint64_t next = q + TRC_FRAME_OVERHEAD + o.length;
            if (d != shift && !(next == end && q > from) && frame_at(fd, next, end, d, &o2) == Mark::None)
                return false;
            found->at = q;
            found->shift = d;
            return true;
        });
        if (hit) return true;
        if (static_cast<size_t>(got) < want) return false; // the file is shorter than it was
        base += span;
    }
    return false;
}

const uint8_t *FileWindow::get(uint64_t off, size_t need, size_t n, size_t *got) {
    if (n > kWindowMax) n = kWindowMax;
    if (need > n) need = n;
    if (len_ > 0 && off >= base_ && off <= base_ + len_) {
        const size_t have = static_cast<size_t>(base_ + len_ - off);
        // Enough, or all the file held when the window was read up to its end.
        if (have >= need || (short_ && have > 0)) {
            *got = std::min(have, n);
            return buf_ + (off - base_);
        }
    }
    const size_t want = std::max(n, kWindowFirst);
    const ssize_t r = read_fully(fd_, buf_, want, off);
    ++reads;
    if (r <= 0) {
        len_ = 0;
        return nullptr;
    }
    bytes_read += static_cast<uint64_t>(r);
    base_ = off;
    len_ = static_cast<size_t>(r);
    short_ = len_ < want;
    *got = std::min(len_, n);
    return buf_;
}

namespace {

// frame_at over a window: closer and body from the window when they lie
// there, else by pread (the window stays as it is).
Mark frame_at(FileWindow &w, uint64_t q, uint64_t end, uint32_t shift, tracing_record_bracket *o) {
    if (q + TRC_FRAME_OVERHEAD > end) return Mark::None;
    const uint8_t *op = w.held(q, sizeof *o);
    if (op == nullptr) return frame_at(w.fd(), q, end, shift, o);
    memcpy(o, op, sizeof *o);
    const uint64_t closer_at = q + TRC_BRACKET_SIZE + o->length;
    if (closer_at + TRC_BRACKET_SIZE > end) return Mark::None;
    tracing_record_bracket c;
    if (const uint8_t *cp = w.held(closer_at, sizeof c)) {
        memcpy(&c, cp, sizeof c);
    } else if (read_fully(w.fd(), reinterpret_cast<uint8_t *>(&c), sizeof c, closer_at) !=
               static_cast<ssize_t>(sizeof c)) {
        return Mark::None;
    }
    if (bracket_verdict(*o, c, q - shift) != TRC_FRAME_OK) return Mark::None;
    if (!carries_checksum(*o)) return Mark::Good;
    if (const uint8_t *body = w.held(q + TRC_BRACKET_SIZE, o->length))
        return checksum_verdict(*o, c, body) == TRC_FRAME_OK ? Mark::Certain : Mark::None;
    return frame_at(w.fd(), q, end, shift, o);
}

} // namespace

bool find_sync(FileWindow &w, uint64_t from, uint64_t end, uint32_t shift, Sync *found) {
    constexpr size_t kB = TRC_BRACKET_SIZE;
    if (end < from + TRC_FRAME_OVERHEAD + 1) return false;
    uint64_t base = from;
    size_t chunk = kWindowFirst - kB;
    while (base + TRC_FRAME_OVERHEAD < end) {
        // Openers starting in [base, base + chunk), each with its 12 bytes.
        const uint64_t want = std::min<uint64_t>(chunk + kB, end - base);
        size_t got = 0;
        // What the window holds from base serves when it is a fair part of
        // a first look; a read otherwise.
        const size_t need = std::min<size_t>(static_cast<size_t>(want), kWindowFirst / 4);
        const uint8_t *buf = w.get(base, need, static_cast<size_t>(want), &got);
        if (buf == nullptr || got < kB) return false;
        const size_t starts = got - kB + 1; // openers wholly in buf
        const size_t span = std::min(starts, chunk);
        // frame_at may not move the window: buf stays valid.
        const bool hit = scan_openers(buf, span, base, [&](uint64_t q, const tracing_record_bracket &o) {
            const auto d = static_cast<uint32_t>(q - o.tba);
            tracing_record_bracket o2;
            if (frame_at(w, q, end, d, &o2) == Mark::None) return false;
            const uint64_t next = q + TRC_FRAME_OVERHEAD + o.length;
            if (d != shift && frame_at(w, next, end, d, &o2) == Mark::None) return false;
            found->at = q;
            found->shift = d;
            return true;
        });
        if (hit) return true;
        if (got < want && w.at_end(base + got)) return false; // the file is shorter than it was
        base += span;
        chunk = std::min(chunk * 2, kWindowMax / 2);
    }
    return false;
}

// ---- headers ------------------------------------------------------------------

uint32_t header_checksum(const tracing_file_header &h) {
    tracing_file_header copy;
    memcpy(&copy, &h, sizeof copy);
    copy.meta.cksum = 0;
    return qhashmurmur3_32(&copy, sizeof copy);
}

void seal_header(tracing_file_header *h) { h->meta.cksum = header_checksum(*h); }

void close_header(tracing_file_header *h, const ACDSN &end, const char *timestamp) {
    h->extract.end_commit_dsn = end;
    qstrcpy(h->extract.end_timestamp, sizeof h->extract.end_timestamp, timestamp);
}

void reopen_header(tracing_file_header *h) {
    h->extract.end_commit_dsn = FFPADDING;
    memset(h->extract.end_timestamp, 0xFF, sizeof h->extract.end_timestamp);
}

void successor_header(tracing_file_header *h, const char *path, const ACDSN &begin,
                      const char *timestamp) {
    tracing_extract &x = h->extract;
    x.begin_commit_dsn = begin;
    qstrcpy(x.begin_timestamp, sizeof x.begin_timestamp, timestamp);
    reopen_header(h);
    qstrcpy(h->meta.filename, sizeof h->meta.filename, path);
}

// ---- names --------------------------------------------------------------------

int build_path(char *out, size_t size, const char *dir, const char *alias, int seq) {
    // The common case by hand (a reader builds a name for every file it
    // opens): six digits, and room for the whole name.
    const size_t dlen = strlen(dir), alen = strlen(alias);
    const size_t need = dlen + 1 + alen + 1 + 6 + 4;
    if (seq < 0 || seq > 999999 || need >= size || need > static_cast<size_t>(INT_MAX))
        return snprintf(out, size, "%s/%s_%06d.trc", dir, alias, seq);
    char *p = out;
    memcpy(p, dir, dlen);
    p += dlen;
    *p++ = '/';
    memcpy(p, alias, alen);
    p += alen;
    *p++ = '_';
    for (int i = 5, v = seq; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    memcpy(p + 6, ".trc", 5);
    return static_cast<int>(need);
}

int name_seq(const char *name, const char *alias) {
    // Only the names the library writes: exactly six digits (TRC_SEQ_LAST
    // is the last number), no sign, nothing before ".trc" or after it.  A
    // copy named with seven digits ("x_0000001.trc") is not file 1 again.
    const size_t alen = strlen(alias);
    if (strncmp(name, alias, alen) != 0 || name[alen] != '_') return 0;
    const char *digits = name + alen + 1;
    int value = 0;
    for (int i = 0; i < 6; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return 0;
        value = value * 10 + (digits[i] - '0');
    }
    if (strcmp(digits + 6, ".trc") != 0) return 0;
    return value;
}

} // namespace zel_format

// ---- the exported texts and helpers ----------------------------------------------

extern "C" {

const char *check_tracing_text(int v) {
    switch (v) {
    case TRC_TRACING_OK: return "the last frame is well formed";
    case TRC_TRACING_CANNOT_OPEN: return "the file cannot be opened for reading";
    case TRC_TRACING_TOO_SHORT: return "the file is shorter than 232 bytes";
    case TRC_TRACING_NO_TAIL: return "the last 12 bytes cannot be read";
    case TRC_TRACING_NO_CLOSER: return "the last 12 bytes are not a closer";
    case TRC_TRACING_OPENER_LOW: return "the opener would start below offset 208";
    case TRC_TRACING_NO_OPENER: return "the opener cannot be read";
    case TRC_TRACING_MISMATCH: return "opener and closer do not match";
    case TRC_TRACING_BAD_TBA: return "the opener's tba is not its own offset";
    case TRC_TRACING_EMPTY: return "the file is empty";
    }
    return "unknown result";
}

const char *check_header_text(int v) {
    switch (v) {
    case TRC_HEADER_OK: return "header intact, file current";
    case TRC_HEADER_CANNOT_OPEN: return "the file cannot be opened for reading";
    case TRC_HEADER_TOO_SHORT: return "the file is shorter than 232 bytes";
    case TRC_HEADER_SHORT_READ: return "2048 header bytes cannot be read";
    case TRC_HEADER_CHECKSUM: return "checksum mismatch";
    case TRC_HEADER_CLOSED: return "the file is closed (end change number set)";
    }
    return "unknown result";
}

const char *tracing_verdict_text(int v) {
    switch (v) {
    case TRC_FRAME_OK: return "a good frame";
    case TRC_FRAME_NO_OPENER: return "no opener where a frame must begin";
    case TRC_FRAME_BAD_INDEX: return "the frame's index is not positive";
    case TRC_FRAME_BAD_LENGTH: return "the opener's length is 0";
    case TRC_FRAME_BAD_TBA: return "the opener's tba is not its own offset";
    case TRC_FRAME_BAD_UNUSED: return "the unused bracket bytes are not both 0 or both 1";
    case TRC_FRAME_NO_CLOSER: return "no closer where the body ends";
    case TRC_FRAME_BRACKETS_DIFFER: return "the closer's index or length differs from the opener's";
    case TRC_FRAME_CLOSER_TBA: return "the closer's tba is not 0";
    case TRC_FRAME_BAD_BODY: return "the body does not decode as a record";
    case TRC_FRAME_STRICT_BODY: return "the body breaks a rule the writer keeps";
    case TRC_FRAME_CUT: return "the file ends inside the frame";
    case TRC_FRAME_BAD_HEADER: return "the header's checksum does not hold";
    case TRC_FRAME_SHORT_HEADER: return "the file ends inside its header";
    case TRC_FRAME_BAD_CHECKSUM: return "the body's CRC32C differs from the checksum in its closer";
    }
    return "unknown verdict";
}

void tracing_seal_header(tracing_file_header *h) {
    if (h != nullptr) zel_format::seal_header(h);
}

bool tracing_successor_header(tracing_file_header *h, const char *path) {
    if (h == nullptr || path == nullptr || !zel_format::header_closed(*h)) return false;
    // The end time stamp is a text up to its NUL (24 bytes at most).
    char ts[sizeof h->extract.end_timestamp + 1];
    memcpy(ts, h->extract.end_timestamp, sizeof h->extract.end_timestamp);
    ts[sizeof h->extract.end_timestamp] = '\0';
    const ACDSN begin = h->extract.end_commit_dsn;
    zel_format::successor_header(h, path, begin, ts);
    zel_format::seal_header(h);
    return true;
}

int tracing_header_closed(const tracing_file_header *h) {
    if (h == nullptr) return -1;
    return zel_format::header_closed(*h) ? 1 : 0;
}

void tracing_close_header(tracing_file_header *h, const ACDSN *end, const char *timestamp) {
    if (h == nullptr || end == nullptr || timestamp == nullptr) return;
    zel_format::close_header(h, *end, timestamp);
    zel_format::seal_header(h);
}

void tracing_reopen_header(tracing_file_header *h) {
    if (h == nullptr) return;
    zel_format::reopen_header(h);
    zel_format::seal_header(h);
}

int tracing_file_name(char *out, size_t size, const char *dir, const char *alias, int seq) {
    if (dir == nullptr || alias == nullptr || (out == nullptr && size > 0)) return -1;
    return zel_format::build_path(out, size, dir, alias, seq);
}

int tracing_decode_body(const void *body, size_t length, int options, tracing_record *out) {
    if (body == nullptr || out == nullptr) return TRC_FRAME_BAD_BODY;
    const auto *p = static_cast<const uint8_t *>(body);
    zel_format::Layout lay;
    if (!zel_format::record_shape(p, length, &lay)) return TRC_FRAME_BAD_BODY;
    if ((options & TRC_SCAN_STRICT) != 0 && !zel_format::body_problem(p, length, true).empty())
        return TRC_FRAME_STRICT_BODY;
    const size_t n = static_cast<size_t>(lay.col_count);
    auto *data = static_cast<tracing_record_data *>(malloc(n > 0 ? n * sizeof(tracing_record_data) : 1));
    if (data == nullptr) return TRC_DECODE_NOMEM;
    tracing_record r{};
    zel_format::decode_body(p, length, lay, &r, data, (options & TRC_SCAN_WHOLE_VALUES) != 0);
    r.data = data;
    *out = r;
    return TRC_FRAME_OK;
}

uint32_t tracing_crc32c(uint32_t crc, const void *data, size_t length) {
    if (data == nullptr) return length == 0 ? crc : 0;
    return zel_format::crc32c_extend(crc, data, length);
}

bool tracing_checksum_frame(tracing_record_bracket *opener, tracing_record_bracket *closer, const void *body) {
    if (opener == nullptr || closer == nullptr || body == nullptr || opener->index != closer->index ||
        opener->length != closer->length)
        return false;
    zel_format::checksum_frame(opener, closer, body);
    return true;
}

int tracing_file_seq(const char *name, const char *alias) {
    if (name == nullptr || alias == nullptr) return 0;
    return zel_format::name_seq(name, alias);
}

} // extern "C"
