// Positions of frames: the loader's position (the frame it returned last),
// and standing exactly after a frame named by a saved position, once the
// frame found there has been checked to be that frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/internal.h"
#include "format/codec.h"
#include "reader/reader.h"
#include "tracing.h"

namespace zel_reader {

namespace {

bool pread_all(int fd, void *buf, size_t n, int64_t offset) {
    char *dst = static_cast<char *>(buf);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, dst + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The frame whose opener is at `offset` of fd, read whole into buf (the
// loader's body buffer) and decoded (header and transaction only).  `shift`
// is the tba shift in force; with tba_free a tba that does not match is
// accepted too (the caller checks the frame's identity itself).  True with
// *got filled (seqno left to the caller) and *end just past the closer.
bool frame_at(int fd, int64_t offset, uint32_t shift, bool tba_free, char *buf, tracing_position *got,
              long *end) {
    if (offset < TRC_FIRST_FRAME_OFFSET) return false;
    tracing_record_bracket o, c;
    if (!pread_all(fd, &o, sizeof o, offset)) return false;
    if (o.flag != TRC_FLAG_OPENER || o.length == 0 || o.index < 1) return false;
    if (!pread_all(fd, buf, o.length + sizeof c, offset + static_cast<int64_t>(sizeof o))) return false;
    memcpy(&c, buf + o.length, sizeof c);
    const int v = zel_format::bracket_verdict(o, c, static_cast<uint64_t>(offset) - shift);
    if (v != TRC_FRAME_OK && !(tba_free && v == TRC_FRAME_BAD_TBA)) return false;
    tracing_record tr;
    if (zel_format::decode_record(reinterpret_cast<const uint8_t *>(buf), o.length, &tr, false) !=
        zel_format::Decoded::Record)
        return false;
    got->index = o.index;
    got->offset = offset;
    got->commit_dsn = tr.transaction.commit_dsn;
    got->tx_index = tr.header.tx_index;
    *end = static_cast<long>(offset) + TRC_FRAME_OVERHEAD + static_cast<long>(o.length);
    return true;
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

} // namespace zel_reader

using namespace zel_reader;

extern "C" {

int actloader_get_position(actloader_t *tl, tracing_position *out) {
    if (tl == nullptr || out == nullptr) return TRC_POS_INVALID;
    zel_internal::InstanceLock lock(tl->mutex);
    Loader *L = loader_of(tl);
    if (tl->fp == nullptr) return TRC_POS_NOFRAME;
    const long p = stream_pos(L);
    if (p < 0) return TRC_POS_NOFRAME;
    if (L->last_end > 0 && L->last.seqno == tl->ts.seqno && L->last_end == p) {
        *out = L->last;
        return TRC_POS_OK;
    }
    if (p == TRC_FIRST_FRAME_OFFSET) {
        memset(out, 0, sizeof *out);
        out->seqno = tl->ts.seqno;
        out->offset = TRC_FIRST_FRAME_OFFSET;
        return TRC_POS_OK;
    }
    // Moved since the last record: the frame that ends here, found by its
    // closer, which repeats the body length.
    if (p < TRC_FIRST_FRAME_OFFSET + TRC_FRAME_OVERHEAD + 1 || !body_buffer_ready(L)) return TRC_POS_NOFRAME;
    const int fd = fileno(tl->fp);
    tracing_record_bracket c;
    if (!pread_all(fd, &c, sizeof c, p - TRC_BRACKET_SIZE) || c.flag != TRC_FLAG_CLOSER || c.length == 0)
        return TRC_POS_NOFRAME;
    const int64_t start = p - TRC_FRAME_OVERHEAD - static_cast<int64_t>(c.length);
    tracing_position got{};
    long end = 0;
    if (!frame_at(fd, start, L->shift, false, L->body, &got, &end) || end != p) return TRC_POS_NOFRAME;
    got.seqno = tl->ts.seqno;
    L->last = got;
    L->last_end = end;
    *out = got;
    return TRC_POS_OK;
}

int actloader_set_position(actloader_t *tl, const tracing_position *pos) {
    if (tl == nullptr || pos == nullptr || !zel_position_valid(pos)) return TRC_POS_INVALID;
    zel_internal::InstanceLock lock(tl->mutex);
    Loader *L = loader_of(tl);
    if (!body_buffer_ready(L)) return TRC_POS_IO;
    char path[TRC_PATH_MAX];
    zel_trace_path(path, tl->tracedir, tl->alias, pos->seqno);
    const int fd = trace_file_open(path, O_RDONLY);
    if (fd < 0) return TRC_POS_NOFILE;
    long end = TRC_FIRST_FRAME_OFFSET;
    if (pos->index > 0) {
        tracing_position got{};
        if (!frame_at(fd, pos->offset, 0, true, L->body, &got, &end)) {
            close(fd);
            return TRC_POS_NOFRAME;
        }
        if (got.index != pos->index || dsncmp(&got.commit_dsn, &pos->commit_dsn) != 0 ||
            got.tx_index != pos->tx_index) {
            close(fd);
            return TRC_POS_MISMATCH;
        }
    }
    const int was_seq = tl->ts.seqno;
    const long was_pos = tl->fp != nullptr ? stream_pos(L) : -1;
    if (actloader_seek_sequence(tl, pos->seqno) != pos->seqno) {
        close(fd);
        return TRC_POS_NOFILE;
    }
    // The file checked must be the file opened: one replaced in between
    // (a repair renaming a new file into place) is not trusted.
    const bool same = same_file(fd, fileno(tl->fp));
    close(fd);
    if (!same) {
        if (actloader_seek_sequence(tl, was_seq) == was_seq && was_pos >= 0) seek_stream(L, was_pos, SEEK_SET);
        return TRC_POS_MISMATCH;
    }
    seek_stream(L, end, SEEK_SET);
    if (pos->index > 0) {
        L->last = *pos;
        L->last_end = end;
    } else {
        L->last_end = 0;
    }
    return TRC_POS_OK;
}

} // extern "C"
