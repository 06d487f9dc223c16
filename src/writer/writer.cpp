// The writer: actracer_t creation (new trace or resumption of the newest
// file), opening files, flushing and release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "writer/writer.h"
#include "format/codec.h"

using zel_internal::InstanceLock;

namespace zel_writer {

namespace {

enum class Start {
    fresh,        // no file of the alias: file 1 is created
    resume,       // the newest file holds a current header (and frames)
    resume_empty, // the newest file is empty
};

// Releases a half-made instance and reports `code`.
actracer_t *fail(Tracer *t, int code) {
    if (t->pub.fp != nullptr) fclose(t->pub.fp);
    if (t->lock_fd >= 0) close(t->lock_fd);
    if (t->file_lock_fd >= 0) close(t->file_lock_fd);
    zel_mutex_destroy(static_cast<zel_mutex_t *>(t->pub.mutex));
    free(t->frame);
    free(t);
    trcerrno = code;
    return nullptr;
}

// An empty newest file after file 1 was created by a rotation that was
// interrupted before it wrote the header.  Its image is what that rotation
// would have written: the previous file's header, begin values taken from
// its end values, end values unset, and its own path.  Without a readable
// previous header the image stays empty.
void adopt_previous_header(actracer_t *w) {
    char prev[TRC_PATH_MAX];
    zel_trace_path(prev, w->tracedir, w->alias, w->ts.seqno - 1);
    const int fd = trace_file_open(prev, O_RDONLY);
    if (fd < 0) return;
    tracing_file_header h;
    const bool ok = pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && checksum_header(&h);
    close(fd);
    if (!ok) return;
    const ACDSN end = h.extract.end_commit_dsn;
    zel_format::successor_header(&h, w->filepath, end, h.extract.end_timestamp);
    w->header = h;
}

// Takes the lock of the trace file of `seq` for a starting writer, which
// already holds the lock file: -1 when another writer holds that file or
// the one before it (which a live writer still holds while it rotates),
// else 0, with *held the descriptor that holds the lock (-1 when the file
// cannot be opened for writing, which the checks that follow report).  The
// directory is scanned again after the lock is taken: when a rotation made
// a newer file meanwhile, that file is the one to take.
int lock_newest(actracer_t *w, int *seq, int *held) {
    *held = -1;
    for (int tries = 0; tries < 16; ++tries) {
        char path[TRC_PATH_MAX];
        zel_trace_path(path, w->tracedir, w->alias, *seq);
        const int fd = trace_file_open(path, O_RDWR);
        if (fd >= 0) {
            const int rc = zel_trace_lock(fd);
            if (rc == -1) {
                close(fd);
                return -1;
            }
            if (rc != 0) {
                close(fd);
                return 0;
            }
        }
        if (*seq > 1) {
            zel_trace_path(path, w->tracedir, w->alias, *seq - 1);
            if (zel_file_locked(path) == 1) {
                if (fd >= 0) close(fd);
                return -1;
            }
        }
        const int again = get_last_tracing_seq(w->tracedir, w->alias);
        if (again == *seq) {
            *held = fd;
            return 0;
        }
        if (fd >= 0) close(fd);
        *seq = again;
        if (again <= 0) return 0;
    }
    return -1; // the trace keeps rotating under us: some writer is live
}

// Takes the lock of a file the writer has just created, which nobody else
// holds for longer than a starting writer's look at it (lock_newest).
bool lock_created(int fd) {
    for (int tries = 0; tries < 1000; ++tries) {
        const int rc = zel_trace_lock(fd);
        if (rc == 0) return true;
        if (rc != -1) return false;
        struct timespec ts = {0, 1000000L};
        nanosleep(&ts, nullptr);
    }
    return false;
}

} // namespace

// Opens the file of ts.seqno: the existing newest file when the constructor
// resumes it, otherwise a new file, created exclusively.  Whatever stands in
// the way of a new file (a file, a link, a FIFO) makes the open fail and is
// left alone.
//
// The file's lock comes with it: a resumed file is the one the constructor
// locked (its descriptor is shared), a created one is locked here.  On
// success *lock_fd is a descriptor of the new file's open file holding the
// lock, for the caller to keep once the file is current.
static FILE *open_trace_file(Tracer *t, const char *path, int *lock_fd) {
    const bool create = !t->open_existing;
    int fd = -1;
    if (!create && t->file_lock_fd >= 0)
        fd = fcntl(t->file_lock_fd, F_DUPFD_CLOEXEC, 0);
    else
        fd = trace_file_open(path, create ? O_RDWR | O_CREAT : O_RDWR);
    if (fd < 0) return nullptr;
    const bool locked = create ? lock_created(fd) : t->file_lock_fd >= 0 || zel_trace_lock(fd) == 0;
    if (!locked) {
        // Another writer took the file we made: it is its file now.
        close(fd);
        return nullptr;
    }
    const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE *fp = keep < 0 ? nullptr : fdopen(fd, "r+b");
    if (fp == nullptr) {
        if (keep >= 0) close(keep);
        close(fd);
        if (create) unlink(path);
        return nullptr;
    }
    if (create) t->dir_unsynced = true;
    t->open_existing = false;
    *lock_fd = keep;
    return fp;
}

bool writer_open_file(actracer_t *trc) {
    char newfilepath[TRC_PATH_MAX];
    zel_trace_path(newfilepath, trc->tracedir, trc->alias, trc->ts.seqno);

    if (trc->fp == nullptr || strcmp(trc->filepath, newfilepath) != 0) {
        Tracer *t = tracer_of(trc);
        int lock_fd = -1;
        FILE *fp = open_trace_file(t, newfilepath, &lock_fd);
        if (fp == nullptr) return false;
        // The new file is locked: the old one's lock may go.
        if (t->file_lock_fd >= 0) close(t->file_lock_fd);
        t->file_lock_fd = lock_fd;
        if (trc->fp == nullptr) {
            (void)fchmod(fileno(fp), 0644);
        } else {
            // The file left behind gets its final bits; the new one gets
            // them when it is left in turn.
            (void)fchmod(fileno(trc->fp), 0644);
            (void)fclose(trc->fp);
        }
        trc->fp = fp;
        qstrcpy(trc->filepath, sizeof trc->filepath, newfilepath);
        stream_track_open(tracer_of(trc));
    }
    trc->nextrotate = rotation_deadline(time(nullptr), trc->rotateinterval);
    trc->index = 1;
    return true;
}

bool writer_flush(actracer_t *self) {
    if (self == nullptr) return false;
    InstanceLock lock(self->mutex);
    if (self->fp == nullptr) return true; // nothing to flush
    Tracer *t = tracer_of(self);
    return t->sync_each ? sync_durable(t) : stream_push(t);
}

} // namespace zel_writer

