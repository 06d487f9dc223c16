// Positioning by change number in logarithmic time: the place seek_scn
// finds (before the first record with tx_index 0 whose commit change number
// is greater than the one asked for), found by bisecting each file instead
// of reading it.
//
// A probe at any byte finds the next frame by synchronisation (the opener's
// own offset in tba, format/codec.h) and reads frames from there by pread, so
// the stream stays where it is until the place is known.  Probes read
// through the reader's window (format/codec.h, FileWindow): a few KiB at the
// probe, widened only when no frame starts in them, and the frame is parsed
// from the bytes already read.  What a probe found (the first record at or
// after an offset) is kept per reader for the file it was found in, so that
// the next bisection of that file, which probes the same offsets for the
// most part, reads only where it goes its own way.  The bisection
// relies on the commit change numbers of the tx_index 0 records never going
// back; every pair of them it compares is checked for that, and when one
// goes back the answer is "unordered", not a guess.
//
// Invariant of one file's bisection: every tx_index 0 record that starts
// before `lo` has a commit change number not above the one asked for; none
// starts in [hi, ans); `ans` is the start of one above it, or the end of the
// file.  The place is therefore in [lo, hi) or at ans.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "reader/reader.h"
#include "format/codec.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_reader {

namespace {

// Below this many bytes between lo and hi the frames are read in order.
constexpr uint64_t kLinearSpan = 4096;

struct Probe {
    uint64_t start = 0, end = 0;
    uint32_t shift = 0; // the tba shift in force at the frame (format/codec.h)
    ACDSN commit{};
};

// What lies at a frame boundary q.
enum class At {
    Record, // a tx_index 0 record: *p filled
    Other,  // a good frame that is no such record: p->end set
    Bad,    // no good frame
};

At frame_at(zel_format::FileWindow &w, uint64_t q, uint32_t shift, uint64_t size, Probe *p) {
    Frame f;
    size_t got = 0;
    if (q + TRC_FRAME_OVERHEAD > size) return At::Bad;
    const uint8_t *b = w.get(q, sizeof f.opener, &got);
    if (b == nullptr || got < sizeof f.opener) return At::Bad;
    memcpy(&f.opener, b, sizeof f.opener);
    if (zel_format::opener_verdict(f.opener, q - shift) != TRC_FRAME_OK) return At::Bad;
    const size_t length = f.opener.length;
    const size_t whole = TRC_FRAME_OVERHEAD + length;
    if (q + whole > size) return At::Bad;
    b = w.get(q, whole, &got); // no read when the window holds the frame
    if (b == nullptr || got < whole) return At::Bad;
    memcpy(&f.closer, b + TRC_BRACKET_SIZE + length, sizeof f.closer);
    int verdict = zel_format::bracket_verdict(f.opener, f.closer, q - shift);
    if (verdict == TRC_FRAME_OK) verdict = zel_format::checksum_verdict(f.opener, f.closer, b + TRC_BRACKET_SIZE);
    if (!zel_format::extent_known(verdict)) return At::Bad;
    p->start = q;
    p->end = q + whole;
    p->shift = shift;
    if (verdict != TRC_FRAME_OK) return At::Other;
    f.body = reinterpret_cast<const char *>(b + TRC_BRACKET_SIZE);
    f.start = static_cast<long>(q);
    f.end = static_cast<long>(p->end);
    tracing_record tr{};
    if (decode_frame(f, &tr, false) != Decoded::Record || tr.header.tx_index != 0) return At::Other;
    p->commit = tr.transaction.commit_dsn;
    return At::Record;
}

// The first tx_index 0 record that starts at or after `from` and before
// `limit`.  `from` is a frame boundary with `shift` in force, or
// (synchronise) any byte.
bool first_record(zel_format::FileWindow &w, uint64_t from, uint32_t shift, bool synchronise, uint64_t limit,
                  uint64_t size, Probe *p) {
    zel_format::Sync at{from, shift};
    if (synchronise && !zel_format::find_sync(w, from, size, shift, &at)) return false;
    while (at.at < limit) {
        switch (frame_at(w, at.at, at.shift, size, p)) {
        case At::Record: return true;
        case At::Other: at.at = p->end; break;
        case At::Bad:
            if (!zel_format::find_sync(w, at.at + 1, size, at.shift, &at)) return false;
            break;
        }
    }
    return false;
}

} // namespace

