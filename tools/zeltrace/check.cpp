// zeltrace check DIR ALIAS | FILE...: the library's validators, a scan of
// every frame and the checks of the file sequence.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>

#include "command.h"
#include "json_out.h"
#include "order.h"
#include "progress.h"
#include "scan.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

// Filled by the option parser and read by run(). `args` holds either DIR and ALIAS or a list of
// files; run() decides which, so nothing else may assume its length.
struct Options {
    std::vector<std::string> args;
    Output out;
    bool strict = false;
    bool require_checksum = false;
};

// Maps an exit status to the word printed beside it. A status other than kOk and kIncomplete reads
// as "damaged", kUsage included: a run over files that met an unreadable path exits 2 and still
// says "damaged".
const char *verdict_word(int status) {
    switch (status) {
    case kOk: return "ok";
    case kIncomplete: return "incomplete";
    default: return "damaged";
    }
}

// The order of the tests matters. The current flag comes from the header, so it is believed after
// a header was found and its checksum held; a header with a bad checksum gives "unknown state"
// instead of a guess.
std::string state_of(const FileScan &f) {
    if (!f.has_header) return f.size == 0 ? "empty" : "no header";
    if (!f.checksum_ok) return "unknown state";
    return f.current ? "current" : "closed";
}

std::string frames_line(const FileScan &f) {
    const std::string count = fmt::format("{} whole frame{}", f.frames, f.frames == 1 ? "" : "s");
    std::string spans;
    // The spans are listed when they add something to the "DAMAGED at offset" text. One span that
    // starts at bad_offset would repeat it, so it is left out; two spans, or one that starts
    // elsewhere, get a line for each. The result is used in the damaged case alone.
    if (f.damage.size() > 1 || (f.damage.size() == 1 && f.damage[0].offset != f.bad_offset))
        for (const Span &d : f.damage)
            spans += fmt::format("\n                 damaged at offset {} ({} byte{} passed over): {}", d.offset,
                                 d.length, d.length == 1 ? "" : "s", printable(d.reason));
    switch (f.end) {
    case End::clean: return count + ", clean end";
    case End::incomplete:
        return fmt::format("{}; INCOMPLETE at offset {}: {} (a writer may be appending)", count, f.bad_offset,
                           printable(f.problem));
    case End::damaged:
        return fmt::format("{}; DAMAGED at offset {}: {}{}", count, f.bad_offset, printable(f.problem), spans);
    case End::unreadable: return fmt::format("{}; UNREADABLE: {}", count, printable(f.problem));
    }
    // Reached when `end` holds a value that no case above names; the bare count is then the
    // answer.
    return count;
}

// How many good frames their CRC32C verified, how many carry none.
std::string checksums_line(uint64_t verified, uint64_t without) {
    return fmt::format("{} frame{} verified by checksum, {} without checksum", verified, verified == 1 ? "" : "s",
                       without);
}

Json spans_json(const FileScan &f) {
    Json a = Json::array();
    for (const Span &d : f.damage)
        a.push_back({{"offset", d.offset}, {"length", d.length}, {"verdict", d.verdict}, {"reason", d.reason}});
    return a;
}

// Builds the JSON object for one file, shared by the trace run and the single-file run. `seq`
// comes from the caller, because the scan result is not asked for it here. The path goes through
// bytes_json, as do the other names taken from the command line.
Json file_json(const FileScan &f, int seq) {
    Json j = {{"file", bytes_json(f.path)},
              {"seq", seq},
              {"size", f.size},
              {"state", state_of(f)},
              {"check_header", check_header_json(f.header_verdict)},
              {"check_tracing", {{"verdict", f.tracing_verdict}, {"meaning", check_tracing_meaning(f.tracing_verdict)}}},
              {"frames", f.frames},
              {"checksummed", f.checksummed},
              {"without_checksum", f.unchecksummed},
              {"good_end", f.good_end},
              {"end", end_name(f.end)}};
    j["damage"] = spans_json(f);
    // The null is wrapped in Json because both arms of the conditional need one type.
    j["incomplete"] = f.tail ? Json{{"offset", f.tail->offset}, {"length", f.tail->length},
                                    {"verdict", f.tail->verdict}, {"reason", f.tail->reason}}
                             : Json(nullptr);
    // With a clean end there is no offset or problem to report, so both become null and a consumer
    // of the JSON need not guess whether a number there means anything.
    j["bad_offset"] = f.end == End::clean ? Json(nullptr) : Json(f.bad_offset);
    j["problem"] = f.end == End::clean ? Json(nullptr) : Json(f.problem);
    j["status"] = file_status(f);
    j["verdict"] = verdict_word(file_status(f));
    return j;
}

