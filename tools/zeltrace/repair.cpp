// zeltrace repair DIR ALIAS [--apply] [--continue] [--drop-damaged]: turns
// what a killed writer or a power loss leaves into a trace that actracer
// continues.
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
// gap.  Damage (a span that holds no good frame: a bad frame, bytes that
// are no frame, the cut tail of a closed file) is never taken for an
// incomplete end: an end is incomplete only when no good frame follows the
// last whole one.  Faced with damage anywhere in the trace, repair says
// where and refuses; with --drop-damaged it rewrites each damaged file
// without its damaged spans: the good frames keep their bytes (their
// openers' tba take their new offsets), the removed bytes are kept beside
// the file in FILE.cut-OFFSET, one side file per span, and the rewritten
// file replaces the old one in one rename.  A bad header that no cut write
// explains is refused.  Without --apply nothing is changed.  The writer must not be running: a
// repair beside a live writer would cut the frame it is appending, so
// --apply refuses a trace that has one (tracing_writer_active).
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

// The header a rotation out of `closed` writes into the file `path`.
tracing_file_header successor_header(const tracing_file_header &closed, const std::string &path) {
    tracing_file_header h = closed;
    if (!tracing_successor_header(&h, path.c_str()))
        throw Failure(kDamaged, about(path, "cannot make the header of its successor"));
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
    Fd in(trace_file_open(f.path.c_str(), O_RDWR));
    if (in.fd < 0) throw Failure(kDamaged, about(f.path, "cannot open for writing: " + open_failure(errno)));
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
    Fd out(trace_file_open(tmp.c_str(), O_WRONLY | O_CREAT));
    if (out.fd < 0) throw Failure(kDamaged, about(tmp, "cannot create: " + errno_text()));
    const tracing_file_header header = header_of(f);
    bool ok = write_all(out.fd, reinterpret_cast<const char *>(&header), sizeof header);
    uint64_t at = sizeof header;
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

// What a repair step that renames files leaves to the driver: go on with
// the next step, stop (a dry run said what it would do), or start over on
// the files as they now are.
enum class Next { go_on, stop, again };

// What the steps of one pass planned (dry run) or did (--apply).
struct Progress {
    bool planned = false;
    bool done = false;
};

void print_dry_run() { fmt::print("dry run: nothing changed; add --apply to do it\n"); }

std::string frames_text(const FileScan &s) {
    return fmt::format("{} whole frame{}", s.frames, s.frames == 1 ? "" : "s");
}

// A repair beside a live writer would cut the frame it is appending.
void refuse_beside_writer(const Options &o) {
    const int active = o.apply ? tracing_writer_active(o.alias.c_str(), o.dir.c_str()) : 0;
    if (active == 1)
        throw Failure(kDamaged, about(o.dir, fmt::format("a writer has the trace {} open; stop it first (nothing "
                                                         "was changed)",
                                                         o.alias)));
    if (active != 0)
        throw Failure(kDamaged, about(o.dir, fmt::format("cannot tell whether a writer has the trace {} open "
                                                         "(its lock cannot be examined); nothing was changed",
                                                         o.alias)));
}

// Files after a gap in the sequence: no reader gets past the gap, and a
// power loss leaves one when the creation of a later file reached the
// disk and an earlier one's did not.  They are set aside (NAME.gap), so
// that the trace ends before the gap and a writer continues it there.
// Only the first gap is treated; the pass after it sees the rest.
Next set_aside_files_after_gap(const Options &o, const std::vector<TraceFile> &files) {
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
            print_dry_run();
            return Next::stop;
        }
        return Next::again;
    }
    return Next::go_on;
}

// A file left current although the next one exists: its rotation's
// closing header was lost (a power loss) while the next file was kept.
// It gets the end values the rotation wrote, the next file's begin.
void close_files_left_current(const Options &o, const std::vector<TraceFile> &files, Progress *p) {
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        if (files[i + 1].seq != files[i].seq + 1) continue;
        const auto h = read_header(files[i].path);
        const auto next = read_header(files[i + 1].path);
        if (!h || !next || !checksum_header(&*h) || !checksum_header(&*next) || tracing_header_closed(&*h) != 0)
            continue;
        // The begin time stamp is a text up to its NUL (24 bytes at most).
        char ts[sizeof next->extract.begin_timestamp + 1];
        memcpy(ts, next->extract.begin_timestamp, sizeof next->extract.begin_timestamp);
        ts[sizeof next->extract.begin_timestamp] = '\0';
        tracing_file_header closed = *h;
        tracing_close_header(&closed, &next->extract.begin_commit_dsn, ts);
        fmt::print("{}\n", about(files[i].path, fmt::format("current, but {} follows it: its rotation's closing "
                                                            "header was lost",
                                                            files[i + 1].name)));
        if (o.apply) {
            const std::string side = reseal(files[i].path, *h, closed);
            fmt::print("closed {} at {} (where {} begins); its old header is in {}\n", files[i].path,
                       end_text(closed.extract), files[i + 1].name, side);
            p->done = true;
        } else {
            fmt::print("would close it at {} (where {} begins)\n", end_text(closed.extract), files[i + 1].name);
            p->planned = true;
        }
    }
}