// What the reader keeps between bisections: the window's buffer and the
// probes of the last file bisected.  A probe's answer (the first tx_index 0
// record at or after an offset, under a shift) holds as long as the file is
// the same one and only grows: a trace file is appended to, never rewritten
// before its end, so a whole good frame once found stays where it is.  A
// file that shrank, or another file, drops them.
struct Probes {
    struct Memo {
        uint64_t from = 0;
        uint64_t limit = 0; // none: no record in [from, limit) ...
        uint64_t size = 0;  // ... while the file had this size
        uint32_t shift = 0;
        enum : uint8_t { Empty, Found, None } state = Empty;
        Probe p;
    };
    static constexpr size_t kMemos = 256;
    uint8_t buf[zel_format::kWindowMax];
    zel_format::FileWindow window{buf};
    int seq = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    Memo memo[kMemos];

    // The file fd (file seq of the trace) about to be bisected.
    void begin(int fd, int file_seq, const struct stat &st) {
        window.attach(fd);
        const uint64_t now = static_cast<uint64_t>(st.st_size);
        if (file_seq != seq || st.st_dev != dev || st.st_ino != ino || now < size) {
            for (Memo &m : memo) m.state = Memo::Empty;
            seq = file_seq;
            dev = st.st_dev;
            ino = st.st_ino;
        }
        size = now;
    }
    Memo &slot(uint64_t from, uint32_t shift) {
        const uint64_t h = (from ^ (from >> 17) ^ shift) * 0x9E3779B97F4A7C15u;
        return memo[h >> 56];
    }
    // first_record (with synchronisation, or from a frame boundary), answered
    // from what earlier probes found where they can be.
    bool first_record_from(uint64_t from, uint32_t shift, uint64_t limit, uint64_t file_size, Probe *p,
                           bool synchronise = true) {
        Memo &m = slot(from, shift ^ (synchronise ? 0u : 0x80000000u));
        if (m.state != Memo::Empty && m.from == from && m.shift == shift) {
            if (m.state == Memo::Found) {
                if (m.p.start >= limit) return false;
                *p = m.p;
                return true;
            }
            // A frame cut by the end of the file then may be whole now.
            if (limit <= m.limit && file_size == m.size) return false;
        }
        const bool found = first_record(window, from, shift, synchronise, limit, file_size, p);
        m.from = from;
        m.shift = shift;
        m.state = found ? Memo::Found : Memo::None;
        if (found) m.p = *p;
        m.limit = limit;
        m.size = file_size;
        return found;
    }
};

void release_probes(Loader *L) {
    delete L->probes;
    L->probes = nullptr;
}

