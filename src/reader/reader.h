/*
 * reader/reader.h - the reader (actloader_t); internal, not installed.
 *
 * src/reader/ holds the reader side of the library, the only code that
 * reads a trace for a caller record by record.  It uses the format
 * (src/format/) for every judgement of bytes and the common layer
 * (src/common/) for opening files and the instance lock; it shares nothing
 * with the writer.
 *
 * Files:  reader.cpp    constructor, header load, release, gap and sequence moves
 *         files.cpp     the file switch: the open step and the next-file step
 *         frames.cpp    the frame reader (damage reports, resynchronisation,
 *                       the end of a file: wait, or switch to the next one)
 *         decode.cpp    the record decoder and the get_next_record slots
 *         seek.cpp      positioning by offset, record number, change number
 *         bisect.cpp    positioning by change number by bisection
 *         start.cpp     standing at the start of the trace
 *         wait.cpp      waiting for new data (inotify, polling fallback)
 *         position.cpp  positions of frames: get, check and stand after one
 *
 * The way of one read: get_next_record (decode.cpp) -> read_next_frame
 * (frames.cpp), which at the end of a closed file calls reader_next_file
 * (files.cpp) and reads on -> decode_frame (decode.cpp, the format's decode).
 *
 * Locking.  Every slot takes the instance lock (recursive) for its whole
 * operation, file switches and positioning included; everything declared
 * here expects the caller to hold it.  Without TRC_OPT_THREADSAFE the lock
 * steps do nothing and the instance belongs to one thread at a time.
 *
 * Stream invariant.  Between slot calls the stream stands at the first byte
 * of a frame (or at the end of the file, where the next frame will begin),
 * never inside the header and never inside a frame.
 *
 * Stream position.  Loader::pos is the stream's offset in the open file,
 * kept by every step that moves the stream (open step, header load, frame
 * read, putting a frame back, positioning), so that reading a frame asks
 * the stream nothing.  Only the steps declared here move the stream: by
 * fread, which they account for, and by the seek steps below (the end of
 * file peek puts back the byte it reads).  Builds with assertions on check
 * it against ftell wherever it is used.  The descriptor's own offset is not
 * the loader's alone: a process forked while the file is open shares it and
 * may move it (frames.cpp, stream_bytes_are_file), so the frame reader
 * checks the bytes it is about to judge as damage against the file.
 *
 * "Not yet" and damage.  Bytes that may still be completed by a writer (the
 * cut tail of a file that is current, a next file without its whole header)
 * are "not yet": no record, and the stream keeps its place.  A frame that is
 * wrong is damage, and so is the cut tail of a closed file: the span up to
 * the next good frame (found by its synchronisation mark, format/codec.h), or
 * to the end of a closed file, is reported to the reporter and consumed,
 * and yields no record; reading goes on after it.  A wrong frame in a
 * current file with no good frame after it is "not yet" too: what follows
 * it may be a frame the writer is still appending, and the span's end is
 * known only once a good frame follows or the file is closed.
 */
#ifndef ZEL_READER_READER_H
#define ZEL_READER_READER_H

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "format/codec.h"
#include "tracing.h"