using namespace zel_writer;

extern "C" bool actracer_sync(actracer_t *self) {
    if (self == nullptr) return false;
    InstanceLock lock(self->mutex);
    if (self->fp == nullptr) return false;
    return sync_durable(tracer_of(self));
}

namespace zel_writer {

void writer_free(actracer_t *self) {
    if (self == nullptr) return;
    Tracer *t = tracer_of(self);
    {
        InstanceLock lock(self->mutex);
        if (self->fp != nullptr) {
            (void)writer_flush(self);
            (void)fclose(self->fp);
            self->fp = nullptr;
        }
    }
    // The exclusion ends last: until here the instance may still write.
    if (t->file_lock_fd >= 0) close(t->file_lock_fd);
    t->file_lock_fd = -1;
    if (t->lock_fd >= 0) close(t->lock_fd);
    t->lock_fd = -1;
    zel_mutex_destroy(static_cast<zel_mutex_t *>(self->mutex));
    self->mutex = nullptr;
    free(t->frame);
    free(t);
}

} // namespace zel_writer

using namespace zel_writer;

extern "C" actracer_t *actracer(const char *_alias, const char *_dirpath, int64_t _rotateoffset,
                                int32_t _rotateinterval, int32_t _options) {
    auto *t = static_cast<Tracer *>(calloc(1, sizeof(Tracer)));
    if (t == nullptr) {
        errno = ENOMEM;
        trcerrno = ENOMEM;
        return nullptr;
    }
    actracer_t *w = &t->pub;
    t->lock_fd = -1;
    t->file_lock_fd = -1;

    // The alias is used literally in file names: one that would be cut, or
    // lead out of the directory, and a directory that leaves no room for
    // whole file names, are refused rather than cut into another trace.
    if (!zel_names_fit(_dirpath, _alias)) return fail(t, ETRC_ACCESS);
    qstrcpy(w->alias, sizeof w->alias, _alias);
    qstrcpy(w->tracedir, sizeof w->tracedir, _dirpath);
    if (_rotateinterval > 0) w->rotateinterval = _rotateinterval;
    if (_rotateoffset > 0) w->rotateoffset = static_cast<uint64_t>(_rotateoffset);

    if (_options & TRC_OPT_THREADSAFE) {
        w->mutex = zel_mutex_create();
        if (w->mutex == nullptr) {
            errno = ENOMEM;
            return fail(t, ENOMEM);
        }
    }
    if (_options & TRC_OPT_FLUSH) w->trcflush = true;
    if (_options & TRC_OPT_SYNC) t->sync_each = true;
    if (_options & TRC_OPT_CHECKSUM) t->checksum = true;

    // One writer per trace, taken before anything is looked at, so that what
    // the checks below see stays true while this instance lives.
    t->lock_fd = zel_writer_lock(w->tracedir, w->alias);
    if (t->lock_fd == -1) return fail(t, ETRC_PERM);
    if (t->lock_fd < 0) {
        // No lock file can be made here: the directory is missing or not
        // writable, which the codes below tell apart as they always have.
        const int s = get_last_tracing_seq(w->tracedir, w->alias);
        return fail(t, s > 0 ? ETRC_ACCESS : ETRC_OPEN);
    }

    Start start = Start::fresh;
    int seq = get_last_tracing_seq(w->tracedir, w->alias);
    // The lock file may have been deleted or replaced under a live writer,
    // which still holds the lock of its current file.
    if (seq > 0 && lock_newest(w, &seq, &t->file_lock_fd) != 0) return fail(t, ETRC_PERM);
    if (seq <= 0) {
        w->ts.seqno = 1;
    } else {
        w->ts.seqno = seq;
        char path[TRC_PATH_MAX];
        zel_trace_path(path, w->tracedir, w->alias, seq);
        if (access(w->tracedir, W_OK) != 0) return fail(t, ETRC_ACCESS);
        const int frames = check_tracing(path);
        if (frames == -9999) {
            start = Start::resume_empty;
        } else {
            // A file that holds exactly its header (saved before its first
            // frame) has no last frame; its header alone decides.
            struct stat st;
            const bool header_only =
                lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size == static_cast<off_t>(TRC_HEADER_SIZE);
            if (frames < 0 && !header_only) return fail(t, ETRC_BLOCKADDR);
            if (check_header(path) < 0) return fail(t, ETRC_NOTCURRENT);
            start = Start::resume;
        }
    }
    w->ts.tba = 0;

    t->open_existing = start != Start::fresh;
    if (!writer_open_file(w)) return fail(t, ETRC_OPEN);
    // A resumed file keeps its header: the first append rewrites the image,
    // so the image starts as the file's own header.
    if (start == Start::resume && !read_current_header(t, &w->header))
        return fail(t, ETRC_NOTCURRENT);
    if (start == Start::resume_empty && w->ts.seqno > 1) adopt_previous_header(w);

    w->save_header = save_header;
    w->load_header = load_header;
    w->set_os = set_os;
    w->set_db = set_database;
    w->set_extract = set_extract;
    w->append_record = append_record;
    w->force_close = force_close;
    w->tflush = writer_flush;
    w->tfree = writer_free;
    return w;
}
