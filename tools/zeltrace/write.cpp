// zeltrace write DIR ALIAS: append records read as JSON lines (the shape
// that `dump --format jsonl` prints) through the library's writer.
//
// Every failure says how far the input got into the trace: the writer is
// flushed first, and the count covers only records that are in the files
// then (a failed write drops what the stream held), so that a caller can
// feed the input again from the next line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "command.h"
#include "jsonl.h"
#include "sysinfo.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

struct Options {
    std::string dir, alias;
    std::string size = "64M";
    int32_t interval = 0;
    bool flush = false;
    bool sync = false;
    bool no_checksum = false;
};

// Where an appended record ended: its file and the end of its frame.
struct Placed {
    uint64_t lineno;
    int32_t seq;
    uint32_t end;
};

class Run {
public:
    explicit Run(const Options &o) : o_(o) {}

    int go() {
        require_directory(o_.dir);
        if (o_.size != "0" && getHumanToBytes(o_.size.c_str()) == 0)
            throw Failure(kUsage, fmt::format("--size {}: not a size such as 64M (K, M, G: powers of 1024)", o_.size));
        if (tracing_writer_active(o_.alias.c_str(), o_.dir.c_str()) == 1) throw live_writer();
        std::ios::sync_with_stdio(false);
        std::string line;
        while (std::getline(std::cin, line)) {
            ++lineno_;
            const ParsedLine p = parse_record_line(line);
            if (!p.error.empty()) fail("stdin", fmt::format("line {}: {}; nothing of it was written", lineno_, p.error));
            if (!p.record) continue;
            if (!w_) open(*p.record);
            append(*p.record);
        }
        if (std::cin.bad()) fail("stdin", "read error");
        if (w_ && !(o_.sync ? w_->sync() : w_->flush()))
            fail(w_->path(), o_.sync ? "the sync failed" : "the flush failed", lineno_ + 1);
        return kOk;
    }

private:
    Failure live_writer() const {
        return Failure(kDamaged, about(o_.dir, fmt::format("a writer has the trace {} open; stop it first (one "
                                                           "writer per trace); nothing was written",
                                                           o_.alias)));
    }

    void open(const zel::record &first) {
        zel::writer_options wo;
        wo.size = o_.size;
        wo.rotate_interval = o_.interval;
        wo.flush_each = o_.flush;
        wo.sync_each = o_.sync;
        wo.checksum = !o_.no_checksum;
        try {
            w_.emplace(o_.dir, o_.alias, wo);
        } catch (const zel::error &e) {
            if (e.code() == ETRC_PERM) throw live_writer();
            if (e.code() == ETRC_BLOCKADDR) {
                const std::string newest = trace_file_path(o_.dir, o_.alias, get_last_tracing_seq(o_.dir.c_str(), o_.alias.c_str()));
                throw Failure(kDamaged, about(newest, fmt::format("{}: its last frame is not whole (a writer was "
                                                                  "stopped while appending, or the file is damaged); "
                                                                  "run zeltrace repair {} {} first; nothing was written",
                                                                  e.message(), o_.dir, o_.alias)));
            }
            throw Failure(e.code() == EINVAL ? kUsage : kDamaged, about(trace_file_path(o_.dir, o_.alias, 1), e.what()));
        }
        // What the library resumed decides the header: a file with a header
        // keeps it; an empty newest file after the first has the header its
        // interrupted rotation would have written already; an empty first
        // file starts a new trace.
        const bool empty = file_size(w_->path()).value_or(0) == 0;
        if (!empty) {
            if (!w_->load_header()) fail(w_->path(), "cannot load the header of the newest file");
        } else if (w_->sequence() == 1) {
            w_->set_os(host_os_block());
            w_->set_extract(first.commit_dsn, first.timestamp);
        } else if (tracing_header_closed(&w_->header()) == 1) {
            fail(w_->path(), "the newest file is empty and the file before it has no header to continue from");
        }
    }

    void append(const zel::record &r) {
        bool ok;
        try {
            ok = w_->append(r);
        } catch (const zel::error &e) {
            fail("stdin", fmt::format("line {}: {}; nothing of it was written", lineno_, e.what()));
        }
        if (!ok) {
            const bool last = w_->sequence() >= TRC_SEQ_LAST;
            fail(w_->path(), last ? fmt::format("line {}: the trace has reached file {}, the last sequence number; "
                                                "a writer cannot rotate past it",
                                                lineno_, TRC_SEQ_LAST)
                                  : fmt::format("line {}: the append failed", lineno_));
        }
        placed_.push_back({lineno_, w_->sequence(), w_->end_offset()});
    }

    // Flushes, counts what is in the trace and throws.  `failing` is the
    // input line at which the run stopped (the lines before it were read).
    [[noreturn]] void fail(const std::string &where, const std::string &what) { fail(where, what, lineno_); }
    [[noreturn]] void fail(const std::string &where, const std::string &what, uint64_t failing) {
        uint64_t in = 0, upto = failing - 1;
        if (w_) {
            (void)w_->flush();
            const int32_t seq = w_->sequence();
            const uint32_t end = w_->end_offset();
            // Frames are only ever lost from the end: the records in the
            // trace are the first ones of this run.
            for (const Placed &p : placed_) {
                if (p.seq > seq || (p.seq == seq && p.end > end)) break;
                ++in;
            }
            if (in < placed_.size()) upto = placed_[in].lineno - 1;
        }
        throw Failure(kDamaged,
                      about(where, fmt::format("{}.  {} record{} of this input {} in the trace (input lines 1 to {}); "
                                               "resume from line {}",
                                               what, in, in == 1 ? "" : "s", in == 1 ? "is" : "are", upto, upto + 1)));
    }

    const Options &o_;
    std::optional<zel::writer> w_;
    uint64_t lineno_ = 0;
    std::vector<Placed> placed_;
};

} // namespace

void register_write(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("write", "Append records read from stdin as JSON lines, in the shape that "
                                                "dump --format jsonl prints; a bad line is reported with its number "
                                                "and nothing of it is written.  On any failure it says how many "
                                                "input lines are in the trace and where to resume");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_option("--size", o->size, "size limit of a file (K, M, G: powers of 1024)")->capture_default_str();
    sub->add_option("--interval", o->interval, "rotate on interval boundaries of the local clock, in seconds (0: never)")
        ->capture_default_str();
    sub->add_flag("--flush", o->flush, "flush every record to the file at once");
    sub->add_flag("--no-checksum", o->no_checksum, "write frames without the CRC32C of their body");
    sub->add_flag("--sync", o->sync, "return from every record only once it is on stable storage (fdatasync)");
    sub->callback([o, &ctx] { ctx.status = Run(*o).go(); });
}

} // namespace zeltrace
