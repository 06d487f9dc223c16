// The record decoder: a frame's body back into a tracing_record (the rules
// are the format's, format/codec.h), and the get_next_record slots built on it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "reader/reader.h"
#include "format/codec.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_reader {

Decoded decode_frame(const Frame &f, tracing_record *tr, bool columns) {
    return zel_format::decode_record(reinterpret_cast<const uint8_t *>(f.body), f.opener.length, tr, columns);
}

bool report_rejected(Loader *L, const Frame &f) {
    if (L->reporter == nullptr) return true;
    bool passed = false;
    try {
        const std::string why = std::string(tracing_verdict_text(TRC_FRAME_BAD_BODY)) + ": " +
                                zel_format::body_problem(reinterpret_cast<const uint8_t *>(f.body),
                                                        f.opener.length, false);
        passed = report_damage(L, f.start, f.end - f.start, TRC_FRAME_BAD_BODY, why.c_str());
    } catch (const std::bad_alloc &) {
        // No text, no report: the frame stays where it is, to be reported
        // by a later read, as when the reporter stops before it.
        errno = ENOMEM;
    }
    if (passed) return true;
    unread_frame(&L->pub, f);
    return false;
}

namespace {

inline int read_status_of(FrameStatus st) {
    return st == FrameStatus::Stopped ? TRC_READ_DAMAGE : static_cast<int>(st);
}

// The next frame that may hold a record, into *f, the read status set;
// false when there is none now (not yet, the end, a gap, damage), also for a
// frame of index 0, which no writer makes: it is consumed and read as damage.
inline bool next_record_frame(Loader *L, Frame *f) {
    const FrameStatus st = read_next_frame(L, f);
    L->read_status = read_status_of(st);
    if (st != FrameStatus::Frame) return false;
    if (f->opener.index < 1) {
        L->read_status = TRC_READ_DAMAGE;
        return false;
    }
    return true;
}

} // namespace

long get_next_record_with_buffer(actloader_t *tl, tracing_record *_tr,
                                 tracing_record_buffer *_buffer) {
    if (tl == nullptr || _tr == nullptr) return 0;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    Frame f;
    if (!next_record_frame(L, &f)) return 0;
    char *copy = nullptr;
    if (_buffer != nullptr) {
        copy = static_cast<char *>(malloc(f.opener.length));
        if (copy == nullptr) {
            unread_frame(tl, f);
            L->read_status = TRC_READ_NOT_YET;
            return 0;
        }
        memcpy(copy, f.body, f.opener.length);
    }
    // decode_frame writes the caller's record only when it yields one.
    switch (decode_frame(f, _tr, true)) {
    case Decoded::Record: break;
    case Decoded::Rejected:
        free(copy);
        (void)report_rejected(L, f);
        L->read_status = TRC_READ_DAMAGE;
        return 0;
    case Decoded::NoMemory:
        free(copy);
        unread_frame(tl, f);
        L->read_status = TRC_READ_NOT_YET;
        return 0;
    }
    if (_buffer != nullptr) {
        _buffer->opener = f.opener;
        _buffer->data = copy;
        _buffer->closer = f.closer;
    }
    remember_frame(L, f, *_tr);
    return f.end;
}

long get_next_record(actloader_t *tl, tracing_record *_tr) {
    return get_next_record_with_buffer(tl, _tr, nullptr);
}

namespace {

// Room for `count` column views in the caller's array, grown only past the
// largest record read so far.
bool column_room(tracing_record_view *v, int count) {
    if (count <= v->cap && v->cols != nullptr) return true;
    const int want = std::max(count, 1);
    void *grown = realloc(v->cols, static_cast<size_t>(want) * sizeof(tracing_column_view));
    if (grown == nullptr) return false;
    v->cols = static_cast<tracing_column_view *>(grown);
    v->cap = want;
    return true;
}

} // namespace

long read_view(actloader_t *tl, tracing_record_view *v) {
    Loader *L = loader_of(tl);
    Frame f;
    if (!next_record_frame(L, &f)) return 0;
    const auto *body = reinterpret_cast<const uint8_t *>(f.body);
    switch (zel_format::decode_view_record(body, f.opener.length, v, column_room)) {
    case Decoded::Record: break;
    case Decoded::Rejected:
        (void)report_rejected(L, f);
        L->read_status = TRC_READ_DAMAGE;
        return 0;
    case Decoded::NoMemory:
        unread_frame(tl, f);
        L->read_status = TRC_READ_NOT_YET;
        return 0;
    }
    v->opener = f.opener;
    v->closer = f.closer;
    v->body = f.body;
    v->start = f.start;
    // The loader's position, as get_next_record keeps it.
    L->last.seqno = tl->ts.seqno;
    L->last.index = f.opener.index;
    L->last.offset = f.start;
    L->last.commit_dsn = v->commit_dsn;
    L->last.tx_index = v->tx_index;
    L->last_end = f.end;
    return f.end;
}

} // namespace zel_reader

using namespace zel_reader;

extern "C" {

bool actloader_set_reporter(actloader_t *tl, tracing_damage_reporter fn, void *ctx) {
    if (tl == nullptr) return false;
    zel_internal::InstanceLock lock(tl->mutex);
    Loader *L = loader_of(tl);
    L->reporter = fn;
    L->reporter_ctx = fn != nullptr ? ctx : nullptr;
    return true;
}

int tracing_decode_view(const void *body, size_t length, tracing_record_view *v) {
    if (body == nullptr || v == nullptr) return -1;
    switch (zel_format::decode_view_record(static_cast<const uint8_t *>(body), length, v, column_room)) {
    case Decoded::Record: return TRC_FRAME_OK;
    case Decoded::Rejected: return TRC_FRAME_BAD_BODY;
    case Decoded::NoMemory: break;
    }
    return TRC_DECODE_NOMEM;
}

long actloader_read_view(actloader_t *tl, tracing_record_view *v) {
    if (tl == nullptr || v == nullptr) return 0;
    zel_internal::InstanceLock lock(tl->mutex);
    return read_view(tl, v);
}

int actloader_read_status(const actloader_t *tl) {
    if (tl == nullptr) return TRC_READ_NONE;
    return loader_of(const_cast<actloader_t *>(tl))->read_status;
}

} // extern "C"
