// The writer's stream: header and frame writes, flushing, and the repair
// that keeps a failed write from leaving a torn frame in the file.
//
// A frame goes to the stream in one write of the assembled buffer.  The
// stream may still hold earlier frames when a write fails (disk full, file
// size limit); glibc drops its buffer on such a failure, so the file then
// ends somewhere after `synced`.  The repair walks the frames from `synced`
// up to the file size and cuts the file after the last one that is whole.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tracer_impl.h"
#include "trccodec.h"

void trc_track_open(tracer_impl *t) {
    struct stat st;
    t->end = fstat(fileno(t->pub.fp), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    t->pos_at_end = t->end == 0; // a stream opens at offset 0
    t->synced = t->end;          // an opened file holds only whole frames
    t->synced_index = 1;
}

// The end of the last whole frame at or after the sync point, within the
// first `size` bytes of the file; `index` receives the index that the
// next frame gets there.
static uint64_t last_whole_frame_end(const tracer_impl *t, int fd, uint64_t size,
                                     uint32_t *index) {
    uint64_t cut = t->synced;
    uint32_t idx = t->synced_index;
    // Frames are only written after a header that reached the file.
    if (cut < TRC_HEADER_SIZE) {
        *index = 1;
        return 0;
    }
    while (cut + TRC_FRAME_OVERHEAD <= size) {
        // A frame of this writer's: a good frame with the index it gave.
        tracing_record_bracket o, c;
        if (pread(fd, &o, sizeof o, static_cast<off_t>(cut)) != sizeof o) break;
        if (zel_codec::opener_verdict(o, cut) != TRC_FRAME_OK || o.index != static_cast<int32_t>(idx)) break;
        const uint64_t frame_end = cut + TRC_FRAME_OVERHEAD + o.length;
        if (frame_end > size) break;
        if (pread(fd, &c, sizeof c, static_cast<off_t>(frame_end - sizeof c)) != sizeof c) break;
        if (zel_codec::bracket_verdict(o, c, cut) != TRC_FRAME_OK) break;
        cut = frame_end;
        ++idx;
    }
    *index = idx;
    return cut;
}

void trc_repair(tracer_impl *t) {
    actracer_t *w = &t->pub;
    FILE *fp = w->fp;
    const int fd = fileno(fp);
    __fpurge(fp); // what the stream still holds never reached the file
    clearerr_unlocked(fp);

    struct stat st;
    const uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : t->synced;
    uint32_t idx = 1;
    const uint64_t cut = last_whole_frame_end(t, fd, size, &idx);
    if (size > cut) (void)ftruncate(fd, static_cast<off_t>(cut));

    t->pos_at_end = fseeko(fp, static_cast<off_t>(cut), SEEK_SET) == 0;
    t->end = cut;
    t->synced = cut;
    t->synced_index = idx;
    w->index = idx;
    // Without a header in the file the next append writes it first.
    w->ts.tba = cut >= TRC_HEADER_SIZE ? static_cast<uint32_t>(cut) : 0;
}

bool trc_sync(tracer_impl *t) {
    if (fflush_unlocked(t->pub.fp) == 0) {
        if (t->pos_at_end) {
            t->synced = t->end;
            t->synced_index = t->pub.index;
        }
        return true;
    }
    trc_repair(t);
    return false;
}

bool trc_write_header(tracer_impl *t, tracing_file_header *h) {
    FILE *fp = t->pub.fp;
    if (!trc_sync(t)) return false;

    zel_codec::seal_header(h);
    t->pos_at_end = false;
    if (fseeko(fp, 0, SEEK_SET) != 0) return false;
    if (fwrite_unlocked(h, sizeof *h, 1, fp) != 1 || fflush_unlocked(fp) != 0) {
        trc_repair(t);
        return false;
    }
    if (fseeko(fp, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(fp);
    if (end < 0) return false;
    t->end = static_cast<uint64_t>(end);
    t->pos_at_end = true;
    // Everything up to here is in the file: the buffered bytes went out
    // before the header, and a file that held nothing now holds the header.
    t->synced = t->end;
    t->synced_index = t->pub.index;
    return true;
}

bool trc_read_header(tracer_impl *t, tracing_file_header *target) {
    // The header in the file is always current: every header write is
    // pushed to the file at once.  Reading through the descriptor leaves the
    // stream, and what it buffers, alone.
    const ssize_t n = pread(fileno(t->pub.fp), target, sizeof *target, 0);
    if (n != static_cast<ssize_t>(sizeof *target)) return false;
    return checksum_header(target);
}

// Whether writing `total` more bytes can make the stream write to the file
// (or seek it).  Only a frame appended behind others that still fit in the
// stream's buffer is certain to stay in memory.
static bool frame_reaches_file(const tracer_impl *t, size_t total) {
    FILE *fp = t->pub.fp;
    if (t->pub.trcflush || !t->pos_at_end) return true;
    const size_t pending = __fpending(fp);
    return pending == 0 || pending + total >= __fbufsize(fp);
}

bool _trc_append_file_record(tracer_impl *t) {
    actracer_t *w = &t->pub;
    FILE *fp = w->fp;
    const size_t total = t->frame.size;
    const auto length = static_cast<uint16_t>(total - TRC_FRAME_OVERHEAD);

    // The file lock covers every write that reaches the file; a frame that
    // only joins the stream's buffer touches no file and goes without it
    // (two system calls per frame otherwise).  The write that later carries
    // it to the file takes the lock: a frame that fills the buffer, a flush.
    TrcFileLock file_lock(fp, frame_reaches_file(t, total));
    zel_internal::InstanceLock lock(w->mutex);

    if (!t->pos_at_end) {
        if (fseeko(fp, 0, SEEK_END) != 0) {
            trc_repair(t);
            return false;
        }
        const off_t end = ftello(fp);
        if (end < 0) return false;
        t->end = static_cast<uint64_t>(end);
        t->pos_at_end = true;
    }

    tracing_record_bracket opener{}, closer{};
    opener.index = static_cast<int32_t>(w->index);
    opener.flag = TRC_FLAG_OPENER;
    opener.length = length;
    opener.tba = static_cast<uint32_t>(t->end);
    closer.index = opener.index;
    closer.flag = TRC_FLAG_CLOSER;
    closer.length = length;
    memcpy(t->frame.data, &opener, sizeof opener);
    memcpy(t->frame.data + total - sizeof closer, &closer, sizeof closer);

    if (fwrite_unlocked(t->frame.data, 1, total, fp) != total ||
        (w->trcflush && fflush_unlocked(fp) != 0)) {
        trc_repair(t);
        return false;
    }

    const uint64_t start = t->end;
    const uint32_t start_index = w->index;
    t->end += total;
    w->ts.tba = static_cast<uint32_t>(t->end);
    ++w->index;
    // Move the sync point up to what has certainly left the stream's buffer.
    const size_t pending = w->trcflush ? 0 : __fpending(fp);
    if (pending == 0) {
        t->synced = t->end;
        t->synced_index = w->index;
    } else if (pending <= total) {
        t->synced = start;
        t->synced_index = start_index;
    }
    return true;
}
