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
// Damage (a span that holds no good frame: a bad frame, bytes that are no
// frame, the cut tail of a closed file) is never taken for an incomplete
// end: the scan resynchronises after it, so an end is incomplete only when
// no good frame follows the last whole one.  Faced with damage anywhere in
// the trace, repair says where and refuses; with --drop-damaged it rewrites
// each damaged file without its damaged spans: the good frames keep their
// bytes (their openers' tba take their new offsets), the removed bytes are
// kept beside the file in FILE.cut-OFFSET, one side file per span, and the
// rewritten file replaces the old one in one rename.  A bad header is
// refused in any case.  Without --apply nothing is changed.  The writer
// must not be running: a repair beside a live writer would cut the frame it
// is appending.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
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
    bool drop_damaged = false;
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

// Takes the writer's lock on an open descriptor of the file: a repair must
// not run beside a writer.
void refuse_if_locked(int fd, const std::string &path) {
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lk) != 0)
        throw Failure(kDamaged, about(path, "locked by a writer that is writing to it; stop it first"));
}

// Cuts `path` to `at` bytes after copying what lies behind into a side
// file (made durable before the cut).  `size` is the size the scan saw.
std::string cut_file(const std::string &path, uint64_t at, uint64_t size) {
    Fd f(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) throw Failure(kDamaged, about(path, "cannot open for writing: " + errno_text()));
    refuse_if_locked(f.fd, path);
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

std::string spans_text(const FileScan &f) {
    std::string out;
    for (const Span &d : f.damage)
        out += fmt::format("\n  damaged at offset {} ({} byte{}): {}", d.offset, d.length, d.length == 1 ? "" : "s",
                           d.reason);
    return out;
}

// Rewrites `f` without its damaged spans (and without an incomplete tail):
// the header as it is, then every good frame with its opener's tba set to
// its new offset.  Each removed span goes to a side file first.  Returns
// the side files.
std::vector<std::string> drop_damaged(const FileScan &f) {
    Fd in(open(f.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) throw Failure(kDamaged, about(f.path, "cannot open for writing: " + errno_text()));
    refuse_if_locked(in.fd, f.path);
    struct stat st;
    if (fstat(in.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != f.size)
        throw Failure(kDamaged, about(f.path, "changed while it was examined; is a writer still running?"));

    std::vector<Span> removed = f.damage;
    if (f.tail) removed.push_back(*f.tail);
    std::vector<std::string> sides;
    for (const Span &d : removed) {
        std::string bytes(d.length, '\0');
        if (pread(in.fd, bytes.data(), bytes.size(), static_cast<off_t>(d.offset)) != static_cast<ssize_t>(bytes.size()))
            throw Failure(kDamaged, about(f.path, "cannot read the bytes to remove: " + errno_text()));
        std::string side;
        Fd s(create_side_file(f.path, d.offset, &side));
        if (s.fd < 0) throw Failure(kDamaged, about(side, "cannot create: " + errno_text()));
        if (!write_all(s.fd, bytes.data(), bytes.size()) || fsync(s.fd) != 0)
            throw Failure(kDamaged, about(side, "cannot write: " + errno_text()));
        sides.push_back(side);
    }

    const std::string tmp = f.path + ".repair";
    Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) throw Failure(kDamaged, about(tmp, "cannot create: " + errno_text()));
    bool ok = write_all(out.fd, reinterpret_cast<const char *>(&f.header), sizeof f.header);
    uint64_t at = sizeof f.header;
    ScanOptions opt;
    opt.decode = false;
    opt.on_frame = [&](const Frame &fr) {
        if (!ok) return;
        tracing_record_bracket o = fr.opener;
        o.tba = static_cast<uint32_t>(at);
        ok = write_all(out.fd, reinterpret_cast<const char *>(&o), sizeof o) &&
             write_all(out.fd, fr.body.data(), fr.body.size()) &&
             write_all(out.fd, reinterpret_cast<const char *>(&fr.closer), sizeof fr.closer);
        at += TRC_FRAME_OVERHEAD + fr.body.size();
    };
    const FileScan again = scan_file(f.path, opt);
    if (again.frames != f.frames || again.size != f.size) ok = false;
    if (!ok || fsync(out.fd) != 0 || rename(tmp.c_str(), f.path.c_str()) != 0) {
        const std::string why = errno_text();
        unlink(tmp.c_str());
        throw Failure(kDamaged, about(f.path, "cannot rewrite it: " + why));
    }
    return sides;
}

int run(const Options &o) {
    const TraceScan t = scan_trace(o.dir, o.alias, [] {
        ScanOptions opt;
        opt.decode = false;
        return opt;
    }());
    const FileScan &s = t.files.back();
    const std::string &path = s.path;
    const std::string frames = fmt::format("{} whole frame{}", s.frames, s.frames == 1 ? "" : "s");

    for (const FileScan &f : t.files)
        if (f.end == End::unreadable) throw Failure(kDamaged, about(f.path, f.problem));
    for (const FileScan &f : t.files)
        if (f.has_header && !f.checksum_ok)
            throw Failure(kDamaged, about(f.path, "the header's checksum does not hold.  Not repaired: repair "
                                                  "keeps headers as they are"));

    bool planned = false;
    bool done = false;
    // Damaged spans anywhere: refused, or with --drop-damaged removed.
    std::vector<const FileScan *> damaged;
    for (const FileScan &f : t.files)
        if (!f.damage.empty()) damaged.push_back(&f);
    if (!damaged.empty() && !o.drop_damaged) {
        std::string list;
        for (const FileScan *f : damaged) list += fmt::format("\n{}{}", printable(f->path), spans_text(*f));
        throw Failure(kDamaged,
                      fmt::format("damage with good frames around it:{}\nNot repaired: repair never removes a good "
                                  "frame, and cuts only an incomplete end (no good frame after it).  Rerun with "
                                  "--drop-damaged to rewrite these files without their damaged spans (the removed "
                                  "bytes are kept in FILE.cut-OFFSET)",
                                  list));
    }
    for (const FileScan *f : damaged) {
        fmt::print("{}\n", about(f->path, fmt::format("{} good frame{}{}", f->frames, f->frames == 1 ? "" : "s",
                                                      spans_text(*f))));
        if (o.apply) {
            const std::vector<std::string> sides = drop_damaged(*f);
            fmt::print("rewrote {} without {} damaged span{}; the removed bytes are in", f->path, sides.size(),
                       sides.size() == 1 ? "" : "s");
            for (const std::string &side : sides) fmt::print(" {}", side);
            fmt::print("\n");
            done = true;
        } else {
            fmt::print("would rewrite {} without its damaged span{} and keep the removed bytes beside it\n", f->path,
                       f->damage.size() == 1 ? "" : "s");
            planned = true;
        }
    }

    // An incomplete end of the newest file, with no damage before it (or
    // none left after the rewrite above).
    if (s.end == End::incomplete || (s.tail && damaged.empty())) {
        const uint64_t at = s.tail ? s.tail->offset : s.good_end;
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
        const std::string next = trace_file_path(o.dir, o.alias, s.seq + 1);
        fmt::print("{}\n", about(path, fmt::format("{}, closed at {}, and no file follows it: a writer refuses "
                                                   "to continue it ({})",
                                                   frames, end_text(s.header.extract), ETRC_NOTCURRENT)));
        if (!o.cont) {
            fmt::print("a forced close leaves this, and so does a writer killed between the two steps of a "
                       "rotation; for the latter, rerun with --continue to create {}\n",
                       next);
        } else {
            tracing_file_header h = s.header;
            if (!tracing_successor_header(&h, next.c_str()))
                throw Failure(kDamaged, about(path, "cannot make the header of its successor"));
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
    } else if (s.end == End::clean && damaged.empty()) {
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
                  "closed newest file.  Only says what it would do unless --apply is given; refuses damage (a bad "
                  "frame with good ones after it) unless --drop-damaged.  Stop the writer first.  Exit 0 nothing to do or repaired, 1 damage refused, 2 usage");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_flag("--apply", o->apply, "make the changes (without it, only say what would be done)");
    sub->add_flag("--drop-damaged", o->drop_damaged,
                  "rewrite files with damaged spans without them (the removed bytes kept in FILE.cut-OFFSET); "
                  "without it, damage is refused");
    sub->add_flag("--continue", o->cont,
                  "when the newest file is closed, create its successor so that a writer continues the trace");
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