// An empty newest file after one that is still current: the rotation
// that created it lost its closing header.  The empty file holds
// nothing; it is set aside so that a writer continues the file before.
Next set_aside_empty_newest(const Options &o, const std::vector<TraceFile> &files) {
    const TraceFile &newest = files.back();
    const std::string &path = newest.path;
    if (files.size() < 2 || file_size(path).value_or(1) != 0 || files[files.size() - 2].seq != newest.seq - 1)
        return Next::go_on;
    const TraceFile &before = files[files.size() - 2];
    const auto prev = read_header(before.path);
    if (!prev || !checksum_header(&*prev) || tracing_header_closed(&*prev) != 0) return Next::go_on;
    const std::string aside = path + ".empty";
    fmt::print("{}\n", about(path, fmt::format("empty, and {} before it is still current: the rotation "
                                               "that created it was cut before it closed that file",
                                               before.name)));
    if (!o.apply) {
        fmt::print("would rename it to {} so that a writer continues {}\n", aside, before.name);
        print_dry_run();
        return Next::stop;
    }
    if (rename(path.c_str(), aside.c_str()) != 0) throw Failure(kDamaged, about(path, "cannot rename: " + errno_text()));
    fmt::print("renamed {} to {}\n", path, aside);
    return Next::again;
}

// What a power loss leaves beyond a cut last frame (powercut.h): a header
// rewrite of the newest file kept in part, or its header lost while frames
// after it were kept.  The header it stood for goes back (s is scanned
// again then).
Next reseal_cut_header(const Options &o, const std::vector<TraceFile> &files, const ScanOptions &brackets,
                       FileScan &s, Progress *p) {
    if (!s.has_header || s.checksum_ok) return Next::go_on;
    const TraceFile &newest = files.back();
    const std::string &path = newest.path;
    const auto prev = files.size() > 1 && files[files.size() - 2].seq == newest.seq - 1
                          ? read_header(files[files.size() - 2].path)
                          : std::nullopt;
    std::optional<tracing_file_header> h = resealed_header(header_of(s), prev);
    // A header lost while frames after it were kept: the one its
    // rotation wrote follows from the closed file before it.
    // Only where a sector of it is all zero: a write that never reached
    // the disk, not bytes that changed.
    bool hole = false;
    for (size_t at = 0; at < sizeof *s.header; at += 512) {
        const char *b = reinterpret_cast<const char *>(s.header.get()) + at;
        hole = hole || std::all_of(b, b + 512, [](char c) { return c == 0; });
    }
    if (!h && hole && prev && checksum_header(&*prev) && tracing_header_closed(&*prev) == 1)
        h = successor_header(*prev, path);
    if (!h) return Next::go_on;
    fmt::print("{}\n", about(path, "the header checksum does not hold; a power loss cut its write, and the "
                                    "current header it stood for is known"));
    if (!o.apply) {
        fmt::print("would write it back as current, with its checksum, keeping the old bytes in {}.header\n", path);
        print_dry_run();
        return Next::stop;
    }
    const std::string side = reseal(path, header_of(s), *h);
    fmt::print("wrote the header of {} back as current; its old bytes are in {}\n", path, side);
    p->done = true;
    s = scan_file(path, brackets);
    return Next::go_on;
}

// A header that never reached the file whole, with no good frame after
// it: what a power loss leaves of a file's first header write.  Taken as
// an incomplete end at 0, as a header cut short is; a writer writes it
// anew.  Any other header whose checksum fails is refused.
void take_lost_first_header_as_cut(const std::string &path, FileScan &s) {
    if (s.has_header && !s.checksum_ok && s.frames == 0) {
        s.damage.clear();
        s.end = End::incomplete;
        s.has_header = false;
        s.good_end = 0;
        s.bad_offset = 0;
        s.problem = "the header does not hold its checksum and no frame follows it (a header write cut short)";
        s.tail = Span{0, s.size, TRC_FRAME_BAD_HEADER, s.problem};
    }
    if (s.has_header && !s.checksum_ok)
        throw Failure(kDamaged, about(path, "the header's checksum does not hold, and no cut write explains it.  "
                                            "Not repaired: repair keeps such a header as it is"));
}

