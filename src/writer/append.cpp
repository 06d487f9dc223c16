// Appending one record: encoding into the instance's frame buffer, the
// header of a fresh file, rotation by time, size and the 32-bit offset
// limit, and the frame write.
//
// Result contract: true only when the frame went into the stream whole (and
// with TRC_OPT_FLUSH through to the file).  On false nothing of this record
// is in the file, and ts.tba and index describe the file as it is.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "format/body_encode.h"
#include "writer/writer.h"
#include "format/codec.h"

namespace zel_writer {

namespace {

// Largest end offset a file may reach: ts.tba and the openers' tba are
// 32-bit.
constexpr uint64_t kMaxFileEnd = UINT32_MAX;

// Frames whose column values add up to this many bytes are at least as
// large as the stream's buffer and reach the file at once anyway: they go
// in one write of their own, their long values straight from the caller's
// record (one copy less), where the stream would split them in two.
constexpr size_t kDirectValues = 4096;
constexpr size_t kDirectValueMin = 256;

// Makes the frame buffer hold at least `need` bytes; false when it cannot
// grow (it keeps what it had).
[[gnu::noinline]] bool grow_frame(Tracer *t, size_t need) {
    char *p = static_cast<char *>(realloc(t->frame, need));
    if (p == nullptr) return false;
    t->frame = p;
    t->frame_cap = need;
    return true;
}

// Builds opener placeholder, body and closer placeholder in the frame
// buffer; false when the buffer cannot grow or the body cannot be framed.
// `values`: the sum of the record's column lengths.
bool build_frame(Tracer *t, const tracing_record *rec, size_t values) {
    const int cols = rec->header.col_count;
    if (zel_format::body_least(cols, values) > TRC_BODY_MAX) return false;
    const size_t need = TRC_FRAME_OVERHEAD + zel_format::body_bound(cols, values);
    if (need > t->frame_cap && !grow_frame(t, need)) return false;

    zel_format::value_refs *refs = nullptr;
    t->values.n = 0;
    t->frame_direct = values >= kDirectValues;
    if (t->frame_direct) {
        refs = &t->values;
        refs->min_len = kDirectValueMin;
    }
    char *body = t->frame + TRC_BRACKET_SIZE;
    char *end = zel_format::encode_body(body, rec, refs);
    size_t length = static_cast<size_t>(end - body);
    for (int i = 0; i < t->values.n; ++i) length += t->values.ref[i].len;
    if (length > TRC_BODY_MAX) return false;
    t->frame_len = static_cast<size_t>(end - t->frame) + TRC_BRACKET_SIZE;
    t->frame_size = length + TRC_FRAME_OVERHEAD;
    return true;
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
static bool writer_rotate(actracer_t *trc, ACDSN *commit_dsn, char *timestamp) {
    tracing_file_header &h = trc->header;
    tracing_extract &x = h.extract;
    const ACDSN old_end = x.end_commit_dsn;
    char old_end_ts[sizeof x.end_timestamp];
    memcpy(old_end_ts, x.end_timestamp, sizeof old_end_ts);

    zel_format::close_header(&h, *commit_dsn, timestamp);
    // The closed header reaches the file before the next file exists, so a
    // crash in between leaves a state that actracer can resume.  Under
    // TRC_OPT_SYNC it is durable first as well: a next file that survives a
    // power loss always follows a closed one.
    if (!save_header(trc, &h) || (tracer_of(trc)->sync_each && !sync_durable(tracer_of(trc)))) {
        x.end_commit_dsn = old_end;
        memcpy(x.end_timestamp, old_end_ts, sizeof old_end_ts);
        return save_header(trc, &h);
    }

    ++trc->ts.seqno;
    if (!writer_open_file(trc)) {
        --trc->ts.seqno;
        x.end_commit_dsn = old_end;
        memcpy(x.end_timestamp, old_end_ts, sizeof old_end_ts);
        return save_header(trc, &h);
    }

    Tracer *t = tracer_of(trc);
    if (!t->sync_each && t->unsynced_from == 0) t->unsynced_from = trc->ts.seqno - 1;
    zel_format::successor_header(&h, trc->filepath, *commit_dsn, timestamp);
    // Until the new header is in the file, the next append writes it first.
    trc->ts.tba = 0;
    if (!save_header(trc, &h)) return false;
    trc->ts.tba = static_cast<uint32_t>(tracer_of(trc)->end);
    return true;
}

bool append_record(actracer_t *trc, tracing_record *_rec) {
    if (trc == nullptr || _rec == nullptr) return false;
    Tracer *t = tracer_of(trc);
    // The whole append, from encoding to bookkeeping, is one locked section.
    zel_internal::InstanceLock lock(trc->mutex);

    if (trc->fp == nullptr) return false;
    size_t values = 0;
    if (!zel_format::record_encodable(_rec, &values) || !build_frame(t, _rec, values)) return false;
    const uint64_t frame_size = t->frame_size;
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
    // Past TRC_SEQ_LAST a name would sort before the earlier ones and the
    // trace would start over: the record is refused, nothing is written.
    if (rotate && trc->ts.seqno >= TRC_SEQ_LAST) return false;
    if (rotate &&
        !writer_rotate(trc, &_rec->transaction.commit_dsn, _rec->header.timestamp))
        return false;
    // After a failed switch the frame goes into the current file, but never
    // past the offsets that 32 bits can hold.
    if (t->end + frame_size > kMaxFileEnd) return false;

    return write_frame(t);
}

} // namespace zel_writer
