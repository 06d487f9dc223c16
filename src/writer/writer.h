/*
 * writer/writer.h - the writer (actracer_t): its private state and the steps
 * its source files share.  Internal: nothing here is exported.
 *
 * src/writer/ holds the writer side of the library.  It uses the format
 * (src/format/) to encode bodies and to seal, close and begin headers, and
 * the common layer (src/common/) for safe opening, the writer exclusion and
 * the instance lock.  Only actracer_last_record (last_record.cpp) uses the
 * reader: its record decode, for the last frame of the trace.
 *
 * Files:  writer.cpp       constructor (new trace or the newest file resumed),
 *                          opening files, flush, sync and release
 *         header.cpp       the header image and its slots, the forced close
 *         append.cpp       one record: encoding, rotation by time and size
 *         stream.cpp       header and frame writes, repair after a failed
 *                          write, durable syncs
 *         deadline.cpp     the time-rotation deadline
 *         last_record.cpp  actracer_last_record
 *
 * An instance is one Tracer allocated zero-filled; the caller sees only
 * its first member, the public actracer_t, and every slot converts back with
 * tracer_of().  The public fields keep the meaning documented in tracing.h;
 * the private ones below hold what the writer needs to write a frame with one
 * stream write and to repair the file when a write fails.
 *
 * Locking.  With TRC_OPT_THREADSAFE every slot that touches the stream or the
 * private state runs under the instance lock (append_record and force_close
 * for their whole duration); the steps below assume their caller holds it.
 * The lock is recursive, so a step may call a slot that takes it again.
 * Between instances and processes the writer exclusion (lock_fd, and
 * file_lock_fd on the current file) keeps every other writer off the trace,
 * so no per-write file lock is taken.
 */
#ifndef ZEL_WRITER_H
#define ZEL_WRITER_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/qlibc.h"
#include "format/body_encode.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_writer {

struct Tracer {
    actracer_t pub; /* must stay first: the pointer handed out is &pub */

    /* The frame being built: opener, body, closer, in `frame` (frame_cap
     * bytes, malloc'd, owned by the instance, reused from record to record,
     * never shrunk).  frame_len bytes of it are written; long column values
     * may be left out of them and referred to in `values` instead (the
     * caller's record, valid only during the append), and frame_size is the
     * frame's size in the file, those values included.  A direct frame
     * (frame_direct) is written by one writev of its own, past the stream's
     * buffer. */
    char *frame;
    size_t frame_cap;
    size_t frame_len;
    size_t frame_size;
    zel_format::value_refs values;
    bool frame_direct;

    /* End of the current file, in 64 bits: what this writer, the file's only
     * writer, has put there (ts.tba mirrors it in 32 bits once the header is
     * written).  While pos_at_end is true the stream position equals `end`
     * and a frame is written without a seek. */
    uint64_t end;
    bool pos_at_end;

    /* Everything before `synced` has reached the file whole (it is a frame
     * boundary, the header end, or 0); `synced_index` is the index of the
     * frame that starts there.  A failed write cuts the file back to the last
     * whole frame at or after this point. */
    uint64_t synced;
    uint32_t synced_index;

    /* The writer exclusion of the trace (zel_writer_lock): held from the
     * constructor to writer_free, across every rotation.  -1 only while the
     * constructor has not taken it yet. */
    int lock_fd;
    /* The lock on the current trace file (zel_trace_lock), which no deleted
     * or replaced lock file can release: a descriptor of the current file's
     * open file, kept apart from the stream so that the lock outlives a
     * forced close.  At a rotation the new file's lock is taken before this
     * descriptor moves on to it, so some file of the trace is locked from
     * the constructor to writer_free.  -1 before the first file is opened. */
    int file_lock_fd;
    /* TRC_OPT_SYNC: appends, tflush and force_close return once their
     * bytes are durable. */
    bool sync_each;
    /* TRC_OPT_CHECKSUM: every frame carries the CRC32C of its body. */
    bool checksum;
    /* A file was created in the trace directory and the directory has not
     * been synced since. */
    bool dir_unsynced;
    /* The oldest earlier file of the trace that a rotation left with bytes
     * not yet synced (0: none).  A durable sync covers the files from it up
     * to the current one, so that a group sync also covers the records that
     * rotated away since the last one. */
    int32_t unsynced_from;
    /* The next open step continues the existing newest file instead of
     * creating a new one (set by the constructor for a resumed trace). */
    bool open_existing;
};

static_assert(offsetof(Tracer, pub) == 0, "the public record comes first");

inline Tracer *tracer_of(actracer_t *t) { return reinterpret_cast<Tracer *>(t); }

/* Header slots (header.cpp). */
bool save_header(actracer_t *self, tracing_file_header *_header);
bool load_header(actracer_t *self, tracing_file_header *_header);
void set_os(actracer_t *self, tracing_os *os);
void set_database(actracer_t *self, tracing_database *db);
void set_extract(actracer_t *self, ACDSN *commit_dsn, char *timestamp);
bool force_close(actracer_t *trc, ACDSN *commit_dsn, char *timestamp);

/* Reads the current file's 2048 header bytes into `target` without moving
 * the stream; true when all were read and the checksum matches.  A short
 * read leaves what was read in `target`. */
bool read_current_header(Tracer *t, tracing_file_header *target);

/* Append slot (append.cpp). */
bool append_record(actracer_t *trc, tracing_record *_rec);

/* Lifecycle (writer.cpp).  writer_open_file opens the file of ts.seqno as the
 * current file, resets index to 1 and fixes nextrotate; false when the file
 * cannot be opened, leaving any open stream current and untouched. */
bool writer_open_file(actracer_t *trc);
bool writer_flush(actracer_t *self);
void writer_free(actracer_t *self);

/* Stream steps (stream.cpp); the caller holds the instance lock and has a
 * stream open. */

/* Pushes buffered bytes to the file.  On failure the file is cut back to its
 * last whole frame (stream_repair) and false is returned. */
bool stream_push(Tracer *t);

/* After a failed write: cut the file to the end of the last frame that
 * reached it whole, drop what the stream still buffers, clear its error and
 * place it at the new end.  end, ts.tba, index and the sync point follow. */
void stream_repair(Tracer *t);

/* Resets the private stream state after a file has been opened. */
void stream_track_open(Tracer *t);

/* Writes `h` with a fresh checksum at offset 0 and pushes it to the file,
 * after pushing out whatever the stream still buffers.  True when the header
 * reached the file; the stream is then at the end.  When the buffered bytes
 * cannot be written the file is repaired, the header is not written and
 * `h` is untouched. */
bool write_header(Tracer *t, tracing_file_header *h);

/* Pushes buffered bytes to the file and waits until the current file is
 * durable (fdatasync), and the trace directory too after a file was
 * created.  False when either fails (a failed push repairs the file). */
bool sync_durable(Tracer *t);

/* Writes one assembled frame (frame buffer and the values it refers to) at
 * the end of the file; true when it went into the stream whole (and, with
 * TRC_OPT_FLUSH, through to the file).  On failure the file is repaired. */
bool write_frame(Tracer *t);

/* The next time-rotation boundary after `ct` on the local standard-time
 * clock, in epoch seconds; 0 when interval is 0 or less (deadline.cpp). */
int32_t rotation_deadline(time_t ct, int32_t interval);

} // namespace zel_writer

#endif /* ZEL_WRITER_H */