// Damaged spans anywhere: refused, or with --drop-damaged removed.  True
// when some file holds damage.
bool drop_damaged_spans(const Options &o, const TraceScan &t, Progress *p) {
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
            p->done = true;
        } else {
            fmt::print("would rewrite {} without its damaged span{} and keep the removed bytes beside it\n", f->path,
                       f->damage.size() == 1 ? "" : "s");
            p->planned = true;
        }
    }
    return !damaged.empty();
}

// An incomplete end of the newest file, with no damage before it (or
// none left after the rewrite of drop_damaged_spans).
void cut_incomplete_end(const Options &o, const std::string &path, const FileScan &s, bool damaged, Progress *p) {
    if (s.end != End::incomplete && !(s.tail && !damaged)) return;
    const uint64_t at = s.tail ? s.tail->offset : s.good_end;
    const uint64_t n = s.size - at;
    fmt::print("{}\n", about(path, fmt::format("{}; incomplete at offset {}: {}", frames_text(s), s.bad_offset,
                                               s.problem)));
    const std::string where = at == 0 ? "0 bytes (no whole header: a writer writes it anew)"
                                      : fmt::format("{} bytes (the end of its last whole {})", at,
                                                    s.frames ? "frame" : "header");
    if (o.apply) {
        const std::string side = cut_file(path, at, s.size);
        fmt::print("cut {} to {}; the {} cut bytes are in {}\n", path, where, n, side);
        p->done = true;
    } else {
        fmt::print("would cut {} to {} and keep the {} cut bytes in {}\n", path, where, n, side_name(path, at));
        p->planned = true;
    }
}

// A closed newest file with no successor (a forced close, or a writer
// killed between the two steps of a rotation): with --continue its
// successor is created with the header a rotation writes.
void continue_closed_newest(const Options &o, const std::string &path, const FileScan &s, Progress *p) {
    const std::string next = trace_file_path(o.dir, o.alias, s.seq + 1);
    fmt::print("{}\n", about(path, fmt::format("{}, closed at {}, and no file follows it: a writer refuses "
                                               "to continue it ({})",
                                               frames_text(s), end_text(header_of(s).extract), ETRC_NOTCURRENT)));
    if (!o.cont) {
        fmt::print("a forced close leaves this, and so does a writer killed between the two steps of a "
                   "rotation; for the latter, rerun with --continue to create {}\n",
                   next);
        return;
    }
    const tracing_file_header h = successor_header(header_of(s), next);
    const std::string what = fmt::format("with the header a rotation writes (begins at {}, end unset)",
                                         end_text(header_of(s).extract));
    if (o.apply) {
        create_successor(next, h);
        fmt::print("created {} {}\n", next, what);
        p->done = true;
    } else {
        fmt::print("would create {} {}\n", next, what);
        p->planned = true;
    }
}

// One pass over the trace; a step that renames files starts a new pass.
int run(const Options &o) {
    require_trace(o.dir, o.alias);
    refuse_beside_writer(o);
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);
    const std::string &path = files.back().path;
    Progress p;
    Next next = set_aside_files_after_gap(o, files);
    if (next == Next::go_on) {
        close_files_left_current(o, files, &p);
        next = set_aside_empty_newest(o, files);
    }
    if (next == Next::again) return run(o);
    if (next == Next::stop) return kOk;

    ScanOptions brackets;
    brackets.decode = false;
    TraceScan t = scan_trace(o.dir, o.alias, brackets);
    for (const FileScan &f : t.files)
        if (f.end == End::unreadable) throw Failure(kDamaged, about(f.path, f.problem));
    FileScan &s = t.files.back();
    if (reseal_cut_header(o, files, brackets, s, &p) == Next::stop) return kOk;
    take_lost_first_header_as_cut(path, s);
    const bool damaged = drop_damaged_spans(o, t, &p);
    cut_incomplete_end(o, path, s, damaged, &p);
    if (s.has_header && !s.current) {
        continue_closed_newest(o, path, s, &p);
    } else if (s.end == End::clean && !damaged) {
        const std::string state = s.size == 0 ? "empty" : fmt::format("current, {}, clean end", frames_text(s));
        fmt::print("{}\n", about(path, state + ": a writer continues it; nothing to do"));
    }

    if (p.planned) print_dry_run();
    if (p.done) fmt::print("a writer can now continue the trace\n");
    return kOk;
}

} // namespace

void register_repair(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "repair", "Make a trace that a killed writer left resumable: cut an incomplete last frame of the newest "
                  "file (keeping the cut bytes in FILE.cut-OFFSET), and with --continue start the successor of a "
                  "closed newest file; what a power loss leaves is mended too.  Only says what it would do unless "
                  "--apply is given; refuses damage (a bad frame with good ones after it) unless --drop-damaged.  Stop the writer first.  Exit 0 nothing to do or repaired, 1 damage refused, 2 usage");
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
