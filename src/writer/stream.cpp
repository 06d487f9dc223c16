// The writer's stream: header and frame writes, flushing, and the repair
// that keeps a failed write from leaving a torn frame in the file.
//
// A frame goes to the stream in one piece: copied into the stream's buffer
// when it fits there, else one fwrite of the assembled frame, or, for a
// direct frame, one writev after the stream's buffered bytes.  The stream
// may still hold earlier frames when a write fails (disk full, file size
// limit); glibc drops its buffer on such a failure, so the file then
// ends somewhere after `synced`.  The repair walks the frames from `synced`
// up to the file size and cuts the file after the last one that is whole.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "writer/writer.h"
#include "format/codec.h"
#include "format/crc32c.h"

namespace zel_writer {

void stream_track_open(Tracer *t) {
    struct stat st;
    t->end = fstat(fileno(t->pub.fp), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    t->pos_at_end = t->end == 0; // a stream opens at offset 0
    t->synced = t->end;          // an opened file holds only whole frames
    t->synced_index = 1;
}

// The end of the last whole frame at or after the sync point, within the
// first `size` bytes of the file; `index` receives the index that the
// next frame gets there.
static uint64_t last_whole_frame_end(const Tracer *t, int fd, uint64_t size,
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
        if (zel_format::opener_verdict(o, cut) != TRC_FRAME_OK || o.index != static_cast<int32_t>(idx)) break;
        const uint64_t frame_end = cut + TRC_FRAME_OVERHEAD + o.length;
        if (frame_end > size) break;
        if (pread(fd, &c, sizeof c, static_cast<off_t>(frame_end - sizeof c)) != sizeof c) break;
        if (zel_format::bracket_verdict(o, c, cut) != TRC_FRAME_OK) break;
        cut = frame_end;
        ++idx;
    }
    *index = idx;
    return cut;
}

void stream_repair(Tracer *t) {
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

bool stream_push(Tracer *t) {
    if (fflush_unlocked(t->pub.fp) == 0) {
        if (t->pos_at_end) {
            t->synced = t->end;
            t->synced_index = t->pub.index;
        }
        return true;
    }
    stream_repair(t);
    return false;
}

// fdatasync of file `seq` of the trace, through a descriptor of its own.
static bool sync_earlier_file(const actracer_t *w, int32_t seq) {
    char path[TRC_PATH_MAX];
    zel_trace_path(path, w->tracedir, w->alias, seq);
    const int fd = trace_file_open(path, O_RDONLY);
    if (fd < 0) return false;
    const bool ok = fdatasync(fd) == 0;
    close(fd);
    return ok;
}

// What sync_durable adds to stream_push: the device syncs.
static bool make_durable(Tracer *t) {
    // Older files first: every one of them was pushed to the file when the
    // writer left it, and each is closed before the next one begins.
    for (int32_t seq = t->unsynced_from; seq > 0 && seq < t->pub.ts.seqno; ++seq)
        if (!sync_earlier_file(&t->pub, seq)) return false;
    t->unsynced_from = 0;
    if (fdatasync(fileno(t->pub.fp)) != 0) return false;
    if (t->dir_unsynced) {
        if (!zel_sync_dir(t->pub.tracedir)) return false;
        t->dir_unsynced = false;
    }
    return true;
}

bool sync_durable(Tracer *t) { return stream_push(t) && make_durable(t); }

bool write_header(Tracer *t, tracing_file_header *h) {
    FILE *fp = t->pub.fp;
    if (!stream_push(t)) return false;

    zel_format::seal_header(h);
    t->pos_at_end = false;
    if (fseeko(fp, 0, SEEK_SET) != 0) return false;
    if (fwrite_unlocked(h, sizeof *h, 1, fp) != 1 || fflush_unlocked(fp) != 0) {
        stream_repair(t);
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

bool read_current_header(Tracer *t, tracing_file_header *target) {
    // The header in the file is always current: every header write is
    // pushed to the file at once.  Reading through the descriptor leaves the
    // stream, and what it buffers, alone.
    const ssize_t n = pread(fileno(t->pub.fp), target, sizeof *target, 0);
    if (n != static_cast<ssize_t>(sizeof *target)) return false;
    return checksum_header(target);
}

// Bytes the stream's buffer takes before it must write to the file: room
// behind its pending bytes while it is writing (what glibc's own inline
// putc_unlocked tests, through the same public fields of FILE), 0 in any
// other state.
static size_t buffer_room(const FILE *fp) {
    if (fp->_IO_write_ptr == nullptr || fp->_IO_write_end <= fp->_IO_write_ptr) return 0;
    return static_cast<size_t>(fp->_IO_write_end - fp->_IO_write_ptr);
}

// Writes a direct frame: the stream's buffered bytes first, then the frame
// in one writev that takes the values left out of the frame buffer from
// the caller's record.  The stream then buffers nothing,
// and its descriptor stands at the new end, where the stream's next write
// goes; every position the writer asks of the stream follows an fseeko.
static bool write_frame_direct(Tracer *t) {
    FILE *fp = t->pub.fp;
    if (fflush_unlocked(fp) != 0) return false;
    struct iovec iov[2 * zel_format::value_refs::kMax + 1];
    int n = 0;
    const char *from = t->frame;
    for (int i = 0; i < t->values.n; ++i) {
        const auto &r = t->values.ref[i];
        iov[n++] = {const_cast<char *>(from), static_cast<size_t>(r.at - from)};
        iov[n++] = {const_cast<char *>(r.data), r.len};
        from = r.at;
    }
    iov[n++] = {const_cast<char *>(from), static_cast<size_t>(t->frame + t->frame_len - from)};
    struct iovec *v = iov;
    size_t left = t->frame_size;
    while (left > 0) {
        const ssize_t w = writev(fileno(fp), v, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        left -= static_cast<size_t>(w);
        size_t done = static_cast<size_t>(w);
        while (n > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return true;
}

// The CRC32C of the assembled frame's body: the frame buffer's bytes
// between the brackets with the values left out of it put back in place.
static uint32_t frame_body_checksum(const Tracer *t) {
    const char *from = t->frame + TRC_BRACKET_SIZE;
    uint32_t crc = 0;
    for (int i = 0; i < t->values.n; ++i) {
        const auto &r = t->values.ref[i];
        crc = zel_format::crc32c_extend(crc, from, static_cast<size_t>(r.at - from));
        crc = zel_format::crc32c_extend(crc, r.data, r.len);
        from = r.at;
    }
    return zel_format::crc32c_extend(crc, from,
                                     static_cast<size_t>(t->frame + t->frame_len - TRC_BRACKET_SIZE - from));
}

bool write_frame(Tracer *t) {
    actracer_t *w = &t->pub;
    FILE *fp = w->fp;
    const size_t total = t->frame_size;
    const auto length = static_cast<uint16_t>(total - TRC_FRAME_OVERHEAD);

    zel_internal::InstanceLock lock(w->mutex);

    if (!t->pos_at_end) {
        if (fseeko(fp, 0, SEEK_END) != 0) {
            stream_repair(t);
            return false;
        }
        const off_t end = ftello(fp);
        if (end < 0) return false;
        t->end = static_cast<uint64_t>(end);
        t->pos_at_end = true;
    }

    // The brackets as two words each (index, flag, unused, length; tba),
    // stored straight into the frame: the layout of tracing_record_bracket.
    static_assert(offsetof(tracing_record_bracket, flag) == 4 &&
                      offsetof(tracing_record_bracket, length) == 6 &&
                      offsetof(tracing_record_bracket, tba) == 8,
                  "bracket layout");
    // A checksummed frame: unused 1 in both, the body's CRC32C in the
    // closer's tba (format/codec.h).
    const uint64_t unused = t->checksum ? uint64_t{zel_format::kUnusedChecksummed} << 40 : 0;
    const uint64_t common = uint64_t(w->index) | uint64_t(length) << 48 | unused;
    const uint64_t open_word = common | uint64_t(TRC_FLAG_OPENER) << 32;
    const uint64_t close_word = common | uint64_t(TRC_FLAG_CLOSER) << 32;
    const uint32_t tba = static_cast<uint32_t>(t->end);
    const uint32_t no_tba = t->checksum ? frame_body_checksum(t) : 0;
    char *closer = t->frame + t->frame_len - TRC_BRACKET_SIZE;
    memcpy(t->frame, &open_word, 8);
    memcpy(t->frame + 8, &tba, 4);
    memcpy(closer, &close_word, 8);
    memcpy(closer + 8, &no_tba, 4);

    // A frame that fits the stream's buffer is copied into it as
    // putc_unlocked stores a byte; it cannot fail.
    const bool buffered = !w->trcflush && !t->sync_each && !t->frame_direct && buffer_room(fp) > total;
    bool written = true;
    if (buffered) {
        memcpy(fp->_IO_write_ptr, t->frame, total);
        fp->_IO_write_ptr += total;
    } else if (t->frame_direct) {
        written = write_frame_direct(t); // the stream holds nothing after it
    } else {
        written = fwrite_unlocked(t->frame, 1, total, fp) == total &&
                  (!(w->trcflush || t->sync_each) || fflush_unlocked(fp) == 0);
    }
    if (!written) {
        stream_repair(t);
        return false;
    }

    const uint64_t start = t->end;
    const uint32_t start_index = w->index;
    t->end += total;
    w->ts.tba = static_cast<uint32_t>(t->end);
    ++w->index;
    // The frame is whole in the file; an acknowledgement under
    // TRC_OPT_SYNC waits for the device as well.  When the device sync
    // fails, what it held may never reach the disk: the frame is cut off
    // again, so that a false result leaves nothing of the record.
    if (t->sync_each && !make_durable(t)) {
        if (ftruncate(fileno(fp), static_cast<off_t>(start)) == 0) {
            t->end = start;
            t->synced = start;
            t->synced_index = start_index;
            w->ts.tba = static_cast<uint32_t>(start);
            w->index = start_index;
            t->pos_at_end = fseeko(fp, static_cast<off_t>(start), SEEK_SET) == 0;
        }
        return false;
    }
    // Move the sync point up to what has certainly left the stream's buffer.
    const size_t pending = w->trcflush || t->sync_each ? 0 : __fpending(fp);
    if (pending == 0) {
        t->synced = t->end;
        t->synced_index = w->index;
    } else if (pending <= total) {
        t->synced = start;
        t->synced_index = start_index;
    }
    return true;
}

} // namespace zel_writer
