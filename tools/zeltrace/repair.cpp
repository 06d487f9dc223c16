// zeltrace repair DIR ALIAS [--apply] [--continue]: turns what a killed
// writer leaves into a trace that actracer continues.
//
// Two states need it, both in the newest file:
//   - an incomplete last frame (or header): actracer refuses the file with
//     1003.  The file is cut back to the end of its last whole frame (to 0
//     when not even the header is whole) and the cut bytes are kept beside
//     it in FILE.cut-OFFSET.
//   - a closed newest file with no successor (a kill between the two steps
//     of a rotation; on disk the same as a deliberate force_close, so only
//     with --continue): actracer refuses it with 1008.  The successor is
//     created with the header a rotation writes: the closed file's header
//     with its end values as begin values, end values unset and its own
//     path, under a fresh checksum.  actracer resumes a file that holds
//     only a current header.
// Any other damage (a bad header, a bad frame before the end, a closed file
// that ends inside a frame) is refused with the reason.  Without --apply
// nothing is changed.  Older files are not examined: zeltrace check does
// that.  The writer must not be running: a repair beside a live writer
// would cut the frame it is appending.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <murmurhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "command.h"
#include "scan.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

struct Options {
    std::string dir, alias;
    bool apply = false;
    bool cont = false;
};

// A descriptor closed on every path.
struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

std::string errno_text() { return strerror(errno); }

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Bounded copy with the writer's semantics: at most size - 1 bytes and a
// NUL; the bytes after the NUL keep what they held, as in the header a
// rotation writes.
void copy_text(char *dst, size_t size, const char *src, size_t src_width) {
    const size_t n = strnlen(src, std::min(size - 1, src_width));
    memmove(dst, src, n);
    dst[n] = '\0';
}

// The header that a rotation out of `closed` writes into the file `path`.
tracing_file_header successor_header(const tracing_file_header &closed, const std::string &path) {
    tracing_file_header h = closed;
    tracing_extract &x = h.extract;
    x.begin_commit_dsn = x.end_commit_dsn;
    copy_text(x.begin_timestamp, sizeof x.begin_timestamp, closed.extract.end_timestamp,
              sizeof closed.extract.end_timestamp);
    x.end_commit_dsn = FFPADDING;
    memset(x.end_timestamp, 0xFF, sizeof x.end_timestamp);
    copy_text(h.meta.filename, sizeof h.meta.filename, path.c_str(), path.size() + 1);
    h.meta.cksum = 0;
    uint32_t sum = 0;
    lmmh_x86_32(&h, sizeof h, 0, &sum);
    h.meta.cksum = sum;
    return h;
}

std::string end_text(const tracing_extract &x) {
    return fmt::format("change number {}, time stamp \"{}\"", dsn_text(x.end_commit_dsn),
                       printable(field_text(x.end_timestamp)));
}

