// The scanner: every frame and every damaged span of a file or of a whole
// trace, read-only, by the format's rules (format/codec.h).  It shares nothing
// with the reader but those rules, so the two agree on which frames are
// records and where reading resumes after damage.
//
// Reading.  Each file is opened once (no symbolic link followed, never
// blocking on something that is not a regular file) and read through a
// window of kWindow bytes that slides forward; a frame is judged where it
// lies in the window.  The file's size is taken when the scanner reaches it,
// and nothing past it is read, so a file that grows meanwhile is scanned as
// it was.  Resynchronisation after damage reads by pread (find_sync).
//
// A scanner may start inside a file (tracing_scan_file_from): it then
// judges frames from the first good one at or after the start, and its
// reads begin small and double up to kWindow, so that a scanner made to
// look at a few frames (a probe of a bisection, the end of a file) reads a
// few KiB, not a whole window.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "format/codec.h"
#include "tracing.h"

namespace {

// Larger than the largest frame, so that a frame always fits.
constexpr size_t kWindow = 1 << 20;
static_assert(kWindow >= TRC_FRAME_OVERHEAD + TRC_BODY_MAX);
// The first read of a scanner that starts inside a file.
constexpr size_t kFirstRead = 16 << 10;

struct ScanFile {
    std::string path;
    int seq;
};

// The sequence number of a lone file from its name: alias is all before the
// last underscore.
int seq_of_path(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t us = name.rfind('_');
    if (us == std::string::npos || us == 0) return 0;
    return zel_format::name_seq(name.c_str(), name.substr(0, us).c_str());
}

} // namespace

struct tracing_scanner_s {
    int options = 0;
    std::vector<ScanFile> files;
    size_t next_file = 0;

    // The open file.
    int fd = -1;
    size_t file = 0;       // index into files
    uint64_t size = 0;     // as taken when the file was reached
    uint64_t pos = 0;      // the next byte to judge
    bool current = true;   // the header is not that of a closed file
    uint32_t shift = 0;    // the shift in force (format/codec.h, find_sync)
    bool in_file = false;  // between a FILE item and the file's end

    // The window: bytes [wbase, wbase + wlen) of the open file.
    std::vector<uint8_t> window;
    uint64_t wbase = 0;
    size_t wlen = 0;
    size_t wnext = kWindow; // bytes the next slide reads (it doubles to kWindow)

    // Where the first file's frames are judged from (0: its header on), and
    // whether that start is to be synchronised to the next good frame.
    uint64_t start = 0;
    bool resync = false;

    std::vector<tracing_record_data> columns;
    std::string reason;
    bool ended = false;

    ~tracing_scanner_s() { close_file(); }

    void close_file() {
        if (fd >= 0) close(fd);
        fd = -1;
        in_file = false;
    }

