// zeltrace stats DIR ALIAS: what a trace holds, counted frame by frame.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <map>
#include <memory>

#include "command.h"
#include "json_out.h"
#include "progress.h"
#include "scan.h"
#include "text.h"
#include "timeline.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

// Scans a trace once, folds each good frame into one set of counters, and prints them as JSON, as
// a short text report or as full tables. Command-line parsing fills the options; run checks them
// and hands scan_trace a callback that feeds the counters frame by frame. Shares and row order are
// worked out from the final totals, so output starts only after the scan. Damage does not stop the
// counting: it is reported beside the figures and sets the exit status, unless an interrupt cut
// the scan short.
struct Options {
    std::string dir, alias;
    Output out;
    bool timeline = false;
    std::string bucket; // --bucket: 1s, 1m, 1h, 1d (or N of them); empty: from the span
    bool by_object = false;
};

// Zero bytes means no frame yet, and the first frame replaces everything. The strings are copies,
// as a frame's own data ends with the callback.
struct Largest {
    uint64_t bytes = 0; // frame bytes
    std::string file;
    uint64_t offset = 0;
    std::string object;
    size_t columns = 0;
};

// The optional fields stay empty until a value is seen, so a trace without records shows no range
// rather than one starting at zero. add gives objects and object_bytes the same keys, which the
// per-object output relies on when it calls at().
struct Counts {
    uint64_t records = 0, frame_bytes = 0, value_bytes = 0;
    std::optional<zel::dsn> min_dsn, max_dsn;
    std::optional<std::string> min_ts, max_ts;
    std::map<int, uint64_t> commands, types;
    std::map<std::string, uint64_t> objects, object_bytes;
    Largest largest;
    std::optional<Timeline> timeline;

    // Needs a decoded frame: f.rec is dereferenced unchecked, so the scan's decode option must
    // stay on, as it is by default.
    void add(const Frame &f, const std::string &file) {
        const zel::record &r = *f.rec;
        ++records;
        const uint64_t bytes = TRC_FRAME_OVERHEAD + uint64_t{f.opener.length};
        frame_bytes += bytes;
        for (const zel::column &c : r.columns) value_bytes += c.value.size();
        if (!min_dsn || r.commit_dsn < *min_dsn) min_dsn = r.commit_dsn;
        if (!max_dsn || r.commit_dsn > *max_dsn) max_dsn = r.commit_dsn;
        // Without this test an empty time stamp, which sorts before all others, would become the
        // minimum. The values are compared as text, not as parsed times.
        if (!r.timestamp.empty()) {
            if (!min_ts || r.timestamp < *min_ts) min_ts = r.timestamp;
            if (!max_ts || r.timestamp > *max_ts) max_ts = r.timestamp;
        }
        ++commands[r.command];
        ++types[r.type];
        const std::string object = r.schema + "." + r.object;
        ++objects[object];
        object_bytes[object] += bytes;
        if (timeline) timeline->add(r.timestamp, object, bytes);
        // Strictly larger, so the first of equal frames is kept: of 500, 800 and 800 bytes, the
        // second frame stays.
        if (bytes > largest.bytes) largest = {bytes, file, f.offset, object, r.columns.size()};
    }
};

// JSON keys must be text, so numbers are converted, and strings that are not valid UTF-8 go
// through printable. An empty map gives {} rather than null.
template <class K> Json counts_json(const std::map<K, uint64_t> &m) {
    Json j = Json::object();
    for (const auto &[k, v] : m) {
        if constexpr (std::is_same_v<K, std::string>)
            j[valid_utf8(k) ? k : printable(k)] = v;
        else
            j[std::to_string(k)] = v;
    }
    return j;
}