// The first free name FILE.cut-OFFSET, FILE.cut-OFFSET-2, ...
int create_side_file(const std::string &path, uint64_t offset, std::string *side) {
    for (int n = 1;; ++n) {
        *side = fmt::format("{}.cut-{}", path, offset) + (n > 1 ? fmt::format("-{}", n) : "");
        const int fd = open(side->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

std::string side_name(const std::string &path, uint64_t offset) {
    std::string side;
    for (int n = 1;; ++n) {
        side = fmt::format("{}.cut-{}", path, offset) + (n > 1 ? fmt::format("-{}", n) : "");
        if (access(side.c_str(), F_OK) != 0) return side;
    }
}

// Cuts `path` to `at` bytes after copying what lies behind into a side
// file (made durable before the cut).  `size` is the size the scan saw.
std::string cut_file(const std::string &path, uint64_t at, uint64_t size) {
    Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (f.fd < 0) throw Failure(kDamaged, about(path, "cannot open for writing: " + errno_text()));
    // The writer holds this lock while it writes; a repair must not run
    // beside it.
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(f.fd, F_SETLK, &lk) != 0)
        throw Failure(kDamaged, about(path, "locked by a writer that is writing to it; stop it first"));
    struct stat st;
    if (fstat(f.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != size)
        throw Failure(kDamaged, about(path, "changed while it was examined; is a writer still running?"));

    std::string tail(size - at, '\0');
    if (pread(f.fd, tail.data(), tail.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(tail.size()))
        throw Failure(kDamaged, about(path, "cannot read the bytes to cut: " + errno_text()));
    std::string side;
    Fd s(create_side_file(path, at, &side));
    if (s.fd < 0) throw Failure(kDamaged, about(side, "cannot create: " + errno_text()));
    if (!write_all(s.fd, tail.data(), tail.size()) || fsync(s.fd) != 0)
        throw Failure(kDamaged, about(side, "cannot write: " + errno_text()));
    if (ftruncate(f.fd, static_cast<off_t>(at)) != 0)
        throw Failure(kDamaged, about(path, "cannot cut: " + errno_text()));
    (void)fsync(f.fd);
    return side;
}

void create_successor(const std::string &path, const tracing_file_header &h) {
    Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (f.fd < 0) throw Failure(kDamaged, about(path, "cannot create: " + errno_text()));
    (void)fchmod(f.fd, 0644);
    if (!write_all(f.fd, reinterpret_cast<const char *>(&h), sizeof h) || fsync(f.fd) != 0) {
        const std::string why = errno_text();
        unlink(path.c_str());
        throw Failure(kDamaged, about(path, "cannot write the header: " + why));
    }
}

int run(const Options &o) {
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);
    const TraceFile &newest = files.back();
    const std::string &path = newest.path;
    const FileScan s = scan_file(path);
    const std::string frames = fmt::format("{} whole frame{}", s.frames, s.frames == 1 ? "" : "s");

    if (s.end == End::unreadable) throw Failure(kDamaged, about(path, s.problem));
    if (s.end == End::damaged)
        throw Failure(kDamaged,
                      about(path, fmt::format("damaged at offset {}: {}.  Not repaired: repair cuts only an "
                                              "incomplete end of the newest file and continues a closed one",
                                              s.bad_offset, s.problem)));

    bool planned = false;
    bool done = false;
    if (s.end == End::incomplete) {
        const uint64_t at = s.good_end;
        const uint64_t n = s.size - at;
        fmt::print("{}\n", about(path, fmt::format("{}; incomplete at offset {}: {}", frames, s.bad_offset,
                                                   s.problem)));
        const std::string where = at == 0 ? "0 bytes (no whole header: a writer writes it anew)"
                                          : fmt::format("{} bytes (the end of its last whole {})", at,
                                                        s.frames ? "frame" : "header");
        if (o.apply) {
            const std::string side = cut_file(path, at, s.size);
            fmt::print("cut {} to {}; the {} cut bytes are in {}\n", path, where, n, side);
            done = true;
        } else {
            fmt::print("would cut {} to {} and keep the {} cut bytes in {}\n", path, where, n,
                       side_name(path, at));
            planned = true;
        }
    }

    if (s.has_header && !s.current) {
        const std::string next = trace_file_path(o.dir, o.alias, newest.seq + 1);
        fmt::print("{}\n", about(path, fmt::format("{}, closed at {}, and no file follows it: a writer refuses "
                                                   "to continue it ({})",
                                                   frames, end_text(s.header.extract), ETRC_NOTCURRENT)));
        if (!o.cont) {
            fmt::print("a forced close leaves this, and so does a writer killed between the two steps of a "
                       "rotation; for the latter, rerun with --continue to create {}\n",
                       next);
        } else {
            const tracing_file_header h = successor_header(s.header, next);
            const std::string what = fmt::format("with the header a rotation writes (begins at {}, end unset)",
                                                 end_text(s.header.extract));
            if (o.apply) {
                create_successor(next, h);
                fmt::print("created {} {}\n", next, what);
                done = true;
            } else {
                fmt::print("would create {} {}\n", next, what);
                planned = true;
            }
        }
    } else if (s.end == End::clean) {
        const std::string state = s.size == 0 ? "empty" : fmt::format("current, {}, clean end", frames);
        fmt::print("{}\n", about(path, state + ": a writer continues it; nothing to do"));
    }

    if (planned) fmt::print("dry run: nothing changed; add --apply to do it\n");
    if (done) fmt::print("a writer can now continue the trace\n");
    return kOk;
}

} // namespace

void register_repair(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "repair", "Make a trace that a killed writer left resumable: cut an incomplete last frame of the newest "
                  "file (keeping the cut bytes in FILE.cut-OFFSET), and with --continue start the successor of a "
                  "closed newest file.  Only says what it would do unless --apply is given; refuses any other "
                  "damage.  Stop the writer first.  Exit 0 nothing to do or repaired, 1 damage refused, 2 usage");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_flag("--apply", o->apply, "make the changes (without it, only say what would be done)");
    sub->add_flag("--continue", o->cont,
                  "when the newest file is closed, create its successor so that a writer continues the trace");
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
