// Positioning: by byte offset, by frame number, by change number within the
// open file and onwards, and the backward search for the file that holds a
// change number.  Each holds the instance lock for its whole operation, so
// no other thread's read can run between its seeks and switches.
//
// Memory stays flat: frames are skipped and records decoded in the
// instance's one body buffer, whatever the length of the trace.
#include <sys/stat.h>
#include <unistd.h>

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
    // The walk back reads each header once: the open file's through its own
    // stream, every other through a descriptor of its own (open, pread,
    // close: no stream, no buffer).  It stops at the file that holds the
    // change number, at file 1, or before a file that cannot be opened;
    // only that file becomes the open file, standing at its first frame.
    // Each file the walk moves past gets the trace mode then, as a file the
    // open step leaves does (the open file at the switch to the one found).
    int seq = tl->ts.seqno;
    int fd = -1; // the probed file the walk stands on; -1: the open file
    mode_t mode = 0;
    tracing_file_header h;
    bool valid = false;
    bool holds = false;
    if (newest != seq) {
        fd = probe_header(tl, newest, &h, &valid, &mode);
        if (fd < 0) return tl->ts.seqno;
        seq = newest;
        holds = valid && header_holds_dsn(h, _dsn);
    } else {
        holds = open_file_may_hold_dsn(tl, _dsn);
    }
    while (!holds && seq > 1) {
        mode_t before_mode = 0;
        const int before = probe_header(tl, seq - 1, &h, &valid, &before_mode);
        if (before < 0) break;
        if (fd >= 0) leave_probed_file(fd, mode);
        fd = before;
        mode = before_mode;
        --seq;
        holds = valid && header_holds_dsn(h, _dsn);
    }
    if (fd >= 0) close(fd);
    if (seq != tl->ts.seqno) {
        const int was = tl->ts.seqno;
        tl->ts.seqno = seq;
        // Gone since its header was read (a purge): the open file stays.
        if (!reader_open_file(tl)) tl->ts.seqno = was;
    }
    return tl->ts.seqno;
}

} // namespace zel_reader
