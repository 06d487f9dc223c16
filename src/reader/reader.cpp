// The reader: actloader_t.  Creation, header load, release, the moves along
// the file sequence that callers ask for (passing a gap, a sequence number);
// database type names.  The file switch itself is in files.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qlibc.h"
#include "reader/reader.h"
#include "format/codec.h"
#include "tracing.h"
#include "common/internal.h"

namespace zel_reader {

namespace {

// Frames begin right after the header; a stream never stands inside it.
void keep_out_of_header(Loader *L) {
    if (stream_pos(L) < TRC_FIRST_FRAME_OFFSET) seek_stream(L, TRC_FIRST_FRAME_OFFSET, SEEK_SET);
}

} // namespace

bool body_buffer_ready(Loader *L) {
    if (L->body == nullptr) L->body = static_cast<char *>(malloc(kBodyBufferSize));
    return L->body != nullptr;
}

bool reader_load_header(actloader_t *tl, tracing_file_header *_header) {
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

void reader_free(actloader_t *tl) {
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
        free(L->readon_buf);
        L->readon_buf = nullptr;
        release_waiter(L);
        release_probes(L);
    }
    zel_mutex_destroy(static_cast<zel_mutex_t *>(tl->mutex));
    free(L);
}

} // namespace zel_reader

using namespace zel_reader;

namespace {

// Releases a half-made loader and reports why.
actloader_t *fail_with(Loader *L, int code) {
    actloader_t *tl = &L->pub;
    if (tl->fp != nullptr) fclose(tl->fp);
    free(L->readon_buf);
    zel_mutex_destroy(static_cast<zel_mutex_t *>(tl->mutex));
    free(L);
    trcerrno = code;
    return nullptr;
}

// The end of the unbroken run of good frames from the first frame of the
// open file (shift 0): where a reader of a newest file without a good last
// frame stands.  Reads by pread; the stream is not moved.
long end_of_good_run(Loader *L) {
    const int fd = fileno(L->pub.fp);
    uint64_t q = TRC_FIRST_FRAME_OFFSET;
    for (;;) {
        tracing_record_bracket o, c;
        if (pread(fd, &o, sizeof o, static_cast<off_t>(q)) != static_cast<ssize_t>(sizeof o)) break;
        if (zel_format::opener_verdict(o, q) != TRC_FRAME_OK) break;
        const uint64_t closer_at = q + TRC_BRACKET_SIZE + o.length;
        if (pread(fd, &c, sizeof c, static_cast<off_t>(closer_at)) != static_cast<ssize_t>(sizeof c)) break;
        if (!zel_format::extent_known(zel_format::bracket_verdict(o, c, q))) break;
        q = closer_at + TRC_BRACKET_SIZE;
    }
    return static_cast<long>(q);
}

actloader_t *open_loader(const char *_alias, const char *_dirpath, const int _options, const int flags) {
    // An alias names files inside the trace directory, never a path, and is
    // never cut into the name of another trace.
    if (!zel_names_fit(_dirpath, _alias)) {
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
    if (!reader_open_file(tl)) return fail_with(L, ETRC_NOFILE);
    int verdict;
    {
        // A new loader stands at the end of the newest file, whose last
        // frame must be whole: it returns what is appended from now on.
        zel_internal::InstanceLock lock(tl->mutex);
        seek_stream(L, 0, SEEK_END);
        tl->ts.tba = static_cast<uint32_t>(stream_pos(L));
        verdict = check_tracing(tl->filepath);
        if (verdict < 0 && (flags & TRC_LOADER_ANY_TAIL) != 0) {
            // Stands before the first byte that is not a good frame.
            const long at = end_of_good_run(L);
            seek_stream(L, at, SEEK_SET);
            tl->ts.tba = static_cast<uint32_t>(at);
            verdict = 0;
        }
    }
    if (verdict < 0) return fail_with(L, ETRC_BLOCKADDR);
    tl->load_header = reader_load_header;
    tl->get_next_record = get_next_record;
    tl->get_next_record_with_buffer = get_next_record_with_buffer;
    tl->search_file_scn = reader_search_file;
    tl->seek_position = reader_seek_position;
    tl->seek_record = reader_seek_record_number;
    tl->seek_scn = reader_seek_dsn;
    tl->tfree = reader_free;
    return tl;
}

} // namespace

extern "C" {

actloader_t *actloader(const char *_alias, const char *_dirpath, const int _options) {
    return open_loader(_alias, _dirpath, _options, 0);
}

actloader_t *actloader_open(const char *alias, const char *dir, int options, int flags) {
    if ((flags & ~TRC_LOADER_ANY_TAIL) != 0) {
        trcerrno = ETRC_NOFILE;
        return nullptr;
    }
    return open_loader(alias, dir, options, flags);
}

int actloader_pass_gap(actloader_t *tl) {
    if (tl == nullptr || tl->fp == nullptr) return 0;
    zel_internal::InstanceLock lock(tl->mutex);
    if (tl->is_current || !at_end_of_stream(tl->fp)) return 0;
    // The lowest sequence number above the open file's, then whether the
    // next file is missing: the writer creates its files in order, so a
    // next file that appears between the two looks is a rotation, no gap.
    DIR *d = opendir(tl->tracedir);
    if (d == nullptr) return 0;
    int next = 0;
    while (const struct dirent *e = readdir(d)) {
        const int seq = zel_format::name_seq(e->d_name, tl->alias);
        if (seq > tl->ts.seqno && (next == 0 || seq < next)) next = seq;
    }
    closedir(d);
    if (next <= tl->ts.seqno + 1) return 0; // none, or no gap: the next file is there
    char path[TRC_PATH_MAX];
    zel_format::build_path(path, sizeof path, tl->tracedir, tl->alias, tl->ts.seqno + 1);
    if (access(path, F_OK) == 0) return 0;
    const int was = tl->ts.seqno;
    tl->ts.seqno = next;
    if (!reader_open_file(tl)) {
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
    if (!reader_open_file(tl)) {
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
