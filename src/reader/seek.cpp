// Positioning: by byte offset, by frame number, by change number within the
// open file and onwards, and the backward search for the file that holds a
// change number.  Each holds the instance lock for its whole operation, so
// no other thread's read can run between its seeks and switches.
//
// Memory stays flat: frames are skipped and records decoded in the
// instance's one body buffer, whatever the length of the trace.
#include <sys/stat.h>

#include <ctime>

#include "reader/reader.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_reader {

namespace {

long skip_tracing_file_header(actloader_t *tl) {
    Loader *L = loader_of(tl);
    seek_stream(L, TRC_FIRST_FRAME_OFFSET, SEEK_SET);
    return stream_pos(L);
}

// Does a header hold dsn: begin <= dsn < end.
bool header_holds_dsn(const tracing_file_header &h, const ACDSN *dsn) {
    if (dsncmp(&h.extract.begin_commit_dsn, dsn) > 0) return false;
    return dsncmp(&h.extract.end_commit_dsn, dsn) > 0;
}

// Does the open file hold dsn, by a header that holds, read now.
bool open_file_may_hold_dsn(actloader_t *tl, const ACDSN *dsn) {
    tracing_file_header h;
    return read_valid_header(tl->fp, &h) && header_holds_dsn(h, dsn);
}

// The same, for a file the open step has just opened: by the header that
// step read.
bool opened_file_holds_dsn(actloader_t *tl, const ACDSN *dsn) {
    return loader_of(tl)->header_valid && header_holds_dsn(tl->header, dsn);
}

// One file back; false (nothing changed) at file 1 or when it cannot open.
bool reader_previous_file(actloader_t *tl) {
    if (tl->ts.seqno - 1 < 1) return false;
    tl->ts.seqno -= 1;
    if (reader_open_file(tl)) return true;
    tl->ts.seqno += 1;
    return false;
}

long long ns_of(const struct timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// A change to the directory's entries sets its modification time to the
// time of the change.  A scan made once the time seen before it was past by
// this margin (more than the clock's tick) is as good as a new one while
// that time stays the same: any later change sets a later time.
constexpr long long kDirMargin = 100LL * 1000 * 1000; // 100 ms

// The newest sequence number of the trace (get_last_tracing_seq), without
// a new scan when the directory has not changed since the scan kept.
int newest_seq(actloader_t *tl) {
    Loader *L = loader_of(tl);
    struct stat st;
    if (stat(tl->tracedir, &st) != 0) {
        L->dir_newest = 0;
        return get_last_tracing_seq(tl->tracedir, tl->alias);
    }
    if (L->dir_newest > 0 && ns_of(st.st_mtim) == ns_of(L->dir_mtime) &&
        ns_of(L->dir_mtime) + kDirMargin < ns_of(L->dir_scanned))
        return L->dir_newest;
    const int newest = get_last_tracing_seq(tl->tracedir, tl->alias);
    struct timespec now;
    // A modification time ahead of this clock (a skewed file server) keeps
    // nothing.
    if (newest > 0 && clock_gettime(CLOCK_REALTIME, &now) == 0 && ns_of(st.st_mtim) <= ns_of(now)) {
        L->dir_mtime = st.st_mtim;
        L->dir_scanned = now;
        L->dir_newest = newest;
    } else {
        L->dir_newest = 0;
    }
    return newest;
}

} // namespace

long reader_seek_position(actloader_t *tl, long _position) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    Loader *L = loader_of(tl);
    if (_position >= 0) seek_stream(L, _position, SEEK_SET);
    return stream_pos(L);
}

long reader_seek_record_number(actloader_t *tl, long _rec_num) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    skip_tracing_file_header(tl);
    if (at_end_of_stream(tl->fp)) (void)reader_next_file(tl); // a file without frames
    // Counted as the frame reader meets them; bodies are not decoded.
    for (long n = 1; n < _rec_num; ++n) {
        Frame f;
        if (read_next_frame(L, &f) != FrameStatus::Frame || f.opener.index < 1) break;
    }
    return stream_pos(L);
}

long reader_seek_dsn(actloader_t *tl, ACDSN *_dsn) {
    if (tl == nullptr || tl->fp == nullptr || _dsn == nullptr) return -1;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    skip_tracing_file_header(tl);
    for (;;) {
        Frame f;
        const FrameStatus st = read_next_frame(L, &f);
        if (st == FrameStatus::Damaged) continue;
        if (st != FrameStatus::Frame) break; // Stopped: before the damage
        if (f.opener.index < 1) continue;
        tracing_record tr{};
        // Without the columns a decode allocates nothing: a record or damage.
        if (decode_frame(f, &tr, false) != Decoded::Record) {
            if (!report_rejected(L, f)) break;
            continue;
        }
        // The first transaction committed after _dsn: stand before it.
        if (tr.header.tx_index == 0 && dsncmp(_dsn, &tr.transaction.commit_dsn) < 0) {
            unread_frame(tl, f);
            break;
        }
    }
    return stream_pos(L);
}

long reader_search_file(actloader_t *tl, ACDSN *_dsn) {
    if (tl == nullptr || tl->fp == nullptr || _dsn == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    const int newest = newest_seq(tl);
    // Each file's header is read once: the open step's own read for every
    // file it opens here, a fresh read for the one open before the call.
    bool opened = false;
    if (tl->ts.seqno != newest) {
        const int was = tl->ts.seqno;
        tl->ts.seqno = newest;
        if (!reader_open_file(tl)) {
            tl->ts.seqno = was;
            return tl->ts.seqno;
        }
        opened = true;
    }
    for (;;) {
        if (opened ? opened_file_holds_dsn(tl, _dsn) : open_file_may_hold_dsn(tl, _dsn)) break;
        if (!reader_previous_file(tl)) break;
        opened = true;
    }
    return tl->ts.seqno;
}

} // namespace zel_reader
