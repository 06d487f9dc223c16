// zeltrace dump DIR ALIAS: print the records of a trace.
//
// Without --follow the files are read frame by frame, read-only, from the
// starting point to the end of the newest file (positioning by change
// number asks the library's reader where to start).  With --follow the
// library's reader reads, waits at the end of the current file and moves
// on across rotations until interrupted.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "command.h"
#include "follow.h"
#include "json_out.h"
#include "record_print.h"
#include "scan.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

struct Options {
    std::string dir, alias;
    std::optional<int> seq;
    std::string dsn;
    std::optional<long> record;
    std::optional<long> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> schema, object, tx;
    std::optional<int> command;
    bool follow = false;
    Output out;
    bool verbose = false;
};

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Filters, the limit and the output format.
class Printer {
public:
    explicit Printer(const Options &o) : o_(o) {
        if (o_.out.format == "text") fmt::print("{}", record_heading());
        if (o_.out.format == "json") fmt::print("[");
    }

    bool done() const { return o_.limit && printed_ >= *o_.limit; }

    void print(const zel::record &r, const Position &at, const tracing_record_bracket &opener,
               const tracing_record_bracket &closer) {
        if (done() || !wanted(r)) return;
        ++printed_;
        if (o_.out.format == "text") {
            fmt::print("{}", record_line(r, at));
            if (o_.verbose) fmt::print("{}", record_details(r, opener, closer));
        } else if (o_.out.format == "jsonl") {
            fmt::print("{}\n", record_json(r, &at).dump());
        } else {
            fmt::print("{}\n{}", printed_ == 1 ? "" : ",", record_json(r, &at).dump(2));
        }
        if (o_.follow) std::fflush(stdout);
    }

    void finish() {
        if (o_.out.format == "json") fmt::print("{}]\n", printed_ == 0 ? "" : "\n");
        std::fflush(stdout);
    }

private:
    bool wanted(const zel::record &r) const {
        return (!o_.schema || r.schema == *o_.schema) && (!o_.object || r.object == *o_.object) &&
               (!o_.command || r.command == *o_.command) && (!o_.tx || r.tx_id == *o_.tx);
    }

    const Options &o_;
    uint64_t printed_ = 0;
};

// Where reading starts: a file and an offset within it (0: its first frame).
struct Start {
    size_t file = 0;
    uint64_t offset = 0;
};

// The record of a frame as stored (column values whole, zero bytes
// included), decoded by the library; the reader's copy otherwise.
zel::record stored_record(const zel::frame &f) {
    tracing_record r{};
    if (tracing_decode_body(f.body.data(), f.body.size(), TRC_SCAN_WHOLE_VALUES, &r) != TRC_FRAME_OK) return f.rec;
    zel::record out = zel::record::from_c(r);
    free(r.data);
    return out;
}

// The library's reader on the trace.  With wait_in, waits for a trace that
// the reader cannot open yet (no file, or no whole frame in the newest) and
// gives nothing when interrupted meanwhile.
std::optional<zel::reader> open_reader(const Options &o, DirWatch *wait_in) {
    bool told = false;
    for (;;) {
        if (wait_in != nullptr && interrupted) return std::nullopt;
        try {
            return zel::reader(o.dir, o.alias);
        } catch (const zel::error &e) {
            const std::string newest = trace_file_path(o.dir, o.alias, std::max(1, get_last_tracing_seq(o.dir.c_str(), o.alias.c_str())));
            if (wait_in == nullptr) {
                const int status = e.code() == ETRC_BLOCKADDR ? kIncomplete : kUsage;
                throw Failure(status, about(newest, fmt::format("the reader cannot open the trace: {}{}", e.message(),
                                                                e.code() == ETRC_BLOCKADDR
                                                                    ? " (the newest file holds no whole last frame yet)"
                                                                    : "")));
            }
            if (!told)
                note(about(newest, fmt::format("{}; waiting for the trace to have a whole frame", e.message())));
            told = true;
            wait_in->wait();
        }
    }
}

