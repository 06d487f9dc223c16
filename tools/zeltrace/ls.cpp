// zeltrace ls DIR ALIAS: the files of a trace, one line each.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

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
    Output out;
};

struct Entry {
    TraceFile file;
    uint64_t size = 0;
    int verdict = 0; // check_header
    std::optional<tracing_file_header> header;
};

std::string state_of(const Entry &e) {
    if (!e.header || !checksum_header(&*e.header)) return "-";
    return tracing_header_closed(&*e.header) == 0 ? "current" : "closed";
}

std::string verdict_of(const Entry &e) {
    if (e.size == 0) return "empty, no header yet";
    if (e.verdict == 0 || e.verdict == -5) return "ok";
    return check_header_meaning(e.verdict);
}

int run(const Options &o) {
    std::vector<Entry> entries;
    for (const TraceFile &f : require_trace(o.dir, o.alias)) {
        Entry e;
        e.file = f;
        e.size = file_size(f.path).value_or(0);
        e.verdict = check_header(f.path.c_str());
        e.header = read_header(f.path);
        entries.push_back(std::move(e));
    }
    if (entries.empty())
        throw Failure(kUsage, about(trace_file_path(o.dir, o.alias, 1), "no file of the trace in the directory"));

    int status = kOk;
    std::vector<std::pair<int, int>> gaps;
    for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].file.seq != entries[i - 1].file.seq + 1)
            gaps.emplace_back(entries[i - 1].file.seq + 1, entries[i].file.seq - 1);
    if (!gaps.empty()) status = kDamaged;
    for (const Entry &e : entries)
        if (e.verdict == -4) status = kDamaged;

    if (o.out.json()) {
        Json files = Json::array();
        for (const Entry &e : entries) {
            Json f = {{"file", bytes_json(e.file.path)}, {"seq", e.file.seq}, {"size", e.size}};
            const bool ok = e.header && checksum_header(&*e.header);
            if (ok) {
                const tracing_extract &x = e.header->extract;
                f["begin_commit_dsn"] = dsn_text(x.begin_commit_dsn);
                f["begin_timestamp"] = bytes_json(field_text(x.begin_timestamp));
                f["end_commit_dsn"] = tracing_header_closed(&*e.header) == 0 ? Json(nullptr) : Json(dsn_text(x.end_commit_dsn));
                f["end_timestamp"] =
                    field_unset(x.end_timestamp, sizeof x.end_timestamp) ? Json(nullptr) : bytes_json(field_text(x.end_timestamp));
            }
            f["state"] = ok ? state_of(e) : "unknown";
            f["check_header"] = check_header_json(e.verdict);
            files.push_back(std::move(f));
        }
        Json g = Json::array();
        for (auto [a, b] : gaps) g.push_back({{"from", a}, {"to", b}});
        print_json({{"dir", bytes_json(o.dir)}, {"alias", bytes_json(o.alias)}, {"files", files}, {"gaps", g}}, o.out.lines());
        return status;
    }

    Table t({"SEQ", "FILE", "SIZE", "BEGIN", "BEGIN TIME", "END", "END TIME", "STATE", "HEADER"}, {0, 2});
    uint64_t total = 0;
    size_t g = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        if (i > 0 && g < gaps.size() && gaps[g].second < e.file.seq) {
            const auto [a, b] = gaps[g++];
            t.note(a == b ? fmt::format("      -- file {} missing --", a)
                          : fmt::format("      -- files {} to {} missing --", a, b));
        }
        total += e.size;
        std::vector<std::string> row = {std::to_string(e.file.seq), printable(e.file.name), human_bytes(e.size)};
        if (e.header && checksum_header(&*e.header)) {
            const tracing_extract &x = e.header->extract;
            const bool open = tracing_header_closed(&*e.header) == 0;
            row.push_back(dsn_text(x.begin_commit_dsn));
            row.push_back(printable(field_text(x.begin_timestamp)));
            row.push_back(open ? "-" : dsn_text(x.end_commit_dsn));
            row.push_back(field_unset(x.end_timestamp, sizeof x.end_timestamp) ? "-"
                                                                                : printable(field_text(x.end_timestamp)));
        } else {
            row.insert(row.end(), {"?", "?", "?", "?"});
        }
        row.push_back(state_of(e));
        row.push_back(verdict_of(e));
        t.add(std::move(row));
    }
    fmt::print("trace {} in {}: {} file{}, {}\n\n", printable(o.alias), printable(o.dir), entries.size(),
               entries.size() == 1 ? "" : "s", human_bytes(total));
    fmt::print("{}", t.render());
    return status;
}

} // namespace

void register_ls(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("ls", "List the files of a trace: sequence, size, change numbers and time "
                                             "stamps, current or closed, header verdict; gaps are shown");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    add_output(sub, o->out);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
