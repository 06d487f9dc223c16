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

// What ls shows of a file, taken from its header when it is read: a trace
// of many files holds one of these per file, not the header.
struct Entry {
    TraceFile file;
    uint64_t size = 0;
    bool regular = true;    // a regular file (no link followed)
    int verdict = 0;        // check_header
    bool sum_ok = false;    // a header read whose checksum holds
    bool closed = false;    // (sum_ok) its end change number set
    bool end_time_unset = true;
    ACDSN begin{}, end{};
    std::string begin_time, end_time;
};

// A header that cannot be read or whose checksum fails is not an error here: sum_ok stays false,
// the header fields keep their defaults, and the functions below show them as unknown.
Entry entry_of(const TraceFile &f) {
    Entry e;
    e.file = f;
    const std::optional<uint64_t> size = file_size(f.path);
    e.size = size.value_or(0);
    e.regular = size.has_value();
    e.verdict = check_header(f.path.c_str());
    if (const std::optional<tracing_file_header> h = read_header(f.path); h && checksum_header(&*h)) {
        const tracing_extract &x = h->extract;
        e.sum_ok = true;
        // Copied out as plain values because the header itself goes away at the end of this block.
        e.closed = tracing_header_closed(&*h) != 0;
        e.begin = x.begin_commit_dsn;
        e.end = x.end_commit_dsn;
        e.begin_time = field_text(x.begin_timestamp);
        e.end_time_unset = field_unset(x.end_timestamp, sizeof x.end_timestamp);
        if (!e.end_time_unset) e.end_time = field_text(x.end_timestamp);
    }
    return e;
}

std::string state_of(const Entry &e) {
    if (!e.sum_ok) return "-";
    return e.closed ? "closed" : "current";
}

// A file that is not regular or is empty gets its own wording, ahead of whatever check_header
// returned for it. Verdicts 0 and -5 both read "ok", since the state column already tells current
// from closed.
std::string verdict_of(const Entry &e) {
    if (!e.regular) return "not a regular file";
    if (e.size == 0) return "empty, no header yet";
    if (e.verdict == 0 || e.verdict == -5) return "ok";
    return check_header_meaning(e.verdict);
}

// Without a good header the begin and end keys are left out altogether. With one they are present,
// and null stands for an end that is not set yet.
Json file_json(const Entry &e) {
    Json f = {{"file", bytes_json(e.file.path)}, {"seq", e.file.seq}, {"size", e.size}};
    if (e.sum_ok) {
        f["begin_commit_dsn"] = dsn_text(e.begin);
        f["begin_timestamp"] = bytes_json(e.begin_time);
        // Both arms are made Json explicitly because nullptr and a string have no common type for
        // the conditional.
        f["end_commit_dsn"] = !e.closed ? Json(nullptr) : Json(dsn_text(e.end));
        f["end_timestamp"] = e.end_time_unset ? Json(nullptr) : bytes_json(e.end_time);
    }
    f["state"] = e.sum_ok ? state_of(e) : "unknown";
    f["check_header"] = check_header_json(e.verdict);
    return f;
}

// The cells must match the nine headings of the table in run, in order: three from the file, four
// from the header, then state and verdict. The question marks fill exactly the four header cells.
std::vector<std::string> file_row(const Entry &e) {
    std::vector<std::string> row = {std::to_string(e.file.seq), printable(e.file.name), human_bytes(e.size)};
    if (e.sum_ok) {
        row.push_back(dsn_text(e.begin));
        row.push_back(printable(e.begin_time));
        row.push_back(!e.closed ? "-" : dsn_text(e.end));
        row.push_back(e.end_time_unset ? "-" : printable(e.end_time));
    } else {
        row.insert(row.end(), {"?", "?", "?", "?"});
    }
    row.push_back(state_of(e));
    row.push_back(verdict_of(e));
    return row;
}

// Each file is read once and turned into its row (or JSON) at once: a
// trace of many files holds its rows, not its headers.
int run(const Options &o) {
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);
    mention_strays(o.dir, o.alias);
    int status = kOk;
    Json rows = Json::array();
    Json gaps = Json::array();
    Table t({"SEQ", "FILE", "SIZE", "BEGIN", "BEGIN TIME", "END", "END TIME", "STATE", "HEADER"}, {0, 2});
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // This relies on files sorted by ascending sequence number. After 3 comes 7: a is 4, b is
        // 6, and files 4 to 6 are reported. After 3 comes 5: a and b are both 4, and the note
        // names one file. The gap is recorded before the row of the file that follows it.
        if (i > 0 && files[i].seq != files[i - 1].seq + 1) {
            const int a = files[i - 1].seq + 1, b = files[i].seq - 1;
            status = kDamaged;
            if (o.out.json())
                gaps.push_back({{"from", a}, {"to", b}});
            else
                t.note(a == b ? fmt::format("      -- file {} missing --", a)
                              : fmt::format("      -- files {} to {} missing --", a, b));
        }
        const Entry e = entry_of(files[i]);
        // Of the header verdicts only -4 changes the exit status; the others just show in the row.
        if (e.verdict == -4) status = kDamaged;
        total += e.size;
        if (o.out.json())
            rows.push_back(file_json(e));
        else
            t.add(file_row(e));
    }
    // JSON is printed once, after the loop, because files and gaps are separate arrays of a single
    // document.
    if (o.out.json()) {
        print_json({{"dir", bytes_json(o.dir)}, {"alias", bytes_json(o.alias)}, {"files", rows}, {"gaps", gaps}},
                   o.out.lines());
        return status;
    }
    fmt::print("trace {} in {}: {} file{}, {}\n\n", printable(o.alias), printable(o.dir), files.size(),
               files.size() == 1 ? "" : "s", human_bytes(total));
    std::fflush(stdout);
    t.print();
    return status;
}

} // namespace

void register_ls(CLI::App &app, Context &ctx) {
    // The callback runs later, while main parses the arguments, so the options live in a
    // shared_ptr that it holds a copy of. The context is captured by reference and must outlive
    // the parsing.
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("ls", "List the files of a trace: sequence, size, change numbers and time "
                                             "stamps, current or closed, header verdict; gaps are shown");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    add_output(sub, o->out);
    // The result of run reaches the exit status of the process through ctx.status.
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