// The reader's stream position in its open file.
uint64_t reader_position(const zel::reader &rd) {
    const long p = ftell(rd.native()->fp);
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

// `exit`: the status the damage gives the run (none when following).
void complain_damage(const std::string &path, uint64_t offset, uint64_t length, const std::string &reason,
                     std::optional<int> exit) {
    complain(about(path, fmt::format("damaged at offset {} ({} byte{} passed over): {}; going on after it", offset,
                                     length, length == 1 ? "" : "s", reason)),
             exit);
}

// The files from start.file on, each scanned once; the list is the one the
// caller made, so a trace of many files costs one directory listing.
int dump_files(const Options &o, const std::vector<TraceFile> &files, Start start) {
    Printer out(o);
    int status = kOk;
    volatile std::sig_atomic_t stop = 0;
    long frame_no = 0; // counted from the first frame read
    bool offset_found = start.offset == 0;
    for (size_t i = start.file; i < files.size() && !stop; ++i) {
        if (i > start.file && files[i].seq != files[i - 1].seq + 1) {
            complain(about(trace_file_path(o.dir, o.alias, files[i - 1].seq + 1),
                           "missing: the trace has a gap here; going on with the next file present"),
                     kDamaged);
            status = worse(status, kDamaged);
        }
        const Position base{base_name(files[i].path), files[i].seq, 0, 0, 0};
        ScanOptions opt;
        opt.stop = &stop;
        opt.whole_values = true;
        opt.on_frame = [&](const Frame &fr) {
            if (i == start.file && fr.offset < start.offset) return;
            if (i == start.file && fr.offset == start.offset) offset_found = true;
            if (!offset_found) return;
            ++frame_no;
            if (o.record && frame_no < *o.record) return;
            Position at = base;
            at.offset = fr.offset;
            at.index = fr.opener.index;
            at.length = fr.opener.length;
            out.print(*fr.rec, at, fr.opener, fr.closer);
            if (out.done()) stop = 1;
        };
        opt.on_damage = [&](const FileScan &f, const Span &d) {
            if (i == start.file && d.offset + d.length <= start.offset) return;
            complain_damage(f.path, d.offset, d.length, d.reason, kDamaged);
        };
        FileScan f = scan_file(files[i].path, opt);
        if (i + 1 < files.size() && f.end == End::incomplete) {
            // A file with a later one beside it no longer grows.
            f.end = End::damaged;
            f.problem += fmt::format(", and file {} follows it", files[i + 1].seq);
            complain(about(files[i].path, fmt::format("damaged at offset {}: {}", f.bad_offset, f.problem)), kDamaged);
        }
        if (i == start.file && !offset_found && !stop) {
            out.finish();
            throw Failure(kUsage, about(files[i].path, fmt::format("no frame starts at offset {}", start.offset)));
        }
        if (!stop) {
            if (f.end == End::unreadable) complain(about(files[i].path, f.problem), kDamaged);
            if (f.end == End::incomplete && f.tail)
                complain(about(files[i].path, fmt::format("incomplete at offset {}: {}", f.tail->offset, f.tail->reason)),
                         kIncomplete);
            status = worse(status, file_status(f));
        }
    }
    out.finish();
    return status;
}

int dump_follow(const Options &o) {
    install_interrupt_handlers();
    if (!wait_for_directory(o.dir)) {
        Printer(o).finish();
        return kOk;
    }
    require_directory(o.dir);
    DirWatch watch(o.dir);
    std::optional<zel::reader> opened = open_reader(o, &watch);
    if (!opened) {
        Printer(o).finish();
        return kOk;
    }
    zel::reader &rd = *opened;
    std::optional<zel::frame> pending;
    if (!o.dsn.empty()) {
        rd.bisect_dsn(zel::dsn::from_c(*parse_dsn(o.dsn)));
    } else {
        // The oldest file present, also when a gap keeps the walk back from
        // the newest file from reaching it.
        rd.search_file(zel::dsn::unset()); // no file holds it: ends on the oldest file it reaches
        const std::vector<TraceFile> present = list_trace(o.dir, o.alias);
        if (!present.empty() && present.front().seq < rd.sequence()) (void)rd.seek_sequence(present.front().seq);
        rd.seek_offset(TRC_FIRST_FRAME_OFFSET);
        if (o.seq) {
            if (rd.sequence() > *o.seq)
                throw Failure(kDamaged, about(trace_file_path(o.dir, o.alias, *o.seq),
                                              fmt::format("the reader cannot reach this file: it goes back to "
                                                          "file {} only (a gap or a bad header before it)",
                                                          rd.sequence())));
            while (rd.sequence() < *o.seq && !interrupted) {
                zel::read_result got = rd.read_frame();
                if (got.what == zel::read_result::kind::record) {
                    pending = std::move(got.frame);
                } else if (got.what == zel::read_result::kind::gap) {
                    if (rd.pass_gap() == 0) watch.wait();
                } else if (got.what != zel::read_result::kind::damage) {
                    watch.wait();
                }
            }
            if (pending && rd.sequence() != *o.seq) pending.reset();
        }
        if (o.offset) {
            pending.reset();
            rd.seek_offset(*o.offset);
        }
        if (o.record) {
            pending.reset();
            rd.seek_record(*o.record);
        }
    }
    Printer out(o);
    while (!interrupted && !out.done()) {
        zel::read_result got;
        if (pending) {
            got.what = zel::read_result::kind::record;
            got.frame = std::move(pending);
            pending.reset();
        } else {
            got = rd.read_frame();
        }
        switch (got.what) {
        case zel::read_result::kind::record: {
            const zel::frame &f = *got.frame;
            // Where the frame lies (its tba may be shifted: bytes inserted or
            // removed before it).
            const uint64_t offset = static_cast<uint64_t>(f.end) - TRC_FRAME_OVERHEAD - f.opener.length;
            const Position at{base_name(rd.path()), rd.sequence(), offset, f.opener.index, f.opener.length};
            out.print(stored_record(f), at, f.opener, f.closer);
            break;
        }
        case zel::read_result::kind::damage:
            complain_damage(got.damage.path, static_cast<uint64_t>(got.damage.offset),
                            static_cast<uint64_t>(got.damage.length), got.damage.reason, std::nullopt);
            break;
        case zel::read_result::kind::gap:
            complain(about(trace_file_path(o.dir, o.alias, got.gap.after + 1),
                           got.gap.next == got.gap.after + 2
                               ? fmt::format("missing (deleted?): the trace has a gap here; going on with file {}",
                                             got.gap.next)
                               : fmt::format("missing, and files up to {} with it: the trace has a gap here; going "
                                             "on with file {}",
                                             got.gap.next - 1, got.gap.next)));
            if (rd.pass_gap() == 0) watch.wait();
            break;
        case zel::read_result::kind::nothing_new:
        case zel::read_result::kind::end_of_trace: watch.wait(); break;
        }
    }
    out.finish();
    return kOk;
}

int run(const Options &o) {
    if (o.out.format != "text" && o.out.format != "json" && o.out.format != "jsonl")
        throw Failure(kUsage, fmt::format("--format {}: choose text, json or jsonl", o.out.format));
    if (!o.dsn.empty() && !parse_dsn(o.dsn))
        throw Failure(kUsage, fmt::format("--dsn {}: a change number is high.wrap.base", o.dsn));
    if (!o.dsn.empty() && (o.seq || o.offset || o.record))
        throw Failure(kUsage, "--dsn positions by itself: leave out --seq, --offset and --record");
    if (o.offset && !o.seq) throw Failure(kUsage, "--offset needs --seq: an offset is within one file");
    if (o.offset && o.record) throw Failure(kUsage, "give --offset or --record, not both");
    if (o.offset && *o.offset < TRC_FIRST_FRAME_OFFSET)
        throw Failure(kUsage, fmt::format("--offset {}: frames start at offset {}", *o.offset, TRC_FIRST_FRAME_OFFSET));

    // Following may begin before the writer has made the directory or
    // written anything.
    if (o.follow) return dump_follow(o);
    require_directory(o.dir);
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);

    Start start;
    if (o.seq) {
        const auto it = std::find_if(files.begin(), files.end(), [&](const TraceFile &f) { return f.seq == *o.seq; });
        if (it == files.end())
            throw Failure(kUsage, about(trace_file_path(o.dir, o.alias, *o.seq), "no such file in the trace"));
        start.file = static_cast<size_t>(it - files.begin());
        if (o.offset) start.offset = static_cast<uint64_t>(*o.offset);
    } else if (!o.dsn.empty()) {
        // The library's positioning: the file that holds the change number,
        // then the first transaction after it.
        zel::reader rd = std::move(*open_reader(o, nullptr));
        rd.bisect_dsn(zel::dsn::from_c(*parse_dsn(o.dsn)));
        const int seq = rd.sequence();
        const uint64_t pos = reader_position(rd);
        const auto it = std::find_if(files.begin(), files.end(), [&](const TraceFile &f) { return f.seq == seq; });
        if (it == files.end()) return kOk; // the reader moved past the files listed: nothing older to print
        start.file = static_cast<size_t>(it - files.begin());
        const uint64_t size = file_size(it->path).value_or(0);
        if (pos >= size) {
            // Standing at the end of a file: what follows starts in the next one.
            if (start.file + 1 >= files.size()) {
                Printer(o).finish();
                return kOk;
            }
            ++start.file;
        } else {
            start.offset = pos;
        }
    }
    return dump_files(o, files, start);
}

} // namespace

void register_dump(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("dump", "Print the records of a trace, from its oldest file on or from where "
                                               "the options put the start; --follow keeps reading as a writer appends");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_option("--seq", o->seq, "start at the file with this sequence number");
    sub->add_option("--dsn", o->dsn, "start at the first transaction after this change number (high.wrap.base)");
    sub->add_option("--record", o->record, "start at the N-th frame (from 1) of the starting file, counting on into later files");
    sub->add_option("--offset", o->offset, "start at the frame at this byte offset of the --seq file");
    add_count(sub, "--limit", o->limit, "print at most N records");
    sub->add_option("--schema", o->schema, "only records of this schema");
    sub->add_option("--object", o->object, "only records of this object");
    sub->add_option("--command", o->command, "only records with this command code");
    sub->add_option("--tx", o->tx, "only records of this transaction id");
    sub->add_flag("-f,--follow", o->follow, "keep reading as a writer appends and rotates, until interrupted");
    add_output(sub, o->out);
    sub->add_flag("-v,--verbose", o->verbose, "text: add the column values and the bracket fields");
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
