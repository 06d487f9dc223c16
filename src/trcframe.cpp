// The frame reader: the next opener, body and closer of the trace, and what
// happens at the end of a file (wait for the writer, or move to the next
// file once the open one is closed).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tloader.h"
#include "trccodec.h"
#include "tracing.h"

namespace zel_loader {

namespace {

// What the end of the open file means.
enum class AtEnd {
    Again,      // look again: frames may follow, or the next file is open
    NotYet,     // the writer holds the file and has added nothing
    EndOfTrace, // closed, and no next file yet
};

AtEnd at_end_of_file(actloader_t *tl) {
    if (tl->is_current) {
        // Followed file: its header says whether the writer still holds it.
        tracing_file_header h;
        if (!read_valid_header(tl->fp, &h)) return AtEnd::NotYet; // mid-rewrite
        if (dsncmp(&h.extract.end_commit_dsn, &FFPADDING) == 0)
            return _tfeof(tl->fp) ? AtEnd::NotYet : AtEnd::Again;
        // Closed since it was opened.  Everything the writer put in it
        // reached the file before the closed header did; read that first.
        tl->is_current = false;
        return AtEnd::Again;
    }
    switch (_trc_next_open(tl)) {
    case Switch::Opened: return AtEnd::Again;
    case Switch::NotReady: return AtEnd::NotYet;
    case Switch::Missing: break;
    }
    return AtEnd::EndOfTrace;
}

// A header read after the tail was found cut: has the writer closed the file?
bool followed_file_closed(actloader_t *tl) {
    tracing_file_header h;
    return read_valid_header(tl->fp, &h) && !header_is_current(&h, true);
}

} // namespace

bool _tfeof(FILE *fp) {
    clearerr_unlocked(fp); // end of file is sticky in the stream; the file may have grown
    const int c = getc_unlocked(fp);
    if (c != EOF) {
        ungetc(c, fp);
        return false;
    }
    return feof_unlocked(fp) != 0; // a failed read is no end: the next read tells
}

void unread_frame(actloader_t *tl, const Frame &f) {
    seek_stream(loader_of(tl), f.start, SEEK_SET);
}

bool report_damage(Loader *L, long offset, long length, int verdict, const char *reason) {
    if (L->reporter == nullptr) return true;
    actloader_t *tl = &L->pub;
    tracing_damage_report r;
    r.path = tl->filepath;
    r.seqno = tl->ts.seqno;
    r.offset = offset;
    r.length = length;
    r.verdict = verdict;
    r.reason = reason;
    return L->reporter(L->reporter_ctx, &r) == 0;
}

namespace {

long file_size(FILE *fp) {
    struct stat st;
    return fstat(fileno(fp), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

} // namespace

FrameStatus get_tracing_file_record(Loader *L, Frame *f) {
    actloader_t *tl = &L->pub;
    if (tl->fp == nullptr || !body_buffer_ready(L)) return FrameStatus::NotYet;
    for (;;) {
        FILE *fp = tl->fp;
        clearerr_unlocked(fp);
        const long start = stream_pos(L);
        if (start < 0) return FrameStatus::NotYet;

        // A read that stops short without reaching the end of the file
        // failed (an I/O error): nothing is decided on it, and the next call
        // reads the frame again from its first byte.
        const auto read_failed = [&](size_t got, size_t want) {
            if (got == want || feof_unlocked(fp)) return false;
            seek_stream(L, start, SEEK_SET);
            return true;
        };
        size_t got = fread_unlocked(&f->opener, 1, sizeof f->opener, fp);
        if (read_failed(got, sizeof f->opener)) return FrameStatus::NotYet;
        L->pos = start + static_cast<long>(got);
        if (got == 0) {
            switch (at_end_of_file(tl)) {
            case AtEnd::Again: continue;
            case AtEnd::NotYet: return FrameStatus::NotYet;
            case AtEnd::EndOfTrace: return FrameStatus::EndOfTrace;
            }
        }

        // What is wrong at `start`, when something is: cut (the file ends
        // inside the frame) or a verdict of its brackets.
        int verdict = TRC_FRAME_CUT;
        const bool opener_whole = got == sizeof f->opener;
        const tracing_record_bracket *closer_read = nullptr;
        if (opener_whole) {
            verdict = zel_codec::opener_verdict(f->opener, static_cast<uint64_t>(start) - L->shift);
            if (verdict == TRC_FRAME_OK) {
                // Body and closer in one read, into the body buffer.
                const size_t length = f->opener.length;
                const size_t want = length + sizeof f->closer;
                char *buf = L->body;
                got = fread_unlocked(buf, 1, want, fp);
                if (read_failed(got, want)) return FrameStatus::NotYet;
                L->pos += static_cast<long>(got);
                verdict = TRC_FRAME_CUT;
                if (got == want) {
                    memcpy(&f->closer, buf + length, sizeof f->closer);
                    closer_read = &f->closer;
                    f->body = buf;
                    f->start = start;
                    f->end = start + TRC_FRAME_OVERHEAD + static_cast<long>(length);
                    verdict = zel_codec::bracket_verdict(f->opener, f->closer, static_cast<uint64_t>(start) - L->shift);
                    if (verdict == TRC_FRAME_OK) {
                        tl->index = static_cast<uint32_t>(f->opener.index);
                        return FrameStatus::Frame;
                    }
                    if (verdict == TRC_FRAME_BAD_INDEX) {
                        // Whole and consistent, but no writer numbers a frame
                        // so: read like any frame, yields no record.
                        std::string why;
                        zel_codec::describe(verdict, &f->opener, &f->closer, static_cast<uint64_t>(start), &why);
                        if (!report_damage(L, start, f->end - start, verdict, why.c_str())) {
                            unread_frame(tl, *f);
                            return FrameStatus::Stopped;
                        }
                        tl->index = static_cast<uint32_t>(f->opener.index);
                        return FrameStatus::Frame;
                    }
                }
            }
        }

        // No good frame at `start`.  The next good frame, if the bytes there
        // hold one, ends the damaged span.
        const long size = file_size(fp);
        // A frame whose tba alone is wrong may sit where bytes were inserted
        // or removed before it: it is taken when the frame after it agrees.
        zel_codec::Sync next{};
        const uint64_t from = static_cast<uint64_t>(start) + (verdict == TRC_FRAME_BAD_TBA ? 0 : 1);
        const bool synced = size > start && zel_codec::find_sync(fileno(fp), from, static_cast<uint64_t>(size),
                                                                 L->shift, &next);
        if (synced && next.at == static_cast<uint64_t>(start)) {
            L->shift = next.shift;
            seek_stream(L, start, SEEK_SET);
            continue;
        }
        if (!synced && tl->is_current) {
            // The writer may be appending it (or holds the rest in its
            // buffer): keep the frame's first byte, unless the file was
            // closed meanwhile, in which case the frame is as whole now as
            // it will ever be.
            seek_stream(L, start, SEEK_SET);
            if (!followed_file_closed(tl)) return FrameStatus::NotYet;
            tl->is_current = false;
            continue;
        }
        const long span_end = synced ? static_cast<long>(next.at) : std::max(size, start);
        std::string why;
        if (verdict == TRC_FRAME_CUT)
            why = opener_whole ? "the file ends inside a frame" : "the file ends inside the opener of a frame";
        else
            zel_codec::describe(verdict, &f->opener, closer_read, static_cast<uint64_t>(start), &why);
        if (!report_damage(L, start, span_end - start, verdict, why.c_str())) {
            seek_stream(L, start, SEEK_SET);
            return FrameStatus::Stopped;
        }
        seek_stream(L, span_end, SEEK_SET);
        if (synced) L->shift = next.shift;
        return FrameStatus::Damaged;
    }
}

} // namespace zel_loader