    // The n bytes at off, within the file's size; nullptr when they are not
    // all there, with errno set when a read failed (0 otherwise).
    const uint8_t *fetch(uint64_t off, size_t n) {
        errno = 0;
        if (off + n > size) return nullptr;
        if (off >= wbase && off + n <= wbase + wlen) return window.data() + (off - wbase);
        // Slide: keep nothing, read from off as much as the window holds
        // (it grows to kWindow, no more than the file needs).
        const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, wnext), size - off));
        wnext = std::min(kWindow, wnext * 2);
        if (window.size() < want) window.resize(want);
        size_t got = 0;
        while (got < want) {
            const ssize_t r = pread(fd, window.data() + got, want - got, static_cast<off_t>(off + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        wbase = off;
        wlen = got;
        if (got < n) {
            if (errno == 0) size = off + got; // shorter than it was: scan what is there
            return nullptr;
        }
        return window.data() + (off - wbase);
    }

    int damage(tracing_scan_item *it, int kind, uint64_t from, uint64_t to, int verdict) {
        const ScanFile &f = files[file];
        it->kind = kind;
        it->offset = static_cast<long>(from);
        it->length = static_cast<long>(to - from);
        it->damage.path = f.path.c_str();
        it->damage.seqno = f.seq;
        it->damage.offset = it->offset;
        it->damage.length = it->length;
        it->damage.verdict = verdict;
        it->damage.reason = reason.c_str();
        pos = to;
        return kind;
    }

    int error(tracing_scan_item *it, const char *what) {
        reason = std::string(what) + ": " + strerror(errno);
        const int k = damage(it, TRC_SCAN_ERROR, pos, pos, 0);
        close_file();
        return k;
    }

    // The span from pos on holds no good frame (verdict says why): it ends
    // at the next good frame, or at the end of the file.
    // A frame whose tba alone is wrong may sit where bytes were inserted or
    // removed before it: it is taken when the frame after it agrees (and
    // step() then reads it again with the new shift: *again).
    int bad_span(tracing_scan_item *it, int verdict, bool *again) {
        zel_format::Sync next{};
        const uint64_t from = pos + (verdict == TRC_FRAME_BAD_TBA ? 0 : 1);
        if (zel_format::find_sync(fd, from, size, shift, &next)) {
            if (next.at == pos) {
                shift = next.shift;
                *again = true;
                return TRC_SCAN_END;
            }
            const int k = damage(it, TRC_SCAN_DAMAGE, pos, next.at, verdict);
            shift = next.shift;
            return k;
        }
        // No good frame up to the end: in a current file that is an
        // incomplete end (a writer may still be appending, or a crash or a
        // power loss cut what it was writing), in a closed one damage.
        return damage(it, current ? TRC_SCAN_INCOMPLETE : TRC_SCAN_DAMAGE, pos, size, verdict);
    }

    int open_next(tracing_scan_item *it) {
        file = next_file++;
        const ScanFile &f = files[file];
        it->path = f.path.c_str();
        it->seqno = f.seq;
        pos = 0;
        shift = 0;
        wbase = 0;
        wlen = 0;
        resync = file == 0 && start > TRC_FIRST_FRAME_OFFSET;
        if (resync) wnext = kFirstRead;
        fd = open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return error(it, "cannot open for reading");
        struct stat st;
        if (fstat(fd, &st) != 0) return error(it, "cannot examine");
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            reason = "not a regular file";
            const int k = damage(it, TRC_SCAN_ERROR, 0, 0, 0);
            close_file();
            return k;
        }
        size = static_cast<uint64_t>(st.st_size);
        in_file = true;
        it->kind = TRC_SCAN_FILE;
        it->offset = 0;
        it->length = static_cast<long>(size);
        it->header_whole = false;
        current = true;
        if (size < TRC_HEADER_SIZE) {
            it->header_verdict = size < 232 ? TRC_HEADER_TOO_SHORT : TRC_HEADER_SHORT_READ;
            return TRC_SCAN_FILE;
        }
        const uint8_t *h = fetch(0, TRC_HEADER_SIZE);
        if (h == nullptr) return error(it, "cannot read the header");
        memcpy(&it->header, h, sizeof it->header);
        it->header_whole = true;
        const bool sum_ok = zel_format::header_checksum(it->header) == it->header.meta.cksum;
        current = !sum_ok || !zel_format::header_closed(it->header);
        it->header_verdict = !sum_ok ? TRC_HEADER_CHECKSUM : current ? TRC_HEADER_OK : TRC_HEADER_CLOSED;
        return TRC_SCAN_FILE;
    }

    int frame_item(tracing_scan_item *it, const uint8_t *p, const tracing_record_bracket &o,
                   const tracing_record_bracket &c, size_t frame_size) {
        it->kind = TRC_SCAN_FRAME;
        it->offset = static_cast<long>(pos);
        it->length = static_cast<long>(frame_size);
        it->opener = o;
        it->closer = c;
        it->body = reinterpret_cast<const char *>(p + TRC_BRACKET_SIZE);
        it->decoded = false;
        pos += frame_size;
        return TRC_SCAN_FRAME;
    }

    int step(tracing_scan_item *it) {
        const ScanFile &f = files[file];
        it->path = f.path.c_str();
        it->seqno = f.seq;
        if (pos == 0 && resync) {
            // A start inside the file: the first good frame at or after it,
            // the bytes before it passed over quietly (a start inside a
            // frame is no damage); none there, and the file is done.
            resync = false;
            zel_format::Sync at{};
            if (start >= size || !zel_format::find_sync(fd, start, size, 0, &at)) return end_file();
            pos = at.at;
            shift = at.shift;
        }
        if (pos == 0) {
            // After the FILE item: the header, then the frames.
            if (size == 0) return end_file();
            if (size < TRC_HEADER_SIZE) {
                reason = "the file ends inside its header (" + std::to_string(size) + " of 2048 bytes)";
                return damage(it, TRC_SCAN_INCOMPLETE, 0, size, TRC_FRAME_SHORT_HEADER);
            }
            pos = TRC_HEADER_SIZE;
            tracing_file_header h;
            const uint8_t *p = fetch(0, TRC_HEADER_SIZE);
            if (p == nullptr) return error(it, "cannot read the header");
            memcpy(&h, p, sizeof h);
            if (zel_format::header_checksum(h) != h.meta.cksum) {
                reason = tracing_verdict_text(TRC_FRAME_BAD_HEADER);
                return damage(it, TRC_SCAN_DAMAGE, 0, TRC_HEADER_SIZE, TRC_FRAME_BAD_HEADER);
            }
        }
        for (;;) {
            bool again = false; // bad_span found the frame at pos good with a new shift
            if (pos >= size) return end_file();

            const uint8_t *p = fetch(pos, TRC_BRACKET_SIZE);
            if (p == nullptr) {
                if (errno != 0) return error(it, "read error");
                reason = "the file ends inside the opener of a frame";
                if (const int k = bad_span(it, TRC_FRAME_CUT, &again); !again) return k;
                continue;
            }
            tracing_record_bracket o, c;
            memcpy(&o, p, sizeof o);
            int verdict = zel_format::opener_verdict(o, pos - shift);
            if (verdict != TRC_FRAME_OK) {
                zel_format::describe(verdict, &o, nullptr, pos, &reason);
                if (const int k = bad_span(it, verdict, &again); !again) return k;
                continue;
            }
            const size_t frame_size = TRC_FRAME_OVERHEAD + size_t{o.length};
            p = fetch(pos, frame_size);
            if (p == nullptr) {
                if (errno != 0) return error(it, "read error");
                reason = "the file ends inside a frame (" + std::to_string(size - pos) + " of its " +
                         std::to_string(frame_size) + " bytes present)";
                if (const int k = bad_span(it, TRC_FRAME_CUT, &again); !again) return k;
                continue;
            }
            memcpy(&c, p + frame_size - TRC_BRACKET_SIZE, sizeof c);
            verdict = zel_format::bracket_verdict(o, c, pos - shift);
            if (verdict == TRC_FRAME_OK) verdict = zel_format::checksum_verdict(o, c, p + TRC_BRACKET_SIZE);
            if (verdict == TRC_FRAME_BAD_INDEX || verdict == TRC_FRAME_BAD_CHECKSUM) {
                // Whole brackets: damage the frame's size, the next frame follows.
                zel_format::describe(verdict, &o, &c, pos, &reason, p + TRC_BRACKET_SIZE);
                return damage(it, TRC_SCAN_DAMAGE, pos, pos + frame_size, verdict);
            }
            if (verdict != TRC_FRAME_OK) {
                zel_format::describe(verdict, &o, &c, pos, &reason);
                if (const int k = bad_span(it, verdict, &again); !again) return k;
                continue;
            }
            const uint8_t *body = p + TRC_BRACKET_SIZE;
            zel_format::Layout lay;
            if (!zel_format::record_shape(body, o.length, &lay)) {
                reason = std::string(tracing_verdict_text(TRC_FRAME_BAD_BODY)) + ": " +
                         zel_format::body_problem(body, o.length, false);
                return damage(it, TRC_SCAN_DAMAGE, pos, pos + frame_size, TRC_FRAME_BAD_BODY);
            }
            if ((options & TRC_SCAN_STRICT) != 0) {
                const std::string why = zel_format::body_problem(body, o.length, true);
                if (!why.empty()) {
                    reason = std::string(tracing_verdict_text(TRC_FRAME_STRICT_BODY)) + ": " + why;
                    return damage(it, TRC_SCAN_DAMAGE, pos, pos + frame_size, TRC_FRAME_STRICT_BODY);
                }
            }
            const int k = frame_item(it, p, o, c, frame_size);
            if ((options & TRC_SCAN_DECODE) != 0) {
                columns.resize(static_cast<size_t>(lay.col_count));
                it->record = tracing_record{};
                it->record.data = columns.empty() ? nullptr : columns.data();
                zel_format::decode_body(body, o.length, lay, &it->record, it->record.data,
                                       (options & TRC_SCAN_WHOLE_VALUES) != 0);
                it->decoded = true;
            }
            return k;
        }
    }

    int end_file() {
        close_file();
        return TRC_SCAN_END; // not returned: next() goes on with the next file
    }

    int next(tracing_scan_item *it) {
        if (ended) {
            it->kind = TRC_SCAN_END;
            return TRC_SCAN_END;
        }
        for (;;) {
            if (!in_file) {
                if (next_file >= files.size()) {
                    ended = true;
                    it->kind = TRC_SCAN_END;
                    return TRC_SCAN_END;
                }
                return open_next(it);
            }
            const int k = step(it);
            if (k != TRC_SCAN_END) return k;
        }
    }
};

