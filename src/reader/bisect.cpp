// Positioning by change number in logarithmic time: the place seek_scn
// finds (before the first record with tx_index 0 whose commit change number
// is greater than the one asked for), found by bisecting each file instead
// of reading it.
//
// A probe at any byte finds the next frame by synchronisation (the opener's
// own offset in tba, format/codec.h) and reads frames from there by pread, so
// the stream stays where it is until the place is known.  The bisection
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

#include "reader/reader.h"
#include "format/codec.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_reader {

namespace {

// Below this many bytes between lo and hi the frames are read in order.
constexpr uint64_t kLinearSpan = 4096;

bool read_at(int fd, void *dst, size_t n, uint64_t off) {
    auto *p = static_cast<char *>(dst);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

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

At frame_at(Loader *L, int fd, uint64_t q, uint32_t shift, uint64_t size, Probe *p) {
    Frame f;
    if (q + TRC_FRAME_OVERHEAD > size || !read_at(fd, &f.opener, sizeof f.opener, q)) return At::Bad;
    if (zel_format::opener_verdict(f.opener, q - shift) != TRC_FRAME_OK) return At::Bad;
    const size_t length = f.opener.length;
    if (q + TRC_FRAME_OVERHEAD + length > size || !read_at(fd, L->body, length + sizeof f.closer, q + TRC_BRACKET_SIZE))
        return At::Bad;
    memcpy(&f.closer, L->body + length, sizeof f.closer);
    int verdict = zel_format::bracket_verdict(f.opener, f.closer, q - shift);
    if (verdict == TRC_FRAME_OK) verdict = zel_format::checksum_verdict(f.opener, f.closer, L->body);
    if (!zel_format::extent_known(verdict)) return At::Bad;
    p->start = q;
    p->end = q + TRC_FRAME_OVERHEAD + length;
    p->shift = shift;
    if (verdict != TRC_FRAME_OK) return At::Other;
    f.body = L->body;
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
bool first_record(Loader *L, int fd, uint64_t from, uint32_t shift, bool synchronise, uint64_t limit,
                  uint64_t size, Probe *p) {
    zel_format::Sync at{from, shift};
    if (synchronise && !zel_format::find_sync(fd, from, size, shift, &at)) return false;
    while (at.at < limit) {
        switch (frame_at(L, fd, at.at, at.shift, size, p)) {
        case At::Record: return true;
        case At::Other: at.at = p->end; break;
        case At::Bad:
            if (!zel_format::find_sync(fd, at.at + 1, size, at.shift, &at)) return false;
            break;
        }
    }
    return false;
}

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
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t lo = TRC_FIRST_FRAME_OFFSET, hi = size, ans = size;
    uint32_t lo_shift = 0, ans_shift = 0; // the file's shift at lo and at ans
    seen->have_high = false;
    Probe p;
    // The file's first record, when it is near the start: the place when it
    // qualifies (whatever the order after it), else the first bound.
    if (first_record(L, fd, lo, 0, false, std::min(size, lo + kLinearSpan), size, &p)) {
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
    while (lo < hi && hi - lo > kLinearSpan) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (!first_record(L, fd, mid, lo_shift, true, hi, size, &p)) {
            hi = mid;
            continue;
        }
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
    uint64_t q = lo;
    uint32_t q_shift = lo_shift;
    while (q < hi && first_record(L, fd, q, q_shift, false, hi, size, &p)) {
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