// The header's row: its state, and the validator's result as what it
// means for this file (a closed file's -5 is its state, not a fault).
std::string header_line(const FileScan &f) {
    const int v = f.header_verdict;
    if (header_intact(v)) return fmt::format("{}, intact (check_header {})", state_of(f), v);
    return fmt::format("{}: {} (check_header {})", state_of(f), check_header_meaning(v), v);
}

void print_file(const FileScan &f) {
    fmt::print("{}  {}  {}\n", printable(f.path), human_bytes(f.size), verdict_word(file_status(f)));
    fmt::print("  header         {}\n", header_line(f));
    fmt::print("  check_tracing  {}: {}\n", f.tracing_verdict, check_tracing_meaning(f.tracing_verdict));
    fmt::print("  frames         {}\n", frames_line(f));
    fmt::print("  checksums      {}\n", checksums_line(f.checksummed, f.unchecksummed));
}

// Feeds the progress bar's total. A file whose size cannot be read counts as 0 here and is not
// reported; the run itself deals with it.
uint64_t total_size(const std::vector<std::string> &paths) {
    uint64_t n = 0;
    for (const std::string &p : paths) n += file_size(p).value_or(0);
    return n;
}

// Checks a whole trace: scans it, adds the order findings, then prints one report from the same
// totals as JSON or text. `o.args` must hold exactly two elements, which run() makes sure of
// before it calls this.
int run_trace(const Options &o) {
    const std::string &dir = o.args[0], &alias = o.args[1];
    std::vector<std::string> paths;
    for (const TraceFile &f : require_trace(dir, alias)) paths.push_back(f.path);
    mention_strays(dir, alias);
    Progress bar("checking", total_size(paths));
    ScanOptions opt;
    opt.strict = o.strict;
    opt.keep_header = false; // thousands of files: the extract pair is enough
    opt.require_checksum = o.require_checksum;
    opt.on_progress = [&](uint64_t n) { bar.update(n); };
    opt.stop = &interrupted;
    OrderCheck order;
    // Called during the scan, so the order check sees the frames without a second pass over the
    // files. Frames that come without a decoded record have no commit_dsn or tx_index to compare
    // and are skipped.
    opt.on_frame = [&](const Frame &f) {
        if (f.rec) order.add(*f.path, f.offset, f.rec->commit_dsn.c(), f.rec->tx_index);
    };
    // Installed before the scan starts, so that Ctrl-C sets the flag `opt.stop` points to instead
    // of killing the process, and what was found so far is still printed.
    install_interrupt_handlers();
    TraceScan t = scan_trace(dir, alias, opt);
    // Order breaks join the other sequence problems before trace_status looks at `t`, and both
    // output forms then list them from the same place.
    for (const OrderBreak &b : order.breaks()) t.problems.push_back(OrderCheck::describe(b));
    bar.finish();
    const int status = trace_status(t);

    uint64_t frames = 0, bytes = 0, verified = 0, without = 0;
    for (const FileScan &f : t.files) {
        frames += f.frames;
        bytes += f.size;
        verified += f.checksummed;
        without += f.unchecksummed;
    }
    if (o.out.json()) {
        Json files = Json::array();
        // `t.files` and `t.seqs` run in parallel: entry i of one belongs to entry i of the other.
        for (size_t i = 0; i < t.files.size(); ++i) files.push_back(file_json(t.files[i], t.seqs[i]));
        print_json({{"dir", bytes_json(dir)},
                    {"alias", bytes_json(alias)},
                    {"files", files},
                    {"sequence", {{"problems", t.problems}, {"notes", t.notes}}},
                    {"frames", frames},
                    {"checksummed", verified},
                    {"without_checksum", without},
                    {"bytes", bytes},
                    {"interrupted", t.stopped},
                    {"status", status},
                    {"verdict", verdict_word(status)}},
                   o.out.lines());
        return status;
    }
    for (const FileScan &f : t.files) print_file(f);
    fmt::print("\n");
    if (t.problems.empty()) {
        fmt::print("sequence  files {} to {}: no gaps, each file begins where the one before ends, only the "
                   "newest may be current\n",
                   t.seqs.front(), t.seqs.back());
    } else {
        for (const std::string &p : t.problems) fmt::print("sequence  DAMAGED: {}\n", p);
    }
    for (const std::string &n : t.notes) fmt::print("note      {}\n", n);
    fmt::print("checksums {}\n", checksums_line(verified, without));
    // The same three-way choice as verdict_word, in words for the summary: whatever is neither kOk
    // nor kIncomplete is called DAMAGED.
    const char *what = status == kOk           ? "all well"
                       : status == kIncomplete ? "only the end of the current file is incomplete (a writer "
                                                 "appending leaves that for a moment, a crashed one for good)"
                                               : "DAMAGED";
    fmt::print("summary   {} file{}, {} frame{}, {}{}: {}\n", t.files.size(), t.files.size() == 1 ? "" : "s",
               frames, frames == 1 ? "" : "s", human_bytes(bytes), t.stopped ? " (interrupted)" : "", what);
    return status;
}

