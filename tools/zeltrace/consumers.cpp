// zeltrace consumers DIR ALIAS: every registered consumer with its position,
// the change number and time stamp it stands at, how far behind the newest
// record it is (files, bytes, time) and when it last saved.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>

#include "command.h"
#include "json_out.h"
#include "retention.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

struct Options {
    std::string dir, alias;
    Output out;
};

// What is known of one consumer. The lag fields keep their defaults unless `state` stays "ok", so
// output code must test `state` before showing files or bytes.
struct Row {
    zel::consumer c;
    std::string state = "ok";
    std::optional<zel::record> at;
    int64_t files = 0;
    uint64_t bytes = 0;
    std::optional<int64_t> seconds;
};

// Gathers the newest position first, then one row per consumer, then prints the rows. A consumer
// whose position does not check out makes the status kDamaged but does not stop the listing.
int run(const Options &o) {
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);
    std::map<int, uint64_t> sizes;
    for (const TraceFile &f : files) sizes[f.seq] = file_size(f.path).value_or(0);
    // Relies on require_trace returning at least one file, with the newest last.
    const int newest = files.back().seq;
    zel::reader r(o.dir, o.alias);
    // The newest record: the frame the reader stands after when opened.
    std::optional<std::time_t> newest_time;
    std::string newest_ts;
    // This has to happen before the loop below, whose seek() calls move the same reader away from
    // where it stood when opened.
    if (std::optional<zel::position> p = r.position()) {
        // Without a record at that position the time falls back to the begin time stamp in the
        // file header. If the text does not parse, newest_time stays empty and no lag in seconds
        // is computed.
        if (std::optional<zel::record> x = record_at(o.dir, o.alias, *p)) newest_ts = x->timestamp;
        else newest_ts = field_text(r.header().extract.begin_timestamp);
        newest_time = parse_timestamp(newest_ts);
    }
    // Taken once, so the ages of all rows refer to the same instant.
    const auto now = std::chrono::system_clock::now();
    std::vector<Row> rows;
    int status = kOk;
    for (zel::consumer &c : zel::consumers::list(o.dir, o.alias)) {
        Row row;
        row.c = std::move(c);
        if (!row.c.valid) {
            row.state = "not a consumer file";
        } else {
            // Seeking tests whether the saved position still names the frame it was saved for.
            // Each failure gets its own text, and any text but "ok" keeps the lag from being
            // computed.
            switch (r.seek(row.c.pos)) {
            case zel::position_status::ok: break;
            case zel::position_status::no_file: row.state = "file gone"; break;
            case zel::position_status::no_frame: row.state = "no frame there"; break;
            case zel::position_status::mismatch: row.state = "another frame there"; break;
            default: row.state = "cannot be checked"; break;
            }
        }
        if (row.state == "ok") {
            const zel::position &p = row.c.pos;
            int64_t end = p.offset; // the start of a file: nothing of it read
            row.at = record_at(o.dir, o.alias, p, &end);
            row.files = newest - p.seq;
            // Bytes after the frame: the rest of its file, then every later file.
            for (const auto &[seq, size] : sizes)
                if (seq > p.seq) row.bytes += size;
            const uint64_t fsize = sizes.count(p.seq) ? sizes[p.seq] : 0;
            // With files 3, 4 and 5 of 1000, 500 and 200 bytes and a consumer whose frame ends at
            // 600 in file 3, the lag is 500 + 200 + 400 = 1100 bytes. The comparison guards the
            // unsigned subtraction, which would wrap to a huge number if `end` lay beyond the size
            // read earlier.
            row.bytes += fsize > static_cast<uint64_t>(end) ? fsize - static_cast<uint64_t>(end) : 0;
            // Index 0 stands before the first frame of a file, so there is no consumed record
            // whose time could be compared. `seconds` also stays empty when either time stamp
            // cannot be parsed.
            if (p.index > 0 && row.at && newest_time) {
                if (const auto t = parse_timestamp(row.at->timestamp)) row.seconds = *newest_time - *t;
            }
        } else {
            status = kDamaged;
        }
        rows.push_back(std::move(row));
    }
    auto saved_ago = [&](const Row &x) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - x.c.saved).count();
    };
    if (o.out.json()) {
        Json list = Json::array();
        for (const Row &x : rows) {
            Json j = {{"name", x.c.name}, {"state", x.state}};
            j["position"] = x.c.valid ? Json(x.c.pos.to_string()) : Json(nullptr);
            // The parts of the position are written for a valid consumer file even if its frame is
            // gone, so a stale position can still be looked up.
            if (x.c.valid) {
                j["seq"] = x.c.pos.seq;
                j["offset"] = x.c.pos.offset;
                j["index"] = x.c.pos.index;
                j["commit_dsn"] = x.c.pos.commit_dsn.to_string();
                j["tx_index"] = x.c.pos.tx_index;
            }
            j["timestamp"] = x.at ? bytes_json(x.at->timestamp) : Json(nullptr);
            // For other states the lag is null, not 0, which would read as a consumer that has
            // caught up.
            if (x.state == "ok") {
                j["behind"] = {{"files", x.files},
                               {"bytes", x.bytes},
                               {"seconds", x.seconds ? Json(*x.seconds) : Json(nullptr)}};
            } else {
                j["behind"] = nullptr;
            }
            j["saved"] = std::chrono::duration_cast<std::chrono::seconds>(x.c.saved.time_since_epoch()).count();
            j["saved_seconds_ago"] = saved_ago(x);
            list.push_back(std::move(j));
        }
        print_json({{"dir", bytes_json(o.dir)},
                    {"alias", bytes_json(o.alias)},
                    {"newest_seq", newest},
                    {"newest_timestamp", newest_ts.empty() ? Json(nullptr) : bytes_json(newest_ts)},
                    {"consumers", list}},
                   o.out.lines());
        return status;
    }
    fmt::print("trace {} in {}: {} consumer{}, newest file {}\n\n", printable(o.alias), printable(o.dir),
               rows.size(), rows.size() == 1 ? "" : "s", newest);
    // The numbers 4 and 5 are the FILES and BYTES columns counted from zero; they have to follow
    // if columns are added or moved before them.
    Table t({"NAME", "POSITION", "DSN", "TIME", "FILES", "BYTES", "BEHIND", "SAVED", "STATE"}, {4, 5});
    for (const Row &x : rows) {
        // Cells must stay in the order of the headings above. A dash marks a value that is not
        // known, so it cannot be mistaken for a lag of zero.
        t.add({printable(x.c.name), x.c.valid ? x.c.pos.to_string() : "-",
               x.c.valid ? x.c.pos.commit_dsn.to_string() : "-", x.at ? printable(x.at->timestamp) : "-",
               x.state == "ok" ? std::to_string(x.files) : "-", x.state == "ok" ? human_bytes(x.bytes) : "-",
               x.seconds ? duration_text(*x.seconds) : "-", duration_text(saved_ago(x)) + " ago", x.state});
    }
    if (!t.empty()) fmt::print("{}", t.render());
    return status;
}

} // namespace

// Both positional options are required, so run() never sees an empty argument list. The callback
// shares ownership of the options, which the parser fills after this function has returned.
void register_consumers(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("consumers", "List the registered consumers of a trace: position, change "
                                                    "number and time, lag behind the newest record, last save");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    add_output(sub, o->out);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
