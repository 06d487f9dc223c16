// The reader: actloader_t.  Creation, header load, the file sequence (open
// step and next-file step) and release; database type names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qlibc.h"
#include "tloader.h"
#include "trccodec.h"
#include "tracing.h"
#include "zelinternal.h"

namespace zel_loader {

namespace {

constexpr mode_t kTraceFileMode = 0644;

// Frames begin right after the header; a stream never stands inside it.
void keep_out_of_header(Loader *L) {
    if (stream_pos(L) < TRC_FIRST_FRAME_OFFSET) seek_stream(L, TRC_FIRST_FRAME_OFFSET, SEEK_SET);
}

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
// buffers; *half receives the half, for the caller that keeps the stream.
FILE *open_stream(Loader *L, const char *path, int *half) {
    FILE *fp = open_trace_stream(path);
    if (fp == nullptr) return nullptr;
    *half = L->iobuf_used == 0 ? 1 : 0;
    (void)setvbuf(fp, L->iobuf[*half], _IOFBF, sizeof L->iobuf[*half]);
    return fp;
}

} // namespace

bool read_header(FILE *fp, tracing_file_header *out) {
    // pread leaves the stream, its buffer and its position alone.
    char *dst = reinterpret_cast<char *>(out);
    size_t done = 0;
    while (done < sizeof *out) {
        const ssize_t n = pread(fileno(fp), dst + done, sizeof *out - done,
                                static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_valid_header(FILE *fp, tracing_file_header *out) {
    return read_header(fp, out) && checksum_header(out);
}

bool header_is_current(const tracing_file_header *h, bool valid) {
    return !valid || dsncmp(&h->extract.end_commit_dsn, &FFPADDING) == 0;
}

bool _trc_sequence_open(actloader_t *tl) {
    char path[TRC_PATH_MAX];
    trc_build_path(path, tl->tracedir, tl->alias, tl->ts.seqno);
    if (tl->fp != nullptr && strcmp(path, tl->filepath) == 0) return false;
    Loader *L = loader_of(tl);
    int half = 0;
    FILE *fp = open_stream(L, path, &half);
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

Switch _trc_next_open(actloader_t *tl) {
    char path[TRC_PATH_MAX];
    trc_build_path(path, tl->tracedir, tl->alias, tl->ts.seqno + 1);
    if (strcmp(path, tl->filepath) == 0) return Switch::Missing;
    Loader *L = loader_of(tl);
    int half = 0;
    FILE *fp = open_stream(L, path, &half);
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

bool body_buffer_ready(Loader *L) {
    if (L->body == nullptr) L->body = static_cast<char *>(malloc(kBodyBufferSize));
    return L->body != nullptr;
}

bool trc_load_header(actloader_t *tl, tracing_file_header *_header) {
    if (tl == nullptr || tl->fp == nullptr) return false;
    zel_internal::InstanceLock lock(tl->mutex);
    tracing_file_header *target = _header != nullptr ? _header : &tl->header;
    tracing_file_header h;
    const bool whole = read_header(tl->fp, &h);
    keep_out_of_header(loader_of(tl));
    if (!whole) return false;
    *target = h;
    return checksum_header(target);
}

void trc_free(actloader_t *tl) {
    if (tl == nullptr) return;
    Loader *L = loader_of(tl);
    {
        zel_internal::InstanceLock lock(tl->mutex);
        if (tl->fp != nullptr) {
            fclose(tl->fp);
            tl->fp = nullptr;
        }
        free(L->body);
        L->body = nullptr;
        release_waiter(L);
    }
    zel_mutex_destroy(static_cast<zel_mutex_t *>(tl->mutex));
    free(L);
}

} // namespace zel_loader

using namespace zel_loader;

namespace {

// Releases a half-made loader and reports why.
actloader_t *fail_with(Loader *L, int code) {
    actloader_t *tl = &L->pub;
    if (tl->fp != nullptr) fclose(tl->fp);
    zel_mutex_destroy(static_cast<zel_mutex_t *>(tl->mutex));
    free(L);
    trcerrno = code;
    return nullptr;
}

} // namespace

extern "C" {

actloader_t *actloader(const char *_alias, const char *_dirpath, const int _options) {
    // An alias names files inside the trace directory, never a path, and is
    // never cut into the name of another trace.
    if (!trc_names_fit(_dirpath, _alias)) {
        trcerrno = ETRC_NOFILE;
        return nullptr;
    }
    auto *L = static_cast<Loader *>(calloc(1, sizeof(Loader)));
    if (L == nullptr) {
        errno = ENOMEM;
        trcerrno = ENOMEM;
        return nullptr;
    }
    actloader_t *tl = &L->pub;
    L->read_status = TRC_READ_NONE;
    L->iobuf_used = -1;
    qstrcpy(tl->alias, sizeof tl->alias, _alias);
    qstrcpy(tl->tracedir, sizeof tl->tracedir, _dirpath);
    if ((_options & TRC_OPT_THREADSAFE) != 0) {
        tl->mutex = zel_mutex_create();
        if (tl->mutex == nullptr) {
            free(L);
            errno = ENOMEM;
            trcerrno = ENOMEM;
            return nullptr;
        }
    }
    tl->ts.seqno = get_last_tracing_seq(tl->tracedir, tl->alias);
    tl->ts.tba = 0;
    if (!_trc_sequence_open(tl)) return fail_with(L, ETRC_NOFILE);
    int verdict;
    {
        // A new loader stands at the end of the newest file, whose last
        // frame must be whole: it returns what is appended from now on.
        zel_internal::InstanceLock lock(tl->mutex);
        seek_stream(L, 0, SEEK_END);
        tl->ts.tba = static_cast<uint32_t>(stream_pos(L));
        verdict = check_tracing(tl->filepath);
    }
    if (verdict < 0) return fail_with(L, ETRC_BLOCKADDR);
    tl->load_header = trc_load_header;
    tl->get_next_record = get_next_record;
    tl->get_next_record_with_buffer = get_next_record_with_buffer;
    tl->search_file_scn = set_tracing_file_scn;
    tl->seek_position = seek_tracing_file_position;
    tl->seek_record = seek_tracing_file_record_number;
    tl->seek_scn = seek_tracing_record_scn;
    tl->tfree = trc_free;
    return tl;
}

int actloader_pass_gap(actloader_t *tl) {
    if (tl == nullptr || tl->fp == nullptr) return 0;
    zel_internal::InstanceLock lock(tl->mutex);
    if (tl->is_current || !_tfeof(tl->fp)) return 0;
    char path[TRC_PATH_MAX];
    zel_codec::build_path(path, sizeof path, tl->tracedir, tl->alias, tl->ts.seqno + 1);
    if (access(path, F_OK) == 0) return 0; // no gap: the next file is there
    // The lowest sequence number above the open file's.
    DIR *d = opendir(tl->tracedir);
    if (d == nullptr) return 0;
    int next = 0;
    while (const struct dirent *e = readdir(d)) {
        const int seq = zel_codec::name_seq(e->d_name, tl->alias);
        if (seq > tl->ts.seqno && (next == 0 || seq < next)) next = seq;
    }
    closedir(d);
    if (next == 0) return 0;
    const int was = tl->ts.seqno;
    tl->ts.seqno = next;
    if (!_trc_sequence_open(tl)) {
        tl->ts.seqno = was;
        return 0;
    }
    return next;
}

int actloader_seek_sequence(actloader_t *tl, int seqno) {
    if (tl == nullptr || seqno < 1) return 0;
    zel_internal::InstanceLock lock(tl->mutex);
    const int was = tl->ts.seqno;
    tl->ts.seqno = seqno;
    if (tl->fp != nullptr && seqno == was) {
        seek_stream(loader_of(tl), TRC_FIRST_FRAME_OFFSET, SEEK_SET);
        return seqno;
    }
    if (!_trc_sequence_open(tl)) {
        tl->ts.seqno = was;
        return 0;
    }
    return seqno;
}

char *get_database_type_to_string(unsigned char _type, char *_stringbuf) {
    const char *name;
    switch (_type) {
    case 8: name = "ORACLE"; break;
    case 53: name = "SQLServer"; break;
    case 55: name = "Mysql"; break;
    case 65: name = "Altibase"; break;
    case 70: name = "Cubrid"; break;
    case 113: name = "Tibero"; break;
    case 144: name = "Postgresql"; break;
    default: name = "Unknown"; break;
    }
    return qstrcpy(_stringbuf, 20, name);
}

} // extern "C"
