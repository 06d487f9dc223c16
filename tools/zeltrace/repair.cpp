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
// What a power loss leaves besides (powercut.h) is repaired too: a header
// rewrite cut between sectors, an end that is no frame, a file left current
// before its successor, an empty file after a current one, files after a
// gap.  Any other damage (a bad header, a bad frame before the end, a
// closed file that ends inside a frame) is refused with the reason.
// Without --apply nothing is changed.  The writer must not be running: a
// repair beside a live writer would cut the frame it is appending, so
// --apply refuses a trace that has one (tracing_writer_active).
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
#include "powercut.h"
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
    Fd f(trace_file_open(path.c_str(), O_RDWR));
    if (f.fd < 0) throw Failure(kDamaged, about(path, "cannot open for writing: " + open_failure(errno)));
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

// Puts `h` over the header of `path`, the header it had kept in FILE.header
// (FILE.header-2, ...) and made durable first.  Returns the side file.
std::string reseal(const std::string &path, const tracing_file_header &old, const tracing_file_header &h) {
    std::string side;
    int sfd = -1;
    for (int n = 1; sfd < 0; ++n) {
        side = path + ".header" + (n > 1 ? fmt::format("-{}", n) : "");
        sfd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (sfd < 0 && errno != EEXIST) throw Failure(kDamaged, about(side, "cannot create: " + errno_text()));
    }
    Fd s(sfd);
    if (!write_all(s.fd, reinterpret_cast<const char *>(&old), sizeof old) || fsync(s.fd) != 0)
        throw Failure(kDamaged, about(side, "cannot write: " + errno_text()));
    Fd f(trace_file_open(path.c_str(), O_RDWR));
    if (f.fd < 0) throw Failure(kDamaged, about(path, "cannot open for writing: " + open_failure(errno)));
    if (pwrite(f.fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || fsync(f.fd) != 0)
        throw Failure(kDamaged, about(path, "cannot write the header: " + errno_text()));
    return side;
}

void create_successor(const std::string &path, const tracing_file_header &h) {
    Fd f(trace_file_open(path.c_str(), O_WRONLY | O_CREAT));
    if (f.fd < 0) throw Failure(kDamaged, about(path, "cannot create: " + errno_text()));
    (void)fchmod(f.fd, 0644);
    if (!write_all(f.fd, reinterpret_cast<const char *>(&h), sizeof h) || fsync(f.fd) != 0) {
        const std::string why = errno_text();
        unlink(path.c_str());
        throw Failure(kDamaged, about(path, "cannot write the header: " + why));
    }
}

int run(const Options &o);

int run(const Options &o) {
    // A repair beside a live writer would cut the frame it is appending.
    if (o.apply && tracing_writer_active(o.alias.c_str(), o.dir.c_str()) == 1)
        throw Failure(kDamaged, about(o.dir, fmt::format("a writer has the trace {} open; stop it first (nothing "
                                                         "was changed)",
                                                         o.alias)));
    const std::vector<TraceFile> files = list_trace(o.dir, o.alias);
    if (files.empty())
        throw Failure(kUsage, about(trace_file_path(o.dir, o.alias, 1), "no file of the trace in the directory"));
    // Files after a gap in the sequence: no reader gets past the gap, and a
    // power loss leaves one when the creation of a later file reached the
    // disk and an earlier one's did not.  They are set aside (NAME.gap), so
    // that the trace ends before the gap and a writer continues it there.
    for (size_t i = 1; i < files.size(); ++i) {
        if (files[i].seq == files[i - 1].seq + 1) continue;
        fmt::print("{}\n", about(files[i - 1].path, fmt::format("file {} is missing after it; {} later file{} "
                                                                "cannot be reached by a reader",
                                                                files[i - 1].seq + 1, files.size() - i,
                                                                files.size() - i == 1 ? "" : "s")));
        for (size_t k = i; k < files.size(); ++k) {
            const std::string aside = files[k].path + ".gap";
            if (!o.apply) {
                fmt::print("would rename {} to {}\n", files[k].path, aside);
            } else if (rename(files[k].path.c_str(), aside.c_str()) != 0) {
                throw Failure(kDamaged, about(files[k].path, "cannot rename: " + errno_text()));
            } else {
                fmt::print("renamed {} to {}\n", files[k].path, aside);
            }
        }
        if (!o.apply) {
            fmt::print("dry run: nothing changed; add --apply to do it\n");
            return kOk;
        }
        return run(o);
    }
    const TraceFile &newest = files.back();
    const std::string &path = newest.path;
    bool planned = false;
    bool done = false;
    // A file left current although the next one exists: its rotation's
    // closing header was lost (a power loss) while the next file was kept.
    // It gets the end values the rotation wrote, the next file's begin.
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        if (files[i + 1].seq != files[i].seq + 1) continue;
        const auto h = read_header(files[i].path);
        const auto next = read_header(files[i + 1].path);
        if (!h || !next || !checksum_header(&*h) || !checksum_header(&*next) ||
            !dsn_unset(h->extract.end_commit_dsn))
            continue;
        tracing_file_header closed = *h;
        closed.extract.end_commit_dsn = next->extract.begin_commit_dsn;
        copy_text(closed.extract.end_timestamp, sizeof closed.extract.end_timestamp, next->extract.begin_timestamp,
                  sizeof next->extract.begin_timestamp);
        closed.meta.cksum = 0;
        uint32_t sum = 0;
        lmmh_x86_32(&closed, sizeof closed, 0, &sum);
        closed.meta.cksum = sum;
        fmt::print("{}\n", about(files[i].path, fmt::format("current, but {} follows it: its rotation's closing "
                                                            "header was lost",
                                                            files[i + 1].name)));
        if (o.apply) {
            const std::string side = reseal(files[i].path, *h, closed);
            fmt::print("closed {} at {} (where {} begins); its old header is in {}\n", files[i].path,
                       end_text(closed.extract), files[i + 1].name, side);
            done = true;
        } else {
            fmt::print("would close it at {} (where {} begins)\n", end_text(closed.extract), files[i + 1].name);
            planned = true;
        }
    }
    // An empty newest file after one that is still current: the rotation
    // that created it lost its closing header.  The empty file holds
    // nothing; it is set aside so that a writer continues the file before.
    if (files.size() > 1 && file_size(path).value_or(1) == 0 && files[files.size() - 2].seq == newest.seq - 1) {
        const auto prev = read_header(files[files.size() - 2].path);
        if (prev && checksum_header(&*prev) && dsn_unset(prev->extract.end_commit_dsn)) {
            const std::string aside = path + ".empty";
            fmt::print("{}\n", about(path, fmt::format("empty, and {} before it is still current: the rotation "
                                                       "that created it was cut before it closed that file",
                                                       files[files.size() - 2].name)));
            if (!o.apply) {
                fmt::print("would rename it to {} so that a writer continues {}\n", aside, files[files.size() - 2].name);
                fmt::print("dry run: nothing changed; add --apply to do it\n");
                return kOk;
            }
            if (rename(path.c_str(), aside.c_str()) != 0)
                throw Failure(kDamaged, about(path, "cannot rename: " + errno_text()));
            fmt::print("renamed {} to {}\n", path, aside);
            return run(o);
        }
    }
    FileScan s = scan_file(path);
    // What a power loss leaves beyond a cut last frame (powercut.h): a
    // header rewrite kept in part, and an end that is no frame.
    if (s.has_header && !s.checksum_ok) {
        const auto prev = files.size() > 1 && files[files.size() - 2].seq == newest.seq - 1
                              ? read_header(files[files.size() - 2].path)
                              : std::nullopt;
        std::optional<tracing_file_header> h = resealed_header(s.header, prev);
        // A header lost while frames after it were kept: the one its
        // rotation wrote follows from the closed file before it.
        // Only where a sector of it is all zero: a write that never reached
        // the disk, not bytes that changed.
        bool hole = false;
        for (size_t at = 0; at < sizeof s.header; at += 512) {
            const char *p = reinterpret_cast<const char *>(&s.header) + at;
            hole = hole || std::all_of(p, p + 512, [](char c) { return c == 0; });
        }
        if (!h && hole && prev && checksum_header(&*prev) && !dsn_unset(prev->extract.end_commit_dsn))
            h = successor_header(*prev, path);
        if (h) {
            fmt::print("{}\n", about(path, "the header checksum does not hold; a power loss cut its write, and the "
                                            "current header it stood for is known"));
            if (!o.apply) {
                fmt::print("would write it back as current, with its checksum, keeping the old bytes in {}.header\n",
                           path);
                fmt::print("dry run: nothing changed; add --apply to do it\n");
                return kOk;
            }
            const std::string side = reseal(path, s.header, *h);
            fmt::print("wrote the header of {} back as current; its old bytes are in {}\n", path, side);
            done = true;
            s = scan_file(path);
        }
    }
    // A header that never reached the file whole, with no frame after it:
    // what a power loss leaves of a file's first header write.  Cut to 0 as
    // a header cut short is; a writer writes it anew.
    if (s.has_header && !s.checksum_ok) {
        Fd f(trace_file_open(path.c_str(), O_RDONLY));
        if (f.fd >= 0 && !whole_frame_after(f.fd, TRC_FIRST_FRAME_OFFSET, s.size)) {
            s.end = End::incomplete;
            s.has_header = false;
            s.good_end = 0;
            s.frames = 0;
            s.bad_offset = 0;
            s.problem = "the header does not hold its checksum and no frame follows it (a header write cut short)";
        }
    }
    if (s.end == End::damaged && s.current) {
        Fd f(trace_file_open(path.c_str(), O_RDONLY));
        if (f.fd >= 0 && !whole_frame_after(f.fd, s.bad_offset + 1, s.size)) {
            s.end = End::incomplete;
            s.problem += " and no whole frame follows (what a power loss leaves)";
        }
    }
    const std::string frames = fmt::format("{} whole frame{}", s.frames, s.frames == 1 ? "" : "s");

    if (s.end == End::unreadable) throw Failure(kDamaged, about(path, s.problem));
    if (s.end == End::damaged)
        throw Failure(kDamaged,
                      about(path, fmt::format("damaged at offset {}: {}.  Not repaired: repair cuts only an "
                                              "incomplete end of the newest file and continues a closed one",
                                              s.bad_offset, s.problem)));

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