namespace {

// The commit change numbers seen so far, in file order: the last one not
// above the target, and the first one above it.
struct Seen {
    bool have_low = false, have_high = false;
    ACDSN low{}, high{};
    bool in_order(const ACDSN &c) const {
        return (!have_low || dsncmp(&low, &c) <= 0) && (!have_high || dsncmp(&c, &high) <= 0);
    }
};

enum class Found { At, NotInFile, Unordered };

// A change number as one number (its words in order of significance).
long double as_number(const ACDSN &d) {
    return (static_cast<long double>(d.high) * 4294967296.0L + d.wrap) * 4294967296.0L + d.base;
}

// Where in [lo, ans) the first record above dsn should start when the
// change numbers rise evenly from `low` (the record that ends at lo) to
// `high` (the record at ans): a little before that point, so that the probe
// meets the last record not above dsn as well.
uint64_t interpolated(uint64_t lo, uint64_t ans, const ACDSN &low, const ACDSN &high, const ACDSN &dsn) {
    const long double l = as_number(low), h = as_number(high), d = as_number(dsn);
    if (!(h > l) || ans <= lo) return lo + (ans - lo) / 2;
    const long double per = static_cast<long double>(ans - lo) / (h - l); // bytes per change number
    long double at = static_cast<long double>(lo) + (d + 1 - l) * per - 2 * per - 64;
    if (at < static_cast<long double>(lo)) at = static_cast<long double>(lo);
    if (at > static_cast<long double>(ans)) at = static_cast<long double>(ans);
    return static_cast<uint64_t>(at);
}

// Bisects the open file.  At: *pos is the place.  NotInFile: no record of
// the file qualifies before *pos, a frame boundary from which reading on
// finds the place (the file's last frames, then the next files).  *shift:
// the tba shift in force at *pos.
Found bisect_file(Loader *L, const ACDSN &dsn, Seen *seen, uint64_t *pos, uint32_t *shift) {
    const int fd = fileno(L->pub.fp);
    struct stat st;
    if (fstat(fd, &st) != 0) { // no size to bisect: read the file in order
        *pos = TRC_FIRST_FRAME_OFFSET;
        *shift = 0;
        return Found::NotInFile;
    }
    Probes &probes = *L->probes;
    probes.begin(fd, L->pub.ts.seqno, st);
    zel_format::FileWindow &w = probes.window;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t lo = TRC_FIRST_FRAME_OFFSET, hi = size, ans = size;
    uint32_t lo_shift = 0, ans_shift = 0; // the file's shift at lo and at ans
    seen->have_high = false;
    Probe p;
    // The file's first record, when it is near the start: the place when it
    // qualifies (whatever the order after it), else the first bound.
    if (probes.first_record_from(lo, 0, std::min(size, lo + kLinearSpan), size, &p, false)) {
        if (!seen->in_order(p.commit)) return Found::Unordered;
        if (dsncmp(&dsn, &p.commit) < 0) {
            *pos = p.start;
            *shift = p.shift;
            return Found::At;
        }
        lo = p.end;
        lo_shift = p.shift;
        seen->low = p.commit;
        seen->have_low = true;
    }
    // The probes: the first one at the file's last window (the records of a
    // trace being followed are looked for near its end, and it bounds the
    // file's change numbers), then, while the change numbers of both ends
    // are known, where they put the place (interpolation), and by halves
    // after a step that did not halve the span.
    int missed = 0; // steps in a row that did not halve the span
    bool first = true;
    while (lo < hi && hi - lo > kLinearSpan) {
        const uint64_t span = hi - lo;
        uint64_t mid = lo + span / 2;
        if (first && span > 4 * zel_format::kWindowFirst) {
            mid = hi - zel_format::kWindowFirst;
        } else if (missed < 2 && seen->have_low && seen->have_high) {
            mid = interpolated(lo, ans, seen->low, seen->high, dsn);
            mid = std::clamp<uint64_t>(mid, lo, hi - 1);
        }
        first = false;
        if (!probes.first_record_from(mid, lo_shift, hi, size, &p)) {
            hi = mid;
        } else {
            if (!seen->in_order(p.commit)) return Found::Unordered;
            if (dsncmp(&dsn, &p.commit) < 0) {
                ans = p.start;
                ans_shift = p.shift;
                seen->high = p.commit;
                seen->have_high = true;
                hi = mid;
            } else {
                lo = p.end;
                lo_shift = p.shift;
                seen->low = p.commit;
                seen->have_low = true;
            }
        }
        missed = lo >= hi || hi - lo <= span / 2 ? 0 : missed + 1;
    }
    uint64_t q = lo;
    uint32_t q_shift = lo_shift;
    while (q < hi && first_record(w, q, q_shift, false, hi, size, &p)) {
        if (!seen->in_order(p.commit)) return Found::Unordered;
        if (dsncmp(&dsn, &p.commit) < 0) {
            *pos = p.start;
            *shift = p.shift;
            return Found::At;
        }
        seen->low = p.commit;
        seen->have_low = true;
        q = p.end;
        q_shift = p.shift;
    }
    if (seen->have_high) {
        *pos = ans;
        *shift = ans_shift;
        return Found::At;
    }
    *pos = std::max<uint64_t>(q, TRC_FIRST_FRAME_OFFSET);
    *shift = q_shift;
    return Found::NotInFile;
}

// Reads on from a frame boundary as seek_scn does, over the open file's
// last frames and into the next file.  Placed: the stream stands where
// seek_scn stops (before the record, or where reading stopped).  NextFile:
// the next file is open, its first frame unread.
enum class Tail { Placed, NextFile, Unordered };

Tail read_on(Loader *L, const ACDSN &dsn, Seen *seen, uint64_t from) {
    actloader_t *tl = &L->pub;
    seek_stream(L, static_cast<long>(from), SEEK_SET);
    const int seq = tl->ts.seqno;
    for (;;) {
        Frame f;
        const FrameStatus st = read_next_frame(L, &f);
        if (st == FrameStatus::Damaged) continue;
        if (st != FrameStatus::Frame) return Tail::Placed;
        if (tl->ts.seqno != seq) {
            unread_frame(tl, f);
            return Tail::NextFile;
        }
        if (f.opener.index < 1) continue;
        tracing_record tr{};
        if (decode_frame(f, &tr, false) != Decoded::Record) {
            if (!report_rejected(L, f)) return Tail::Placed;
            continue;
        }
        if (tr.header.tx_index != 0) continue;
        if (!seen->in_order(tr.transaction.commit_dsn)) return Tail::Unordered;
        if (dsncmp(&dsn, &tr.transaction.commit_dsn) < 0) {
            unread_frame(tl, f);
            return Tail::Placed;
        }
        seen->low = tr.transaction.commit_dsn;
        seen->have_low = true;
    }
}

} // namespace

