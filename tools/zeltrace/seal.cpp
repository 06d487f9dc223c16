// zeltrace seal DIR ALIAS [--apply]: gives the frames of closed files that
// carry no checksum the CRC32C of their body (tracing_checksum_frame).
//
// Only closed files whose header holds and whose every frame is good are
// sealed: the current file (a writer may still append to it) and, while a
// writer holds the trace, its newest file are left alone, and so is a file
// with damage (zeltrace repair first).  A frame keeps its size and place,
// so every offset a consumer saved stays valid; the header's bytes do not
// change, so its checksum stands as it is.  Each file is rewritten beside
// itself (FILE.seal), synced, renamed over it, and the directory synced.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "command.h"
#include "json_out.h"
#include "scan.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

struct Options {
    std::string dir, alias;
    bool apply = false;
    Output out;
};

struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

// What becomes of one file.
struct Plan {
    std::string path;
    uint64_t frames = 0;   // good frames
    uint64_t to_seal = 0;  // of them without checksum
    std::string left_alone; // why the file is not sealed (empty: sealed or nothing to do)
    bool sealed = false;
};

// Rewrites f beside itself with every frame checksummed, then renames it
// over f.  The scan is repeated on the file as it is now; a file that
// changed since it was examined is left as it is.
void seal_file(const FileScan &f, Plan *plan) {
    const std::string tmp = f.path + ".seal";
    Fd out(trace_file_open(tmp.c_str(), O_WRONLY | O_CREAT));
    if (out.fd < 0) throw Failure(kDamaged, about(tmp, std::string("cannot create: ") + strerror(errno)));
    const tracing_file_header header = header_of(f);
    bool ok = write_all(out.fd, &header, sizeof header);
    uint64_t at = sizeof header;
    ScanOptions opt;
    opt.decode = false;
    opt.on_frame = [&](const Frame &fr) {
        tracing_record_bracket o = fr.opener, c = fr.closer;
        if (!ok || fr.offset != at) {
            ok = false;
            return;
        }
        if (o.unused == 0 && !tracing_checksum_frame(&o, &c, fr.body.data())) ok = false;
        ok = ok && write_all(out.fd, &o, sizeof o) && write_all(out.fd, fr.body.data(), fr.body.size()) &&
             write_all(out.fd, &c, sizeof c);
        at += TRC_FRAME_OVERHEAD + fr.body.size();
    };
    const FileScan again = scan_file(f.path, opt);
    const bool same = again.frames == f.frames && again.size == f.size && again.end == End::clean &&
                      at == f.size && [&] {
                          const tracing_file_header now = header_of(again);
                          return std::memcmp(&now, &header, sizeof header) == 0;
                      }();
    if (!ok || !same || fsync(out.fd) != 0 || rename(tmp.c_str(), f.path.c_str()) != 0) {
        const std::string why = same ? strerror(errno) : "it changed while it was examined";
        unlink(tmp.c_str());
        throw Failure(kDamaged, about(f.path, "cannot seal it: " + why));
    }
    plan->sealed = true;
}

void sync_dir(const std::string &dir) {
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0 || fsync(d.fd) != 0)
        throw Failure(kDamaged, about(dir, std::string("cannot sync the directory: ") + strerror(errno)));
}

int run(const Options &o) {
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);
    const int live = tracing_writer_active(o.alias.c_str(), o.dir.c_str());
    std::vector<Plan> plans;
    bool any_sealed = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const TraceFile &tf = files[i];
        Plan p;
        p.path = tf.path;
        ScanOptions opt;
        opt.decode = false;
        FileScan f = scan_file(tf.path, opt);
        p.frames = f.frames;
        p.to_seal = f.unchecksummed;
        if (!f.has_header || !f.checksum_ok)
            p.left_alone = "its header does not hold";
        else if (f.current)
            p.left_alone = "the current file (a writer may append to it)";
        else if (live != 0 && i + 1 == files.size())
            p.left_alone = "the newest file while a writer holds the trace";
        else if (f.end != End::clean)
            p.left_alone = "damaged: " + f.problem + " (zeltrace repair first)";
        if (p.left_alone.empty() && p.to_seal > 0 && o.apply) {
            seal_file(f, &p);
            any_sealed = true;
        }
        plans.push_back(std::move(p));
    }
    if (any_sealed) sync_dir(o.dir);

    uint64_t total = 0;
    for (const Plan &p : plans)
        if (p.left_alone.empty()) total += p.to_seal;
    if (o.out.json()) {
        Json a = Json::array();
        for (const Plan &p : plans)
            a.push_back({{"file", bytes_json(p.path)},
                         {"frames", p.frames},
                         {"without_checksum", p.to_seal},
                         {"left_alone", p.left_alone.empty() ? Json(nullptr) : Json(p.left_alone)},
                         {"sealed", p.sealed}});
        print_json({{"dir", bytes_json(o.dir)},
                    {"alias", bytes_json(o.alias)},
                    {"files", a},
                    {"frames_to_seal", total},
                    {"applied", o.apply}},
                   o.out.lines());
        return kOk;
    }
    for (const Plan &p : plans) {
        if (!p.left_alone.empty())
            fmt::print("{}: left alone, {}\n", printable(p.path), p.left_alone);
        else if (p.to_seal == 0)
            fmt::print("{}: every one of its {} frames carries a checksum\n", printable(p.path), p.frames);
        else
            fmt::print("{}: {} {} of its {} frames\n", printable(p.path), o.apply ? "checksums added to" : "would add checksums to",
                       p.to_seal, p.frames);
    }
    if (!o.apply && total > 0) fmt::print("dry run: nothing changed; add --apply to do it\n");
    return kOk;
}

} // namespace

void register_seal(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "seal", "Add the CRC32C of their body to the frames of closed files that carry none (offsets unchanged).  "
                "Dry run unless --apply; the current file, the newest while a writer holds the trace, and damaged "
                "files are left alone.  Exit 0 done or nothing to do, 1 a file could not be rewritten, 2 usage");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_flag("--apply", o->apply, "rewrite the files (each beside itself, synced, renamed over it)");
    add_output(sub, o->out);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
