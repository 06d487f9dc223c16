// Appending one record: encoding into the instance's frame buffer, the
// header of a fresh file, rotation by time, size and the 32-bit offset
// limit, and the frame write.
//
// Result contract: true only when the frame went into the stream whole (and
// with TRC_OPT_FLUSH through to the file).  On false nothing of this record
// is in the file, and ts.tba and index describe the file as it is.
#include <cstring>
#include <ctime>

#include "trcencode.h"
#include "tracer_impl.h"
#include "trccodec.h"

namespace {

constexpr char kNoBracket[TRC_BRACKET_SIZE] = {};

// Largest end offset a file may reach: ts.tba and the openers' tba are
// 32-bit.
constexpr uint64_t kMaxFileEnd = UINT32_MAX;

// Copies n <= 16 bytes with a few fixed-size moves, overlapping where n
// is no power of two.
inline void copy_small(char *dst, const char *src, size_t n) {
    if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// A write that must grow the buffer; out of line, so that the common step
// below needs no saved registers.
[[gnu::noinline]] int frame_grow_write(void *data, const char *buf, size_t len) {
    return msgpack_sbuffer_write(data, buf, len);
}

// The packer's write step into the frame buffer (an msgpack_sbuffer): what
// msgpack_sbuffer_write does, with the one-byte pieces and short texts
// that make up most of a record (about 180 calls for 8 columns) copied
// inline rather than through a memcpy call each.
int frame_write(void *data, const char *buf, size_t len) {
    auto *sb = static_cast<msgpack_sbuffer *>(data);
    const size_t at = sb->size;
    if (sb->alloc - at < len) return frame_grow_write(data, buf, len);
    char *dst = sb->data + at;
    sb->size = at + len;
    if (len == 1) // a fixint, fixarray or other one-byte value
        *dst = *buf;
    else if (len <= 16)
        copy_small(dst, buf, len);
    else
        memcpy(dst, buf, len);
    return 0;
}

// Builds opener placeholder, body and closer placeholder into the frame
// buffer; false when the buffer cannot grow or the body cannot be framed.
bool build_frame(tracer_impl *t, const tracing_record *rec) {
    msgpack_sbuffer_clear(&t->frame);
    msgpack_packer_init(&t->pk, &t->frame, frame_write); // the same buffer, the quicker step
    int r = msgpack_sbuffer_write(&t->frame, kNoBracket, sizeof kNoBracket);
    r |= trc_encode_record(&t->pk, rec);
    const size_t body = t->frame.size - sizeof kNoBracket;
    r |= msgpack_sbuffer_write(&t->frame, kNoBracket, sizeof kNoBracket);
    return r == 0 && body <= TRC_BODY_MAX;
}

} // namespace

// Rotation: closes the current file at this record's change number and time
// stamp and starts the next file with them as its begin values.  When the
// closed header cannot be saved or the next file cannot be opened, the
// current file stays open and current: its image gets its end values unset
// again and goes back into the file, over whatever part of the closed header
// reached it.  True when the record can be written: into the next file, or,
// after a failed switch, into the current file once its current header is
// back.  False when neither holds (ts.tba is then 0 if the new file has no
// header yet, so the next append writes it first).
static bool _trc_next_open(actracer_t *trc, ACDSN *commit_dsn, char *timestamp) {
    tracing_file_header &h = trc->header;
    tracing_extract &x = h.extract;
    const ACDSN old_end = x.end_commit_dsn;
    char old_end_ts[sizeof x.end_timestamp];
    memcpy(old_end_ts, x.end_timestamp, sizeof old_end_ts);

    zel_codec::close_header(&h, *commit_dsn, timestamp);
    // The closed header reaches the file before the next file exists, so a
    // crash in between leaves a state that actracer can resume.
    if (!save_header(trc, &h)) {
        x.end_commit_dsn = old_end;
        memcpy(x.end_timestamp, old_end_ts, sizeof old_end_ts);
        return save_header(trc, &h);
    }

    ++trc->ts.seqno;
    if (!_trc_real_open(trc)) {
        --trc->ts.seqno;
        x.end_commit_dsn = old_end;
        memcpy(x.end_timestamp, old_end_ts, sizeof old_end_ts);
        return save_header(trc, &h);
    }

    zel_codec::successor_header(&h, trc->filepath, *commit_dsn, timestamp);
    // Until the new header is in the file, the next append writes it first.
    trc->ts.tba = 0;
    if (!save_header(trc, &h)) return false;
    trc->ts.tba = static_cast<uint32_t>(trc_impl(trc)->end);
    return true;
}

bool append_record(actracer_t *trc, tracing_record *_rec) {
    if (trc == nullptr || _rec == nullptr) return false;
    tracer_impl *t = trc_impl(trc);
    // The whole append, from encoding to bookkeeping, is one locked section.
    zel_internal::InstanceLock lock(trc->mutex);

    if (trc->fp == nullptr) return false;
    if (!trc_record_encodable(_rec) || !build_frame(t, _rec)) return false;
    const uint64_t frame_size = t->frame.size;
    const uint64_t body = frame_size - TRC_FRAME_OVERHEAD;

    if (trc->ts.tba == 0) {
        if (!save_header(trc, &trc->header)) return false;
        trc->ts.tba = static_cast<uint32_t>(t->end);
    }

    bool rotate = false;
    if (trc->nextrotate > 0 && time(nullptr) >= static_cast<time_t>(trc->nextrotate))
        rotate = true;
    else if (trc->rotateoffset > 0 && trc->rotateoffset < t->end + body)
        rotate = true;
    else if (t->end + frame_size > kMaxFileEnd)
        rotate = true;
    if (rotate &&
        !_trc_next_open(trc, &_rec->transaction.commit_dsn, _rec->header.timestamp))
        return false;
    // After a failed switch the frame goes into the current file, but never
    // past the offsets that 32 bits can hold.
    if (t->end + frame_size > kMaxFileEnd) return false;

    return _trc_append_file_record(t);
}
