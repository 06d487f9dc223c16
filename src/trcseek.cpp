// Positioning: by byte offset, by frame number, by change number within the
// open file and onwards, and the backward search for the file that holds a
// change number.  Each holds the instance lock for its whole operation, so
// no other thread's read can run between its seeks and switches.
//
// Memory stays flat: frames are skipped and records decoded in the
// instance's one unpacker buffer, whatever the length of the trace.
#include "tloader.h"
#include "tracing.h"
#include "zelinternal.h"

namespace zel_loader {

namespace {

long skip_tracing_file_header(actloader_t *tl) {
    fseek(tl->fp, TRC_FIRST_FRAME_OFFSET, SEEK_SET);
    return ftell(tl->fp);
}

// Does the open file hold dsn: begin <= dsn < end, by a header that holds.
bool _trc_check_dsn(actloader_t *tl, const ACDSN *dsn) {
    tracing_file_header h;
    if (!read_valid_header(tl->fp, &h)) return false;
    if (dsncmp(&h.extract.begin_commit_dsn, dsn) > 0) return false;
    return dsncmp(&h.extract.end_commit_dsn, dsn) > 0;
}

// One file back; false (nothing changed) at file 1 or when it cannot open.
bool _trc_prev_open(actloader_t *tl) {
    if (tl->ts.seqno - 1 < 1) return false;
    tl->ts.seqno -= 1;
    if (_trc_sequence_open(tl)) return true;
    tl->ts.seqno += 1;
    return false;
}

} // namespace

long seek_tracing_file_position(actloader_t *tl, long _position) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    if (_position >= 0) fseek(tl->fp, _position, SEEK_SET);
    return ftell(tl->fp);
}

long seek_tracing_file_record_number(actloader_t *tl, long _rec_num) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    skip_tracing_file_header(tl);
    if (_tfeof(tl->fp)) (void)_trc_next_open(tl); // a file without frames
    // Counted as the frame reader meets them; bodies are not decoded.
    for (long n = 1; n < _rec_num; ++n) {
        Frame f;
        if (get_tracing_file_record(L, &f) != FrameStatus::Frame || f.opener.index < 1) break;
    }
    return ftell(tl->fp);
}

long seek_tracing_record_scn(actloader_t *tl, ACDSN *_dsn) {
    if (tl == nullptr || tl->fp == nullptr || _dsn == nullptr) return -1;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    skip_tracing_file_header(tl);
    for (;;) {
        Frame f;
        const FrameStatus st = get_tracing_file_record(L, &f);
        if (st == FrameStatus::Damaged) continue;
        if (st != FrameStatus::Frame) break;
        if (f.opener.index < 1) continue;
        tracing_record tr{};
        const Decoded d = decode_frame(L, f, &tr, false);
        if (d == Decoded::Rejected) continue;
        if (d == Decoded::NoMemory) {
            unread_frame(tl, f);
            break;
        }
        // The first transaction committed after _dsn: stand before it.
        if (tr.header.tx_index == 0 && dsncmp(_dsn, &tr.transaction.commit_dsn) < 0) {
            unread_frame(tl, f);
            break;
        }
    }
    return ftell(tl->fp);
}

long set_tracing_file_scn(actloader_t *tl, ACDSN *_dsn) {
    if (tl == nullptr || tl->fp == nullptr || _dsn == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    const int newest = get_last_tracing_seq(tl->tracedir, tl->alias);
    if (tl->ts.seqno != newest) {
        const int was = tl->ts.seqno;
        tl->ts.seqno = newest;
        if (!_trc_sequence_open(tl)) {
            tl->ts.seqno = was;
            return tl->ts.seqno;
        }
    }
    while (!_trc_check_dsn(tl, _dsn) && _trc_prev_open(tl)) {
    }
    return tl->ts.seqno;
}

} // namespace zel_loader