namespace {

tracing_scanner *make(std::vector<ScanFile> files, int options) {
    auto *s = new (std::nothrow) tracing_scanner;
    if (s == nullptr) {
        errno = ENOMEM;
        trcerrno = ENOMEM;
        return nullptr;
    }
    try {
        s->files = std::move(files);
    } catch (const std::bad_alloc &) {
        delete s;
        errno = ENOMEM;
        trcerrno = ENOMEM;
        return nullptr;
    }
    s->options = options;
    return s;
}

} // namespace

extern "C" {

tracing_scanner *tracing_scan_file(const char *path, int options) {
    if (path == nullptr) {
        trcerrno = ETRC_NOFILE;
        return nullptr;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        trcerrno = ETRC_NOFILE;
        return nullptr;
    }
    try {
        std::vector<ScanFile> files;
        files.push_back({path, seq_of_path(path)});
        return make(std::move(files), options);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        trcerrno = ENOMEM;
        return nullptr;
    }
}

tracing_scanner *tracing_scan_file_from(const char *path, long offset, int options) {
    tracing_scanner *s = tracing_scan_file(path, options);
    if (s != nullptr && offset > 0) s->start = static_cast<uint64_t>(offset);
    return s;
}

tracing_scanner *tracing_scan_trace(const char *dir, const char *alias, int options) {
    if (dir == nullptr || alias == nullptr || alias[0] == '\0') {
        trcerrno = ETRC_NOFILE;
        return nullptr;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        trcerrno = ETRC_NOFILE;
        return nullptr;
    }
    try {
        std::vector<ScanFile> files;
        while (const struct dirent *e = readdir(d)) {
            const int seq = zel_format::name_seq(e->d_name, alias);
            if (seq > 0 && e->d_type != DT_DIR) files.push_back({std::string(dir) + "/" + e->d_name, seq});
        }
        closedir(d);
        d = nullptr;
        if (files.empty()) {
            trcerrno = ETRC_NOENT;
            return nullptr;
        }
        // By number; two names of one number ("x_7" and "x_000007") by name.
        std::sort(files.begin(), files.end(), [](const ScanFile &a, const ScanFile &b) {
            return a.seq != b.seq ? a.seq < b.seq : a.path < b.path;
        });
        return make(std::move(files), options);
    } catch (const std::bad_alloc &) {
        if (d != nullptr) closedir(d);
        errno = ENOMEM;
        trcerrno = ENOMEM;
        return nullptr;
    }
}

int tracing_scan_next(tracing_scanner *s, tracing_scan_item *item) {
    if (s == nullptr || item == nullptr) return TRC_SCAN_END;
    try {
        return s->next(item);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return s->error(item, "out of memory");
    }
}

void tracing_scan_free(tracing_scanner *s) { delete s; }

} // extern "C"