// Scans each named file on its own, without the sequence and order checks of run_trace. The
// statuses are folded together with worse(), so the result does not depend on the order of the
// arguments.
int run_files(const Options &o) {
    int status = kOk;
    Progress bar("checking", total_size(o.args));
    uint64_t done = 0;
    std::vector<FileScan> scans;
    install_interrupt_handlers();
    for (const std::string &path : o.args) {
        // An interrupt between two files leaves the rest unscanned. The files already in `scans`
        // are still reported, and the status covers those alone.
        if (interrupted) break;
        // A path that cannot be read does not end the run: it is reported at once, kUsage is
        // merged in and the next file follows. As kUsage outranks damage, a missing file next to a
        // damaged one gives exit status 2. The bar is finished first to keep it apart from the
        // message.
        if (!file_size(path)) {
            bar.finish();
            complain(about(path, is_directory(path) ? "is a directory (check DIR ALIAS checks a whole trace)"
                                                    : "cannot be read (missing, or not a regular file)"),
                     kUsage);
            status = worse(status, kUsage);
            continue;
        }
        ScanOptions opt;
        opt.strict = o.strict;
        opt.require_checksum = o.require_checksum;
        // Progress within this file is shifted by the sizes of the files before it, so one bar
        // spans them all: after a first file of 100 bytes, 20 bytes into the second shows as 120.
        opt.on_progress = [&](uint64_t n) { bar.update(done + n); };
        opt.stop = &interrupted;
        FileScan f = scan_file(path, opt);
        // judge_single comes before file_status reads the scan, and the size and status are taken
        // before `f` is moved into `scans`.
        judge_single(f);
        done += f.size;
        status = worse(status, file_status(f));
        scans.push_back(std::move(f));
    }
    bar.finish();
    if (o.out.json()) {
        Json files = Json::array();
        for (const FileScan &f : scans) {
            // A path from which trace_of gets no trace name is listed with seq 0.
            const auto of = trace_of(f.path);
            files.push_back(file_json(f, of ? of->seq : 0));
        }
        uint64_t verified = 0, without = 0;
        for (const FileScan &f : scans) {
            verified += f.checksummed;
            without += f.unchecksummed;
        }
        print_json({{"files", files}, {"checksummed", verified}, {"without_checksum", without},
                    {"interrupted", interrupted != 0}, {"status", status}, {"verdict", verdict_word(status)}},
                   o.out.lines());
        return status;
    }
    uint64_t frames = 0, verified = 0, without = 0;
    for (const FileScan &f : scans) {
        print_file(f);
        frames += f.frames;
        verified += f.checksummed;
        without += f.unchecksummed;
    }
    fmt::print("\nchecksums {}", checksums_line(verified, without));
    fmt::print("\nsummary   {} file{}, {} frame{}: {}\n", scans.size(), scans.size() == 1 ? "" : "s", frames,
               frames == 1 ? "" : "s", status == kOk ? "all well" : verdict_word(status));
    return status;
}

// Two arguments name a trace (DIR ALIAS) when the first is a directory, or
// when neither is a file (a directory that is missing).
int run(const Options &o) {
    // One existing file among the two arguments is enough to choose the file run, where the other
    // is then reported by itself. With two missing paths the arguments are taken as DIR ALIAS;
    // with one argument, or three and more, they are taken as files even when a directory is among
    // them.
    if (o.args.size() == 2 && (is_directory(o.args[0]) || (!file_size(o.args[0]) && !file_size(o.args[1]))))
        return run_trace(o);
    return run_files(o);
}

} // namespace

// The callback holds a copy of the shared pointer, which keeps the options alive after this
// function returns: CLI11 writes into them while parsing, later. `ctx` is captured by reference
// and must outlive the parse.
void register_check(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "check", "Check a trace (DIR ALIAS) or single files (FILE...): the library's validators, every frame, the "
                 "file sequence.  Exit 0 all well, 1 damaged, 3 only an incomplete last frame of the current file");
    sub->add_option("DIR ALIAS | FILE", o->args, "a trace directory and alias, or trace files")->required();
    add_output(sub, o->out);
    sub->add_flag("--strict", o->strict,
                  "also take as damage bodies that a reader accepts but no writer makes (a text too long for its "
                  "field or holding a zero byte, an integer outside its field, a column length unlike its value's)");
    sub->add_flag("--require-checksum", o->require_checksum,
                  "also take as damage every frame that carries no checksum (CRC32C of its body)");
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
