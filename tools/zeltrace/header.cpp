// zeltrace header FILE...: every header field of each file, the checksum
// verdict and whether the file is current.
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
    std::vector<std::string> files;
    Output out;
};

// A text field for people: quoted printable text, or "(unset)" for the
// all-0xFF end time stamp of a current file.
std::string shown(const char *field, size_t width) {
    if (field_unset(field, width)) return "(unset)";
    return "\"" + printable(field_text(field, width)) + "\"";
}
// Takes the width from the array type, so a caller cannot pass a width that disagrees with the
// field.
template <size_t N> std::string shown(const char (&f)[N]) { return shown(f, N); }

// Prints one file as a two-column table. A failed checksum does not stop it: the fields are still
// listed, and only the checksum and state rows say that they may be wrong.
void print_header(const std::string &path, uint64_t size, int verdict, const tracing_file_header &h) {
    const bool ok = checksum_header(&h);
    const bool current = tracing_header_closed(&h) == 0;
    char dbtype[20];
    get_database_type_to_string(h.db.type, dbtype);
    const tracing_meta &m = h.meta;
    const tracing_extract &e = h.extract;
    const tracing_os &o = h.os;
    const tracing_database &d = h.db;

    Table t({"FIELD", "VALUE"});
    t.add({"size", fmt::format("{} bytes", size)});
    t.add({"checksum", fmt::format("0x{:08x}, {}", m.cksum, ok ? "ok" : "MISMATCH")});
    // The checksum is tested first, because whether the file is current is itself read from the
    // header and means nothing if that is damaged.
    t.add({"state", !ok ? "unknown (the header cannot be trusted)" : current ? "current" : "closed"});
    t.add({"check_header", fmt::format("{}: {}", verdict, check_header_meaning(verdict))});
    t.add({"meta.version", std::to_string(m.version)});
    t.add({"meta.alias", shown(m.alias)});
    t.add({"meta.filename", shown(m.filename)});
    t.add({"extract.alias", shown(e.alias)});
    t.add({"extract.version", shown(e.version)});
    t.add({"extract.begin_commit_dsn", dsn_text(e.begin_commit_dsn)});
    t.add({"extract.begin_timestamp", shown(e.begin_timestamp)});
    // Decided by the state of the whole header, while the end time stamp below is judged by its
    // own bytes, inside shown().
    t.add({"extract.end_commit_dsn", current ? "(unset)" : dsn_text(e.end_commit_dsn)});
    t.add({"extract.end_timestamp", shown(e.end_timestamp)});
    t.add({"os.type", std::to_string(o.type)});
    t.add({"os.osname", shown(o.osname)});
    t.add({"os.hostname", shown(o.hostname)});
    t.add({"os.kernel_release", shown(o.kernel_release)});
    t.add({"os.kernel_version", shown(o.kernel_version)});
    t.add({"os.architecture", shown(o.architecture)});
    t.add({"db.type", fmt::format("{} ({})", d.type, dbtype)});
    t.add({"db.version_flag", std::to_string(d.version_flag)});
    t.add({"db.db_name", shown(d.db_name)});
    t.add({"db.instance_name", shown(d.instance_name)});
    t.add({"db.version", shown(d.version)});
    t.add({"db.banner", shown(d.banner)});
    // Reuses the JSON form to find the reserved bytes. It holds only pads with a nonzero byte,
    // under keys such as "meta.pad1" that serve directly as row names, so an empty object means
    // all were zero.
    const Json pads = header_json(h)["reserved_nonzero"];
    if (pads.empty()) {
        t.add({"reserved", "all zero"});
    } else {
        for (const auto &[name, bytes] : pads.items()) t.add({name, "not zero: " + bytes.get<std::string>()});
    }
    fmt::print("{}\n{}", printable(path), t.render("  "));
}

// Handles every file even after a failure, and folds each result into status through worse(), so
// one bad file does not hide the others.
int run(const Options &o) {
    int status = kOk;
    Json out = Json::array();
    bool first = true;
    for (const std::string &path : o.files) {
        const auto size = file_size(path);
        const int verdict = check_header(path.c_str());
        // Two failures are kept apart: no size means the file could not be examined and counts as
        // kUsage, while a size without a header counts as kDamaged. A 10-byte file too short for a
        // header would take the second path.
        const auto h = size ? read_header(path) : std::nullopt;
        if (!h) {
            const std::string why = !size ? "cannot be read (missing, or not a regular file)"
                                          : fmt::format("no header: the file holds {} bytes, a header {}", *size,
                                                        sizeof(tracing_file_header));
            complain(about(path, why), !size ? kUsage : kDamaged);
            status = worse(status, !size ? kUsage : kDamaged);
            if (o.out.json()) out.push_back({{"file", bytes_json(path)}, {"error", why}});
            continue;
        }
        const bool ok = checksum_header(&*h);
        // A bad checksum only affects the status; the file is still printed in full.
        if (!ok) status = worse(status, kDamaged);
        if (o.out.json()) {
            // Here "current" is false when the checksum fails, where the table says "unknown", so
            // a consumer has to read it together with "checksum_ok".
            Json j = {{"file", bytes_json(path)},
                      {"size", *size},
                      {"checksum_ok", ok},
                      {"current", ok && tracing_header_closed(&*h) == 0},
                      {"check_header", check_header_json(verdict)}};
            // The named variable keeps the object alive while items() walks it. Its groups (meta,
            // extract, os, db, reserved_nonzero) become siblings of "file" in the entry.
            const Json fields = header_json(*h);
            for (const auto &[k, v] : fields.items()) j[k] = v;
            out.push_back(std::move(j));
        } else {
            if (!first) fmt::print("\n");
            print_header(path, *size, verdict, *h);
        }
        // Not reached for a file that failed, so the blank line separates only printed tables and
        // never comes before the first one.
        first = false;
    }
    // Printed once after the loop, so the output is a single array that also holds the error
    // entries.
    if (o.out.json()) print_json(out, o.out.lines());
    return status;
}

} // namespace

void register_header(CLI::App &app, Context &ctx) {
    // Parsing happens after this function returns, and the option bindings refer to these fields.
    // The copy of the pointer held by the callback keeps them alive; ctx is captured by reference
    // and must outlive the parse.
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("header", "Print every header field of trace files, the checksum verdict "
                                                 "and whether each file is current");
    sub->add_option("FILE", o->files, "trace files")->required();
    add_output(sub, o->out);
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
