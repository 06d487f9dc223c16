// The frame reader: the next opener, body and closer of the trace, and what
// happens at the end of a file (wait for the writer, or move to the next
// file once the open one is closed).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <string>

#include "reader/reader.h"
#include "format/codec.h"
#include "tracing.h"

namespace zel_reader {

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
        if (!zel_format::header_closed(h))
            return at_end_of_stream(tl->fp) ? AtEnd::NotYet : AtEnd::Again;
        // Closed since it was opened.  Everything the writer put in it
        // reached the file before the closed header did; read that first.
        tl->is_current = false;
        return AtEnd::Again;
    }
    switch (reader_next_file(tl)) {
    case Switch::Opened: return AtEnd::Again;
    case Switch::NotReady: return AtEnd::NotYet;
    case Switch::Missing: break;
    }
    return AtEnd::EndOfTrace;
}

// A header read after the tail was found cut: has the writer closed the file?
bool followed_file_closed(actloader_t *tl) {
    tracing_file_header h;
    return read_valid_header(tl->fp, &h) && zel_format::header_closed(h);
}

} // namespace

bool at_end_of_stream(FILE *fp) {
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

namespace {

// How often one call reads a frame again: one that the file has grown to
// hold since a read stopped short of it, or one whose bytes the stream gave
// out of step with the file (stream_bytes_are_file).
constexpr int kRereads = 3;

// What to do after the frame at `start` turned out not to be good.
enum class Bad {
    Again,  // read at the stream's position again (a shift found, a file closed)
    Result, // return *st
};

// Whether the bytes the stream gave from `start` up to its position (the
// opener as far as read into f.opener, then body and closer as far as read
// into the body buffer) are the file's bytes there now.
//
// They are not when the stream's idea of its descriptor's offset is wrong.
// The stream refills its buffer by read() at the descriptor's offset, which
// it caches, and that offset belongs to the open file description, which
// every process forked while the file is open shares.  A child that ends
// through exit() syncs its copy of the stream: it moves the shared offset
// back by the bytes that copy held unread, and the stream here then hands
// out earlier bytes of the file as the ones at its position.  A buffer that
// still holds bytes the writer has since cut off (its repair of a failed
// write) is out of step with the file the same way.
bool stream_bytes_are_file(Loader *L, long start, const Frame &f) {
    const int fd = fileno(L->pub.fp);
    const long given = L->pos - start;
    char file[512];
    const long in_opener = std::min<long>(given, static_cast<long>(sizeof f.opener));
    if (pread(fd, file, static_cast<size_t>(in_opener), start) != in_opener ||
        memcmp(file, &f.opener, static_cast<size_t>(in_opener)) != 0)
        return false;
    for (long done = in_opener; done < given;) {
        const long n = std::min<long>(given - done, static_cast<long>(sizeof file));
        if (pread(fd, file, static_cast<size_t>(n), start + done) != n ||
            memcmp(file, L->body + (done - in_opener), static_cast<size_t>(n)) != 0)
            return false;
        done += n;
    }
    return true;
}

// Puts the stream at `start` with nothing buffered, so that its next read
// fetches the file's bytes by an absolute seek of the descriptor: fflush of
// a read stream drops its buffer and the offset it cached, and a seek of a
// stream that caches no offset never keeps the buffer.  False when the
// seek fails.
bool reread_stream_at(Loader *L, long start) {
    (void)fflush_unlocked(L->pub.fp);
    return seek_stream(L, start, SEEK_SET) == 0;
}

// The frame at `start` is not good: `verdict` says why (TRC_FRAME_CUT when
// the file ends inside it; the opener's own verdict then if it has one), o
// and c are its brackets as far as they were read (c null when not read).
// Finds where the damaged span ends, reports it and moves past it, or keeps
// the place when it may still be "not yet".  Out of line: the common path of
// the frame reader does not carry it.
[[gnu::noinline]] Bad not_a_frame(Loader *L, long start, int verdict, bool opener_whole, const Frame &f,
                                  bool closer_read, int *rereads, FrameStatus *st) {
    actloader_t *tl = &L->pub;
    FILE *fp = tl->fp;
    // Nothing is judged on bytes the file does not hold: a stream out of
    // step with the file reads it again; when it keeps being so, the frame
    // keeps its place ("not yet").
    if (!stream_bytes_are_file(L, start, f)) {
        if ((*rereads)++ < kRereads && reread_stream_at(L, start)) return Bad::Again;
        seek_stream(L, start, SEEK_SET);
        *st = FrameStatus::NotYet;
        return Bad::Result;
    }
    const long size = file_size(fp);
    if (verdict == TRC_FRAME_CUT) {
        // The read stopped at the end of the file as it was then; a writer
        // may have completed the frame since (a write reaches the file page
        // by page).  When the file now holds it, it is read again.
        const long need = start + (opener_whole ? TRC_FRAME_OVERHEAD + static_cast<long>(f.opener.length)
                                                : TRC_BRACKET_SIZE);
        if (size >= need && (*rereads)++ < kRereads) {
            seek_stream(L, start, SEEK_SET);
            return Bad::Again;
        }
        if (opener_whole) {
            const int v = zel_format::opener_verdict(f.opener, static_cast<uint64_t>(start) - L->shift);
            if (v != TRC_FRAME_OK) verdict = v;
        }
    }
    if (verdict == TRC_FRAME_BAD_CHECKSUM) {
        // Good brackets around a body that is not the one they were sealed
        // with: damage the size of the frame; the next frame follows it.
        std::string why;
        zel_format::describe(verdict, &f.opener, &f.closer, static_cast<uint64_t>(start), &why, f.body);
        if (!report_damage(L, start, f.end - start, verdict, why.c_str())) {
            unread_frame(tl, f);
            *st = FrameStatus::Stopped;
            return Bad::Result;
        }
        seek_stream(L, f.end, SEEK_SET);
        *st = FrameStatus::Damaged;
        return Bad::Result;
    }
    if (verdict == TRC_FRAME_BAD_INDEX) {
        // Whole and consistent, but no writer numbers a frame so: read like
        // any frame, yields no record.
        std::string why;
        zel_format::describe(verdict, &f.opener, &f.closer, static_cast<uint64_t>(start), &why);
        if (!report_damage(L, start, f.end - start, verdict, why.c_str())) {
            unread_frame(tl, f);
            *st = FrameStatus::Stopped;
            return Bad::Result;
        }
        tl->index = static_cast<uint32_t>(f.opener.index);
        *st = FrameStatus::Frame;
        return Bad::Result;
    }

    // The next good frame, if the bytes there hold one, ends the damaged
    // span.  A frame whose tba alone is wrong may sit where bytes were
    // inserted or removed before it: it is taken when the frame after it
    // agrees.
    zel_format::Sync next{};
    const uint64_t from = static_cast<uint64_t>(start) + (verdict == TRC_FRAME_BAD_TBA ? 0 : 1);
    const bool synced =
        size > start && zel_format::find_sync(fileno(fp), from, static_cast<uint64_t>(size), L->shift, &next);
    if (synced && next.at == static_cast<uint64_t>(start)) {
        L->shift = next.shift;
        seek_stream(L, start, SEEK_SET);
        return Bad::Again;
    }
    if (!synced && tl->is_current) {
        // The writer may be appending it (or holds the rest in its buffer):
        // keep the frame's first byte, unless the file was closed meanwhile,
        // in which case the frame is as whole now as it will ever be.
        seek_stream(L, start, SEEK_SET);
        if (!followed_file_closed(tl)) {
            *st = FrameStatus::NotYet;
            return Bad::Result;
        }
        tl->is_current = false;
        return Bad::Again;
    }
    const long span_end = synced ? static_cast<long>(next.at) : std::max(size, start);
    std::string why;
    if (verdict == TRC_FRAME_CUT)
        why = opener_whole ? "the file ends inside a frame" : "the file ends inside the opener of a frame";
    else
        zel_format::describe(verdict, &f.opener, closer_read ? &f.closer : nullptr, static_cast<uint64_t>(start),
                            &why);
    if (!report_damage(L, start, span_end - start, verdict, why.c_str())) {
        seek_stream(L, start, SEEK_SET);
        *st = FrameStatus::Stopped;
        return Bad::Result;
    }
    seek_stream(L, span_end, SEEK_SET);
    if (synced) L->shift = next.shift;
    *st = FrameStatus::Damaged;
    return Bad::Result;
}

#if defined(__GLIBC__)
// glibc's flag of a stream reading from its push-back area (libio's
// _IO_IN_BACKUP): the get area is then not the stream's buffer.
constexpr int kStreamInBackup = 0x0100;

// The frame at `start` when it lies whole in the stream's buffer and is
// good: judged there, consumed by moving the stream's get pointer over it,
// and handed out in place (f->body into the buffer, valid until the stream
// reads again: the next frame read, positioning or pass_gap).  False, the
// stream untouched, for anything else, which the general path reads (and
// judges) by fread.  No copy and no call for most frames: a 4 KiB buffer
// holds a dozen typical ones.
[[gnu::always_inline]] inline bool frame_in_buffer(Loader *L, FILE *fp, long start, Frame *f) {
    if ((fp->_flags & kStreamInBackup) != 0) return false;
    const char *p = fp->_IO_read_ptr;
    const size_t avail = static_cast<size_t>(fp->_IO_read_end - p);
    if (p == nullptr || avail < TRC_FRAME_OVERHEAD) return false;
    memcpy(&f->opener, p, sizeof f->opener);
    const size_t length = f->opener.length;
    if (length > avail - TRC_FRAME_OVERHEAD) return false;
    memcpy(&f->closer, p + sizeof f->opener + length, sizeof f->closer);
    const char *body = p + sizeof f->opener;
    int verdict = zel_format::bracket_verdict(f->opener, f->closer, static_cast<uint64_t>(start) - L->shift);
    if (verdict == TRC_FRAME_OK && zel_format::carries_checksum(f->opener))
        verdict = zel_format::checksum_verdict(f->opener, f->closer, body);
    if (verdict != TRC_FRAME_OK) return false;
    const long size = TRC_FRAME_OVERHEAD + static_cast<long>(length);
    fp->_IO_read_ptr += size;
    L->pos = start + size;
    f->body = body;
    f->start = start;
    f->end = start + size;
    L->pub.index = static_cast<uint32_t>(f->opener.index);
    return true;
}
#else
inline bool frame_in_buffer(Loader *, FILE *, long, Frame *) { return false; }
#endif

} // namespace

FrameStatus read_next_frame(Loader *L, Frame *f) {
    actloader_t *tl = &L->pub;
    if (tl->fp == nullptr || !body_buffer_ready(L)) return FrameStatus::NotYet;
    int rereads = 0;
    for (;;) {
        FILE *fp = tl->fp;
        clearerr_unlocked(fp);
        const long start = stream_pos(L);
        if (start < 0) return FrameStatus::NotYet;
        if (frame_in_buffer(L, fp, start, f)) return FrameStatus::Frame;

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
        // inside the frame) or a verdict of its brackets.  Only the flag and
        // the length are needed to read on; the whole frame is judged once
        // it is read.
        int verdict = TRC_FRAME_CUT;
        const bool opener_whole = got == sizeof f->opener;
        bool closer_read = false;
        if (opener_whole && f->opener.flag == TRC_FLAG_OPENER && f->opener.length != 0) {
            // Body and closer in one read, into the body buffer.
            const size_t length = f->opener.length;
            const size_t want = length + sizeof f->closer;
            char *buf = L->body;
            got = fread_unlocked(buf, 1, want, fp);
            if (read_failed(got, want)) return FrameStatus::NotYet;
            L->pos += static_cast<long>(got);
            if (got == want) {
                memcpy(&f->closer, buf + length, sizeof f->closer);
                closer_read = true;
                f->body = buf;
                f->start = start;
                f->end = start + TRC_FRAME_OVERHEAD + static_cast<long>(length);
                verdict = zel_format::bracket_verdict(f->opener, f->closer, static_cast<uint64_t>(start) - L->shift);
                if (verdict == TRC_FRAME_OK && zel_format::carries_checksum(f->opener))
                    verdict = zel_format::checksum_verdict(f->opener, f->closer, buf);
                if (verdict == TRC_FRAME_OK) {
                    tl->index = static_cast<uint32_t>(f->opener.index);
                    return FrameStatus::Frame;
                }
            }
        } else if (opener_whole) {
            verdict = zel_format::opener_verdict(f->opener, static_cast<uint64_t>(start) - L->shift);
        }
        FrameStatus st = FrameStatus::NotYet;
        // The damage report's texts are the one allocation here: without
        // memory the frame keeps its place (read again once there is).
        try {
            if (not_a_frame(L, start, verdict, opener_whole, *f, closer_read, &rereads, &st) == Bad::Result)
                return st;
        } catch (const std::bad_alloc &) {
            seek_stream(L, start, SEEK_SET);
            errno = ENOMEM;
            return FrameStatus::NotYet;
        }
    }
}

} // namespace zel_reader
