// zeltrace write DIR ALIAS: append records read as JSON lines (the shape
// that `dump --format jsonl` prints) through the library's writer.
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
};

// A trace that holds records already: its header is kept on resumption.
bool trace_exists(const Options &o) {
    const std::vector<TraceFile> files = list_trace(o.dir, o.alias);
    return !files.empty() && !(files.size() == 1 && file_size(files[0].path).value_or(0) == 0);
}

int run(const Options &o) {
    require_directory(o.dir);
    if (o.size != "0" && getHumanToBytes(o.size.c_str()) == 0)
        throw Failure(kUsage, fmt::format("--size {}: not a size such as 64M (K, M, G: powers of 1024)", o.size));
    const bool resume = trace_exists(o);
    zel::writer_options wo;
    wo.size = o.size;
    wo.rotate_interval = o.interval;
    wo.flush_each = o.flush;

    std::optional<zel::writer> w;
    const auto where = [&] { return w ? w->path() : trace_file_path(o.dir, o.alias, 1); };
    std::ios::sync_with_stdio(false);
    std::string line;
    uint64_t lineno = 0;
    while (std::getline(std::cin, line)) {
        ++lineno;
        const ParsedLine p = parse_record_line(line);
        if (!p.error.empty()) {
            if (w) w->flush();
            throw Failure(kDamaged, about("stdin", fmt::format("line {}: {}; nothing of it was written", lineno, p.error)));
        }
        if (!p.record) continue;
        if (!w) {
            try {
                w.emplace(o.dir, o.alias, wo);
            } catch (const zel::error &e) {
                throw Failure(e.code() == EINVAL ? kUsage : kDamaged, about(where(), e.what()));
            }
            if (resume) {
                if (!w->load_header()) throw Failure(kDamaged, about(w->path(), "cannot load the header of the newest file"));
            } else {
                w->set_os(host_os_block());
                w->set_extract(p.record->commit_dsn, p.record->timestamp);
            }
        }
        bool ok;
        try {
            ok = w->append(*p.record);
        } catch (const zel::error &e) {
            w->flush();
            throw Failure(kDamaged, about("stdin", fmt::format("line {}: {}; nothing of it was written", lineno, e.what())));
        }
        if (!ok) throw Failure(kDamaged, about(w->path(), fmt::format("line {}: the append failed", lineno)));
    }
    if (std::cin.bad()) throw Failure(kDamaged, about("stdin", "read error"));
    if (w && !w->flush()) throw Failure(kDamaged, about(w->path(), "the flush failed"));
    return kOk;
}

} // namespace

void register_write(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("write", "Append records read from stdin as JSON lines, in the shape that "
                                                "dump --format jsonl prints; a bad line is reported with its number "
                                                "and nothing of it is written");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_option("--size", o->size, "size limit of a file (K, M, G: powers of 1024)")->capture_default_str();
    sub->add_option("--interval", o->interval, "rotate on interval boundaries of the local clock, in seconds (0: never)")
        ->capture_default_str();
    sub->add_flag("--flush", o->flush, "flush every record to the file at once");
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
