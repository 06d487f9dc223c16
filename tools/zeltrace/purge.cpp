// zeltrace purge DIR ALIAS: removes the oldest files of a trace that the
// rules name and no registered consumer needs (tracing_purge).  A dry run
// unless --apply: each file is listed with why it goes or stays.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>

#include "command.h"
#include "json_out.h"
#include "retention.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

// Sizes and durations stay text until run parses them, and an empty string there means the option
// was not given. The counts are optional values, so that an explicit 0 can be told from an absent
// option and refused.
struct Options {
    std::string dir, alias;
    std::optional<std::uint64_t> keep_files, before_seq;
    std::string keep_bytes, older_than, drop_stale;
    std::vector<std::string> ignore;
    bool apply = false;
    Output out;
};

// Returns the duration in seconds, at least 1. Text that does not parse, zero and negative values
// end the command with a usage error that names the option.
int64_t duration_of(const std::string &text, const char *option) {
    const std::optional<int64_t> d = parse_duration(text);
    if (!d || *d <= 0)
        throw Failure(kUsage, fmt::format("{} {}: not a duration (such as 90s, 15m, 2h, 7d, 1w)", option, text));
    return *d;
}

// Turns the options into a policy, lets zel::purge decide and act on it, then reports the result
// as JSON or as tables. Every option is checked before zel::purge is called, so a usage error
// leaves the trace untouched.
int run(const Options &o) {
    require_trace(o.dir, o.alias);
    zel::purge_policy p;
    // An absent option gives 0, which stands for "no such rule" in the policy; a 0 typed by the
    // user is therefore refused instead of quietly switching the rule off. The upper limit keeps
    // the cast to int32_t exact.
    auto count = [](std::optional<std::uint64_t> v, const char *option) -> int32_t {
        if (!v) return 0;
        if (*v == 0 || *v > INT32_MAX) throw Failure(kUsage, fmt::format("{}: 1 to {}", option, INT32_MAX));
        return static_cast<int32_t>(*v);
    };
    p.keep_files = count(o.keep_files, "--keep-files");
    p.before_seq = count(o.before_seq, "--before-seq");
    if (!o.keep_bytes.empty()) {
        p.keep_bytes = getHumanToBytes(o.keep_bytes.c_str());
        // 0 would mean that there is no size rule, so a size that comes out as 0 is an error here.
        if (p.keep_bytes == 0)
            throw Failure(kUsage, "--keep-bytes " + o.keep_bytes + ": not a size (such as 512M, 20G)");
    }
    if (!o.older_than.empty()) p.older_than = std::chrono::seconds(duration_of(o.older_than, "--older-than"));
    if (!o.drop_stale.empty())
        p.drop_stale = std::chrono::seconds(duration_of(o.drop_stale, "--drop-stale-consumers"));
    for (const std::string &n : o.ignore)
        if (!zel::consumers::name_ok(n)) throw Failure(kUsage, "--ignore-consumer " + n + ": not a consumer name");
    p.ignore = o.ignore;
    p.apply = o.apply;
    // --ignore-consumer and --drop-stale-consumers do not count as rules: they bear on which
    // consumers hold files back, and name no file to remove. The purge runs without a rule too;
    // this only selects the note printed below.
    const bool no_rule = p.keep_files == 0 && p.before_seq == 0 && p.keep_bytes == 0 && p.older_than.count() == 0;
    zel::purge_result r;
    try {
        r = zel::purge(o.dir, o.alias, p);
    } catch (const zel::error &e) {
        throw Failure(kDamaged, about(o.dir, e.what()));
    }
    // Adds up the files chosen to go, so a dry run has a figure to show as well.
    uint64_t freed = 0;
    for (const auto &f : r.files)
        if (f.goes) freed += f.size;
    // With --apply, a chosen file that was not removed turns the exit status to kDamaged, but the
    // full report is still printed. A dry run removes nothing and stays at kOk.
    int status = kOk;
    for (const auto &f : r.files)
        if (f.goes && o.apply && !f.removed) status = kDamaged;
    if (o.out.json()) {
        Json files = Json::array();
        for (const auto &f : r.files)
            files.push_back({{"seq", f.seq}, {"file", bytes_json(f.path)}, {"size", f.size}, {"goes", f.goes},
                             {"removed", f.removed}, {"reason", f.reason}});
        Json cons = Json::array();
        // A consumer without a valid position gets null here and "-" in the table, so its pos is
        // never shown as if it held.
        for (const auto &h : r.consumers)
            cons.push_back({{"name", h.consumer.name},
                            {"position", h.consumer.valid ? Json(h.consumer.pos.to_string()) : Json(nullptr)},
                            {"counted", h.counted},
                            {"dropped", h.dropped},
                            {"reason", h.reason}});
        print_json({{"dir", bytes_json(o.dir)},
                    {"alias", bytes_json(o.alias)},
                    {"apply", o.apply},
                    {"files_going", r.count},
                    {"bytes_going", freed},
                    {"consumers", cons},
                    {"files", files}},
                   o.out.lines());
        // Leaves before the text output, so the notes and tables below never mix with the JSON.
        return status;
    }
    if (no_rule) fmt::print("no rule given (--keep-files, --keep-bytes, --older-than, --before-seq): nothing goes\n");
    if (!r.consumers.empty()) {
        Table c({"CONSUMER", "POSITION", ""});
        for (const auto &h : r.consumers)
            c.add({printable(h.consumer.name), h.consumer.valid ? h.consumer.pos.to_string() : "-", h.reason});
        fmt::print("{}\n", c.render());
    }
    Table t({"SEQ", "FILE", "SIZE", "", "WHY"}, {0, 2});
    for (const auto &f : r.files)
        t.add({std::to_string(f.seq), printable(f.path), human_bytes(f.size),
               f.goes ? (o.apply ? (f.removed ? "removed" : "gone") : "goes") : "stays", f.reason});
    fmt::print("{}", t.render());
    fmt::print("\n{} file{} ({}) {}{}\n", r.count, r.count == 1 ? "" : "s", human_bytes(freed),
               o.apply ? "removed" : "would go", o.apply ? "" : " (dry run: --apply removes them)");
    return status;
}

} // namespace

void register_purge(CLI::App &app, Context &ctx) {
    // Shared with the callback, which runs after this function has returned and reads what the
    // options stored.
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand(
        "purge", "Remove the oldest closed files of a trace that the rules name and no registered consumer needs "
                 "(a dry run unless --apply)");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    add_count(sub, "--keep-files", o->keep_files, "files beyond the newest N may go");
    sub->add_option("--keep-bytes", o->keep_bytes, "the oldest files may go while the trace holds more (512M, 20G)");
    sub->add_option("--older-than", o->older_than, "files whose end time stamp is older may go (90s, 15m, 2h, 7d, 1w)");
    add_count(sub, "--before-seq", o->before_seq, "files numbered below N may go");
    sub->add_option("--ignore-consumer", o->ignore, "a registered consumer that holds nothing (repeatable)");
    sub->add_option("--drop-stale-consumers", o->drop_stale,
                    "drop consumers that last saved longer ago than DURATION");
    sub->add_flag("--apply", o->apply, "remove the files (and drop the stale consumers)");
    add_output(sub, o->out);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