namespace zel_reader {

/* The instance as allocated.  The public record comes first: the pointer a
 * caller holds is the address of the whole, and nothing of the rest is
 * visible through the public header. */
struct Loader {
    actloader_t pub;
    /* The body buffer, for the life of the instance: the frame reader reads
     * body and closer into it when the frame does not lie whole in the
     * stream's buffer (a frame that does is read there in place), so a
     * record costs no heap allocation beyond the column array the caller
     * receives.  kBodyBufferSize bytes, allocated on first use
     * (body_buffer_ready), freed with the instance. */
    char *body;
    /* The streams' buffers: the open stream uses half iobuf_used of them
     * (-1: no stream yet), a stream being opened the other half, so that
     * the old stream keeps its buffer until it is closed.  Given by setvbuf
     * before a stream's first read, so the stream neither allocates a
     * buffer nor asks the file its block size. */
    char iobuf[2][4096];
    int iobuf_used;
    /* Two halves of kReadOnBuffer bytes, used as iobuf is, for the streams
     * of files reached by reading on from the file before (reader_next_file):
     * a reader that reads a trace through asks the kernel for eight times
     * fewer, larger reads.  Files opened by positioning keep iobuf's 4 KiB,
     * since a seek outside the buffered bytes reads a whole buffer.
     * Allocated on the first such switch, freed with the instance; without
     * it the stream takes iobuf. */
    char *readon_buf;
    /* The stream's offset in the open file; -1 when it is not known (a
     * stream call failed or a seek went to the end), and then asked of the
     * stream once, by stream_pos. */
    long pos;
    /* The open step found the header it put in pub.header whole, with a
     * checksum that holds.  Only true of that header as the open step read
     * it: a later header load does not update it. */
    bool header_valid;
    /* The damage reporter and its context (actloader_set_reporter), called
     * with the instance lock held. */
    tracing_damage_reporter reporter;
    void *reporter_ctx;
    /* What the last get_next_record call met: a TRC_READ_ value. */
    int read_status;
    /* The shift in force in the open file (format/codec.h, find_sync): 0 when a
     * file is opened, set where reading resumes after damage. */
    uint32_t shift;
    /* The wait state of actloader_wait (reader/wait.cpp): null until the first
     * wait, released by tfree. */
    struct Waiter *waiter;
    /* The bisection's window and what its probes found (reader/bisect.cpp):
     * null until the first bisection, released by tfree. */
    struct Probes *probes;
    /* The newest sequence number of the trace as the last directory scan of
     * search_file_scn found it, with the directory's modification time seen
     * before that scan and the time of the scan (reader/seek.cpp). */
    struct timespec dir_mtime;
    struct timespec dir_scanned;
    int dir_newest; /* 0: no scan kept */
    /* The frame get_next_record returned last (reader/position.cpp): its
     * position and the offset just past it, so that actloader_get_position
     * names it without reading it again.  Holds while last_end is the
     * stream's offset in the file of last.seqno; last_end 0: none. */
    tracing_position last;
    long last_end;
};
static_assert(std::is_standard_layout_v<Loader> && offsetof(Loader, pub) == 0,
              "the public record must be the first member");

inline Loader *loader_of(actloader_t *tl) { return reinterpret_cast<Loader *>(tl); }

/* pos as the stream has it, for builds with assertions on.  glibc's stream
 * caches its descriptor's offset, except before its first seek and after it
 * read to the end of the file; ftell then asks the descriptor, whose offset
 * a process forked while the file is open may have moved (frames.cpp,
 * stream_bytes_are_file), so pos is compared only with a cached offset. */
inline void check_stream_pos([[maybe_unused]] const Loader *L) {
#if defined(__GLIBC__)
    assert(L->pos < 0 || L->pub.fp->_offset == -1 || L->pos == ftell(L->pub.fp));
#else
    assert(L->pos < 0 || L->pos == ftell(L->pub.fp));
#endif
}

/* The stream's offset (pub.fp open): the one kept, else the stream's own,
 * which is then kept.  Negative only when the stream cannot tell. */
inline long stream_pos(Loader *L) {
    check_stream_pos(L);
    if (L->pos < 0) L->pos = ftell(L->pub.fp);
    return L->pos;
}

/* fseek on the open stream that keeps pos; the result is fseek's. */
inline int seek_stream(Loader *L, long offset, int whence) {
    const int rc = fseek(L->pub.fp, offset, whence);
    L->pos = rc == 0 && whence == SEEK_SET ? offset : -1;
    check_stream_pos(L);
    return rc;
}

/* A half of Loader::readon_buf. */
constexpr size_t kReadOnBuffer = 32768;

/* Space for the largest frame's body and closer, so the buffer never grows. */
constexpr size_t kBodyBufferSize = TRC_BODY_MAX + TRC_BRACKET_SIZE;

/* ---- files.cpp: the file switch --------------------------------------------- */

/* Reads the 2048 header bytes of fp's file without moving the stream.  True
 * when all of them could be read (the checksum is not looked at). */
bool read_header(FILE *fp, tracing_file_header *out);
/* read_header and a checksum that holds. */
bool read_valid_header(FILE *fp, tracing_file_header *out);
/* The header of file seq, read into *out through a descriptor of its own:
 * the open file and its stream are left alone.  Returns the descriptor, -1
 * when the file cannot be opened (where the open step could not open it
 * either); *valid tells whether the header is whole and its checksum holds,
 * *mode the file's permission bits.  The caller closes the descriptor: by
 * leave_probed_file when it moves past the file (which then gets the trace
 * files' mode, as a file the open step leaves does), by close otherwise. */
int probe_header(const actloader_t *tl, int seq, tracing_file_header *out, bool *valid, mode_t *mode);
void leave_probed_file(int fd, mode_t mode);
/* Whether a header says its file is still being written: true unless the
 * header is whole, its checksum holds and its end change number is set. */
bool header_is_current(const tracing_file_header *h, bool valid);

/* The open step: makes the file of ts.seqno the open file, standing at the
 * first frame (offset 2048), its header in `header`.  False when the file
 * cannot be opened or is already the open file; nothing changes then.  The
 * caller that moved ts.seqno restores it on failure. */
bool reader_open_file(actloader_t *tl);

enum class Switch {
    Opened,   /* the next file is open at offset 2048 */
    Missing,  /* the next file does not exist (or cannot be opened) */
    NotReady, /* it exists but does not hold its whole header yet */
};
/* The next-file step.  Switches only into a file whose whole header with a
 * checksum that holds is there; otherwise nothing changes. */
Switch reader_next_file(actloader_t *tl);

/* The body buffer, allocated if need be (reader.cpp).  False when it cannot be. */
bool body_buffer_ready(Loader *L);

/* ---- frames.cpp: the frame reader ------------------------------------------ */

/* The values of the first four are the TRC_READ_ status they give. */
enum class FrameStatus {
    Frame = TRC_READ_RECORD,  /* complete, brackets intact: see Frame (its
                                 index may be below 1: a frame no writer
                                 makes, reported, no record) */
    NotYet = TRC_READ_NOT_YET, /* nothing to read now; the stream kept its place */
    EndOfTrace = TRC_READ_END, /* end of a closed file and no next file to open yet */
    Damaged = TRC_READ_DAMAGE, /* a damaged span, reported and consumed */
    Stopped = TRC_READ_DAMAGE + 1, /* a damaged span the reporter chose to stop
                                      before; the stream stands at its first byte */
};

struct Frame {
    tracing_record_bracket opener;
    tracing_record_bracket closer;
    const char *body; /* opener.length bytes in the stream's buffer or in the
                         instance's body buffer; valid until the stream or the
                         body buffer is read into again: the next frame read,
                         positioning, or the end-of-file peek (pass_gap) */
    long start;       /* offset of the opener in the open file */
    long end;         /* offset just past the closer */
};

/* The frame reader.  Reads the next frame of the trace, following the open
 * file while it is current and moving to the next file once it is closed.
 * Sets `index` for every Frame. */
FrameStatus read_next_frame(Loader *L, Frame *f);

/* The peek: true when the stream is at the end of its file.  The byte
 * looked at stays unread. */
bool at_end_of_stream(FILE *fp);

/* Puts the stream back to the frame's first byte (the frame stays unread). */
void unread_frame(actloader_t *tl, const Frame &f);

/* Reports the damaged span [offset, offset + length) of the open file.
 * True when reading is to pass over it, false when the reporter asks to
 * stop before it. */
bool report_damage(Loader *L, long offset, long length, int verdict, const char *reason);

/* ---- decode.cpp: the record decoder ---------------------------------------- */

/* The format's decode (format/codec.h): Record (*tr filled), Rejected (the body
 * is not a record, nothing allocated; the caller reports it with
 * report_rejected), NoMemory (only with columns). */
using zel_format::Decoded;

/* Decodes the body of a Frame into *tr: header and transaction always, and
 * with `columns` a fresh malloc'd column array in tr->data.  *tr is written
 * only for Record. */
Decoded decode_frame(const Frame &f, tracing_record *tr, bool columns);

/* Reports a frame whose body decode_frame rejected.  True: pass over it (it
 * stays consumed); false: the reporter asks to stop, and the frame is put
 * back. */
bool report_rejected(Loader *L, const Frame &f);
/* ---- position.cpp: positions of frames ------------------------------------- */

/* Keeps the frame just returned as the loader's position (get_next_record). */
inline void remember_frame(Loader *L, const Frame &f, const tracing_record &tr) {
    L->last.seqno = L->pub.ts.seqno;
    L->last.index = f.opener.index;
    L->last.offset = f.start;
    L->last.commit_dsn = tr.transaction.commit_dsn;
    L->last.tx_index = tr.header.tx_index;
    L->last_end = f.end;
}

/* ---- reader/wait.cpp ---------------------------------------------------------- */

/* Releases L->waiter (tfree). */
void release_waiter(Loader *L);

/* ---- the slots ------------------------------------------------------------- */

bool reader_load_header(actloader_t *tl, tracing_file_header *_header);
void reader_free(actloader_t *tl);
long get_next_record(actloader_t *tl, tracing_record *_tr);
/* actloader_read_view's work (decode.cpp), the lock held. */
long read_view(actloader_t *tl, tracing_record_view *v);
long get_next_record_with_buffer(actloader_t *tl, tracing_record *_tr,
                                 tracing_record_buffer *_buffer);
long reader_search_file(actloader_t *tl, ACDSN *_dsn);
long reader_seek_position(actloader_t *tl, long _position);
long reader_seek_record_number(actloader_t *tl, long _rec_num);
long reader_seek_dsn(actloader_t *tl, ACDSN *_dsn);

/* actloader_bisect_dsn's work (bisect.cpp), the lock held. */
long bisect_dsn(actloader_t *tl, const ACDSN *dsn);
/* Releases L->probes (tfree). */
void release_probes(Loader *L);

} // namespace zel_reader

#endif /* ZEL_READER_READER_H */