long bisect_dsn(actloader_t *tl, const ACDSN *dsn) {
    Loader *L = loader_of(tl);
    if (!body_buffer_ready(L)) return -1;
    if (L->probes == nullptr) L->probes = new (std::nothrow) Probes;
    if (L->probes == nullptr) return -1;
    const int first_seq = tl->ts.seqno;
    Seen seen;
    for (;;) {
        uint64_t pos = 0;
        uint32_t shift = 0;
        const Found found = bisect_file(L, *dsn, &seen, &pos, &shift);
        if (found == Found::Unordered) break;
        L->shift = shift;
        if (found == Found::At) {
            seek_stream(L, static_cast<long>(pos), SEEK_SET);
            return stream_pos(L);
        }
        const Tail tail = read_on(L, *dsn, &seen, pos);
        if (tail == Tail::Placed) return stream_pos(L);
        if (tail == Tail::Unordered) break;
    }
    // Unordered: back to the first frame of the file the call began in,
    // where seek_scn starts.
    if (tl->ts.seqno != first_seq) {
        const int was = tl->ts.seqno;
        tl->ts.seqno = first_seq;
        if (!reader_open_file(tl)) tl->ts.seqno = was;
    }
    seek_stream(L, TRC_FIRST_FRAME_OFFSET, SEEK_SET);
    return TRC_SEEK_UNORDERED;
}

} // namespace zel_reader

extern "C" long actloader_bisect_dsn(actloader_t *tl, const ACDSN *dsn) {
    if (tl == nullptr || tl->fp == nullptr || dsn == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    return zel_reader::bisect_dsn(tl, dsn);
}

extern "C" long actloader_bisect_scn(actloader_t *tl, const ACDSN *dsn) {
    return actloader_bisect_dsn(tl, dsn);
}