// Rows start in key order, and the stable sort keeps that order among equal counts. Counts {1: 5,
// 2: 9, 3: 5} with a total of 19 come out as 2, 1, 3 with shares of 47.4%, 26.3% and 26.3%. A zero
// total gives 0.0% instead of dividing by zero.
template <class K> std::string counts_table(const std::map<K, uint64_t> &m, const char *what, uint64_t total) {
    std::vector<std::pair<K, uint64_t>> rows(m.begin(), m.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    Table t({what, "RECORDS", "SHARE"}, {1, 2});
    for (const auto &[k, v] : rows) {
        std::string key;
        if constexpr (std::is_same_v<K, std::string>)
            key = printable(k);
        else
            key = std::to_string(k);
        t.add({key, std::to_string(v), fmt::format("{:.1f}%", total ? 100.0 * static_cast<double>(v) / static_cast<double>(total) : 0.0)});
    }
    return t.render("  ");
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Objects by records, the most first (ties by name).
std::vector<std::pair<std::string, uint64_t>> by_count(const Counts &c) {
    std::vector<std::pair<std::string, uint64_t>> rows(c.objects.begin(), c.objects.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return rows;
}

// An array, not an object keyed by name, so that the order by count survives in the output.
Json by_object_json(const Counts &c) {
    Json a = Json::array();
    for (const auto &[name, n] : by_count(c))
        a.push_back({{"object", bytes_json(name)}, {"records", n}, {"bytes", c.object_bytes.at(name)}});
    return a;
}

// The division by c.records needs no guard: a row exists only if add has counted at least one
// record.
std::string by_object_text(const Counts &c) {
    Table t({"SCHEMA.OBJECT", "RECORDS", "SHARE", "BYTES"}, {1, 2, 3});
    for (const auto &[name, n] : by_count(c))
        t.add({printable(name), std::to_string(n),
               fmt::format("{:.1f}%", 100.0 * static_cast<double>(n) / static_cast<double>(c.records)),
               human_bytes(c.object_bytes.at(name))});
    return t.render("  ");
}

int run(const Options &o) {
    std::optional<int64_t> bucket;
    // Checked before the trace is touched, so a wrong option costs no scan.
    if (!o.bucket.empty()) {
        bucket = parse_bucket(o.bucket);
        if (!bucket) throw Failure(kUsage, fmt::format("--bucket {}: give a size such as 1s, 1m, 1h or 1d", o.bucket));
        if (!o.timeline) throw Failure(kUsage, "--bucket is the size of --timeline's buckets: add --timeline");
    }
    // Serves only to scale the progress bar, so a file whose size cannot be had simply counts as
    // 0.
    uint64_t total = 0;
    for (const TraceFile &f : require_trace(o.dir, o.alias)) total += file_size(f.path).value_or(0);

    Counts c;
    // Must come before the scan, as add feeds the timeline only if it exists. A size of 0 stands
    // for no --bucket given, which leaves the choice to the span.
    if (o.timeline) c.timeline.emplace(bucket.value_or(0));
    Progress bar("reading", total);
    ScanOptions opt;
    opt.keep_header = false; // thousands of files: the extract pair is enough
    opt.on_progress = [&](uint64_t n) { bar.update(n); };
    opt.on_frame = [&](const Frame &f) { c.add(f, base_name(*f.path)); };
    opt.stop = &interrupted;
    install_interrupt_handlers();
    const TraceScan t = scan_trace(o.dir, o.alias, opt);
    bar.finish();
    // A scan cut short has not seen the whole trace, so its findings do not set the exit status;
    // they are still printed.
    const int status = t.stopped ? kOk : trace_status(t);

    // Adds the sizes measured as the scan reached each file, which can differ from the bar's total
    // if a writer appended in between.
    uint64_t bytes = 0;
    for (const FileScan &f : t.files) bytes += f.size;
    const auto opt_text = [](const std::optional<std::string> &s) { return s ? bytes_json(*s) : Json(nullptr); };
    const auto opt_dsn = [](const std::optional<zel::dsn> &d) { return d ? Json(d->to_string()) : Json(nullptr); };

    if (o.out.json()) {
        Json j = {{"dir", bytes_json(o.dir)},
                  {"alias", bytes_json(o.alias)},
                  {"file_count", t.files.size()},
                  {"first_seq", t.seqs.empty() ? Json(nullptr) : Json(t.seqs.front())},
                  {"last_seq", t.seqs.empty() ? Json(nullptr) : Json(t.seqs.back())},
                  {"records", c.records},
                  {"bytes", bytes},
                  {"frame_bytes", c.frame_bytes},
                  {"value_bytes", c.value_bytes},
                  {"commit_dsn", {{"min", opt_dsn(c.min_dsn)}, {"max", opt_dsn(c.max_dsn)}}},
                  {"timestamp", {{"min", opt_text(c.min_ts)}, {"max", opt_text(c.max_ts)}}},
                  {"commands", counts_json(c.commands)},
                  {"types", counts_json(c.types)},
                  {"objects", counts_json(c.objects)}};
        // With no records the Largest still holds its defaults, so null is given instead of a
        // made-up frame at offset 0.
        j["largest"] = c.records == 0 ? Json(nullptr)
                                      : Json{{"frame_bytes", c.largest.bytes},
                                             {"file", bytes_json(c.largest.file)},
                                             {"offset", c.largest.offset},
                                             {"object", bytes_json(c.largest.object)},
                                             {"col_count", c.largest.columns}};
        if (o.timeline) j["timeline"] = timeline_json(*c.timeline);
        if (o.by_object) j["by_object"] = by_object_json(c);
        j["interrupted"] = t.stopped;
        j["problems"] = t.problems;
        Json damaged = Json::array();
        for (const FileScan &f : t.files)
            if (f.end != End::clean) damaged.push_back({{"file", bytes_json(f.path)}, {"end", end_name(f.end)}, {"bad_offset", f.bad_offset}, {"problem", f.problem}});
        j["file_problems"] = damaged;
        j["status"] = status;
        print_json(j, o.out.lines());
        return status;
    }

    // In text mode problems go through complain ahead of the figures; the JSON branch has already
    // returned with them inside its document.
    for (const std::string &p : t.problems) complain(about(o.dir, p), kDamaged);
    for (const FileScan &f : t.files)
        if (f.end != End::clean) complain(about(f.path, fmt::format("{} at offset {}: {}", end_name(f.end), f.bad_offset, f.problem)),
                                           file_status(f));

    // Either option replaces the full tables below with one summary line and the sections asked
    // for.
    if (o.timeline || o.by_object) {
        fmt::print("trace {} in {}: {} record{} in {} file{}{}\n", printable(o.alias), printable(o.dir), c.records,
                   c.records == 1 ? "" : "s", t.files.size(), t.files.size() == 1 ? "" : "s",
                   t.stopped ? "  (interrupted: what was read so far)" : "");
        if (o.timeline) fmt::print("\n{}", timeline_text(*c.timeline));
        if (o.by_object && c.records > 0) fmt::print("\nper schema.object, by records\n{}", by_object_text(c));
        return status;
    }

    Table s({"", ""});
    s.add({"trace", fmt::format("{} in {}{}", printable(o.alias), printable(o.dir), t.stopped ? "  (interrupted: what was read so far)" : "")});
    s.add({"files", t.seqs.empty() ? "0" : fmt::format("{} (sequence {} to {})", t.files.size(), t.seqs.front(), t.seqs.back())});
    s.add({"records", std::to_string(c.records)});
    s.add({"bytes", fmt::format("{} on disk, {} in frames, {} of column values", human_bytes(bytes),
                                human_bytes(c.frame_bytes), human_bytes(c.value_bytes))});
    // add sets minimum and maximum on the same first record, so testing one is enough to
    // dereference both; the same holds for the time stamps.
    s.add({"change numbers", c.min_dsn ? fmt::format("{} to {}", c.min_dsn->to_string(), c.max_dsn->to_string()) : "-"});
    s.add({"time stamps", c.min_ts ? fmt::format("{} to {}", printable(*c.min_ts), printable(*c.max_ts)) : "-"});
    if (c.records > 0)
        s.add({"largest record", fmt::format("{} bytes, {}:{}, {}, {} columns", c.largest.bytes, printable(c.largest.file),
                                             c.largest.offset, printable(c.largest.object), c.largest.columns)});
    std::string head = s.render();
    // Drops the first line, the row of blank column titles. Were there no newline, npos + 1 wraps
    // to 0 and nothing is erased.
    head.erase(0, head.find('\n') + 1);
    fmt::print("{}", head);
    if (c.records > 0) {
        fmt::print("\nper command\n{}", counts_table(c.commands, "COMMAND", c.records));
        fmt::print("\nper type\n{}", counts_table(c.types, "TYPE", c.records));
        fmt::print("\nper schema.object\n{}", counts_table(c.objects, "SCHEMA.OBJECT", c.records));
    }
    return status;
}

} // namespace

// The options are shared with the callback because CLI11 writes into them, and run reads them,
// after this function has returned. ctx is held by reference and must outlive the parsing.
void register_stats(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("stats", "Count what a trace holds: files, records, bytes, change-number and "
                                                "time-stamp ranges, records per command, type and schema.object, the "
                                                "largest record; an interrupt prints what was read so far");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_flag("--timeline", o->timeline,
                  "records per stretch of time as bars, with the busiest objects of each (JSON: timeline)");
    sub->add_option("--bucket", o->bucket, "--timeline's bucket size: 1s, 1m, 1h or 1d (default: from the span)");
    sub->add_flag("--by-object", o->by_object, "records and bytes per schema.object, the most first (JSON: by_object)");
    add_output(sub, o->out);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
