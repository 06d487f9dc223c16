// The reader's file switch: the open step (the file of ts.seqno) and the
// next-file step (the file after it, once its whole header is there), with
// the header reads they rely on.  The frame reader and positioning call
// them with the instance lock held (reader.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/internal.h"
#include "common/qlibc.h"
#include "format/codec.h"
#include "reader/reader.h"
#include "tracing.h"

namespace zel_reader {

namespace {

constexpr mode_t kTraceFileMode = 0644;

// The header of a stream fresh from fopen, read through the stream: when it
// is whole the stream stands at the first frame with no seek, and the read
// that fetched the header has buffered the first frames too.
bool read_opening_header(FILE *fp, tracing_file_header *out) {
    static_assert(sizeof *out == TRC_FIRST_FRAME_OFFSET, "frames follow the header");
    return fread_unlocked(out, sizeof *out, 1, fp) == 1;
}

// A read-only stream on a trace file, opened without following a link and
// only when it is a regular file (never blocking on a FIFO); null otherwise.
FILE *open_trace_stream(const char *path) {
    const int fd = trace_file_open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr) close(fd);
    return fp;
}

// A file the loader leaves, or first opens, gets the trace files' mode.
// Only a file whose permission bits differ is changed: reading writes
// nothing, not even the file's inode change time, where the bits are right.
void set_trace_mode(FILE *fp) {
    struct stat st;
    const int fd = fileno(fp);
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == kTraceFileMode) return;
    (void)fchmod(fd, kTraceFileMode);
}

} // namespace

namespace {

// Opens path read-only with the free half of the instance's stream
// buffers (the larger ones for a file read on into); *half receives the
// half, for the caller that keeps the stream.  The open stream holds the
// other half of either pair, so the two never share bytes.
FILE *open_stream(Loader *L, const char *path, int *half, bool read_on) {
    FILE *fp = open_trace_stream(path);
    if (fp == nullptr) return nullptr;
    *half = L->iobuf_used == 0 ? 1 : 0;
    if (read_on && L->readon_buf == nullptr) L->readon_buf = static_cast<char *>(malloc(2 * kReadOnBuffer));
    if (read_on && L->readon_buf != nullptr)
        (void)setvbuf(fp, L->readon_buf + static_cast<size_t>(*half) * kReadOnBuffer, _IOFBF, kReadOnBuffer);
    else
        (void)setvbuf(fp, L->iobuf[*half], _IOFBF, sizeof L->iobuf[*half]);
    return fp;
}

} // namespace

namespace {

bool pread_header(int fd, tracing_file_header *out) {
    char *dst = reinterpret_cast<char *>(out);
    size_t done = 0;
    while (done < sizeof *out) {
        const ssize_t n = pread(fd, dst + done, sizeof *out - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool read_header(FILE *fp, tracing_file_header *out) {
    // pread leaves the stream, its buffer and its position alone.
    return pread_header(fileno(fp), out);
}

int probe_header(const actloader_t *tl, int seq, tracing_file_header *out, bool *valid, mode_t *mode) {
    char path[TRC_PATH_MAX];
    zel_trace_path(path, tl->tracedir, tl->alias, seq);
    struct stat st;
    const int fd = zel_trace_file_open_stat(path, O_RDONLY, &st);
    if (fd < 0) return -1;
    *mode = st.st_mode & 07777;
    *valid = pread_header(fd, out) && checksum_header(out);
    return fd;
}

void leave_probed_file(int fd, mode_t mode) {
    if (mode != kTraceFileMode) (void)fchmod(fd, kTraceFileMode);
    close(fd);
}

bool read_valid_header(FILE *fp, tracing_file_header *out) {
    return read_header(fp, out) && checksum_header(out);
}

bool header_is_current(const tracing_file_header *h, bool valid) {
    return !valid || !zel_format::header_closed(*h);
}

bool reader_open_file(actloader_t *tl) {
    char path[TRC_PATH_MAX];
    zel_trace_path(path, tl->tracedir, tl->alias, tl->ts.seqno);
    if (tl->fp != nullptr && strcmp(path, tl->filepath) == 0) return false;
    Loader *L = loader_of(tl);
    int half = 0;
    FILE *fp = open_stream(L, path, &half, false);
    if (fp == nullptr) return false;
    if (tl->fp == nullptr) {
        set_trace_mode(fp);
    } else {
        set_trace_mode(tl->fp);
        fclose(tl->fp);
    }
    tl->fp = fp;
    L->iobuf_used = half;
    qstrcpy(tl->filepath, sizeof tl->filepath, path);

    // The header as it is now; one caught mid-write counts as current, so
    // that reading the file keeps looking at it until it settles.
    const bool whole = read_opening_header(fp, &tl->header);
    if (whole) {
        L->pos = TRC_FIRST_FRAME_OFFSET;
    } else {
        memset(&tl->header, 0, sizeof tl->header);
        seek_stream(L, TRC_FIRST_FRAME_OFFSET, SEEK_SET);
    }
    L->header_valid = whole && checksum_header(&tl->header);
    L->shift = 0;
    tl->is_current = header_is_current(&tl->header, L->header_valid);
    check_stream_pos(L);
    return true;
}

Switch reader_next_file(actloader_t *tl) {
    char path[TRC_PATH_MAX];
    zel_trace_path(path, tl->tracedir, tl->alias, tl->ts.seqno + 1);
    if (strcmp(path, tl->filepath) == 0) return Switch::Missing;
    Loader *L = loader_of(tl);
    int half = 0;
    FILE *fp = open_stream(L, path, &half, true);
    if (fp == nullptr) return Switch::Missing;
    // A writer creates the file empty and writes its header a moment later;
    // until the whole header is there the loader stays where it is.  A file
    // that holds frames after a header whose checksum fails had its whole
    // header once: its header rewrite was caught midway, or cut between its
    // sectors by a power loss.  Its frames are read, and it counts as
    // current until its header settles.
    tracing_file_header h;
    const bool whole = read_opening_header(fp, &h);
    const bool valid = whole && checksum_header(&h);
    struct stat st;
    const bool has_frames = fstat(fileno(fp), &st) == 0 && st.st_size > static_cast<off_t>(TRC_HEADER_SIZE);
    if (!whole || (!valid && !has_frames)) {
        fclose(fp);
        return Switch::NotReady;
    }
    set_trace_mode(tl->fp);
    fclose(tl->fp);
    tl->fp = fp;
    L->iobuf_used = half;
    qstrcpy(tl->filepath, sizeof tl->filepath, path);
    tl->ts.seqno += 1;
    tl->header = h;
    tl->is_current = header_is_current(&h, valid);
    L->pos = TRC_FIRST_FRAME_OFFSET;
    L->header_valid = valid;
    L->shift = 0;
    check_stream_pos(L);
    return Switch::Opened;
}

} // namespace zel_reader
