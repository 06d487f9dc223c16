/*
 * Builds the JSON forms of records and file headers and writes them to stdout. Text taken from a
 * trace goes through bytes_json(), because the library's dump() throws on strings that are not
 * valid UTF-8. header_json() also gathers the nonzero reserved bytes, which the header command's
 * table reads back from the result.
 */
#include "json_out.h"

#include <fmt/format.h>

#include <cstdio>

#include "scan.h"
#include "text.h"

namespace zeltrace {

// Consumers must accept two shapes: a plain string, or an object with the single key "hex". A lone
// byte 0x80 is not valid UTF-8, so it takes the second.
Json bytes_json(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    return Json{{"hex", hex(bytes)}};
}

// Without a position the "at" key is left out altogether rather than set to null.
Json record_json(const zel::record &r, const Position *at) {
    Json j;
    if (at != nullptr)
        j["at"] = {{"name", bytes_json(at->file)}, {"seq", at->seq},       {"offset", at->offset},
                   {"index", at->index},           {"length", at->length}};
    // "col_count" is taken from the columns actually held in the record, so it always equals the
    // length of the "columns" array.
    j["header"] = {{"command", r.command},
                   {"type", r.type},
                   {"data_length", r.data_length},
                   {"timestamp", bytes_json(r.timestamp)},
                   {"sequence", r.sequence},
                   {"block", r.block},
                   {"offset", r.offset},
                   {"tx_index", r.tx_index},
                   {"tx_continue", r.tx_continue},
                   {"col_count", r.columns.size()},
                   {"schema", bytes_json(r.schema)},
                   {"object", bytes_json(r.object)}};
    // Starting from an explicit array makes a record without columns give [] instead of null.
    Json cols = Json::array();
    // "value" is written whatever is_null says, so a reader needs that flag to tell a null column
    // from an empty one.
    for (const zel::column &c : r.columns)
        cols.push_back({{"colno", c.colno},
                        {"flag", c.flag},
                        {"type", c.type},
                        {"is_null", c.is_null},
                        {"length", c.value.size()},
                        {"value", bytes_json(c.value)}});
    j["columns"] = std::move(cols);
    j["transaction"] = {{"rowid", bytes_json(r.rowid)},
                        {"commit_dsn", r.commit_dsn.to_string()},
                        {"tx_id", bytes_json(r.tx_id)}};
    return j;
}

namespace {

Json text_json(const char *field, size_t width) { return bytes_json(field_text(field, width)); }
template <size_t N> Json text_json(const char (&f)[N]) { return text_json(f, N); }

// Reserved bytes that are not zero, as {"block.field": "hex"}.
template <size_t N> void reserved(Json &out, const char *name, const uint8_t (&pad)[N]) {
    // One nonzero byte is enough to report the whole pad, so its position stays visible: 0, 0, 5,
    // 0 yields the hex of all four bytes. An all-zero pad adds no key.
    for (uint8_t b : pad)
        if (b != 0) {
            out[name] = hex(std::string_view(reinterpret_cast<const char *>(pad), N));
            return;
        }
}

Json timestamp_json(const char (&f)[TRC_TIMESTAMP_LEN]) {
    // Null marks an unset stamp, so consumers need not recognise the fill bytes themselves.
    if (field_unset(f, sizeof f)) return nullptr;
    return text_json(f);
}

} // namespace

Json header_json(const tracing_file_header &h) {
    char dbtype[20];
    get_database_type_to_string(h.db.type, dbtype);
    const tracing_meta &m = h.meta;
    const tracing_extract &e = h.extract;
    const tracing_os &o = h.os;
    const tracing_database &d = h.db;
    Json j;
    // The checksum is a string padded to eight digits: 255 becomes "0x000000ff".
    j["meta"] = {{"version", m.version},
                 {"cksum", fmt::format("0x{:08x}", m.cksum)},
                 {"alias", text_json(m.alias)},
                 {"filename", text_json(m.filename)}};
    // "end_commit_dsn" is null as long as the header is not closed. Both arms of its conditional
    // are wrapped in Json because they need a common type.
    j["extract"] = {{"alias", text_json(e.alias)},
                    {"version", text_json(e.version)},
                    {"begin_timestamp", timestamp_json(e.begin_timestamp)},
                    {"begin_commit_dsn", dsn_text(e.begin_commit_dsn)},
                    {"end_timestamp", timestamp_json(e.end_timestamp)},
                    {"end_commit_dsn", tracing_header_closed(&h) == 0 ? Json(nullptr) : Json(dsn_text(e.end_commit_dsn))}};
    j["os"] = {{"type", o.type},
               {"osname", text_json(o.osname)},
               {"hostname", text_json(o.hostname)},
               {"kernel_release", text_json(o.kernel_release)},
               {"kernel_version", text_json(o.kernel_version)},
               {"architecture", text_json(o.architecture)}};
    // The raw number is kept beside its name, so the stored value is still there whatever text the
    // lookup gives.
    j["db"] = {{"type", d.type},
               {"type_name", dbtype},
               {"version_flag", d.version_flag},
               {"db_name", text_json(d.db_name)},
               {"instance_name", text_json(d.instance_name)},
               {"version", text_json(d.version)},
               {"banner", text_json(d.banner)}};
    // Created as an object so that a header with no findings yields {} rather than null. Pads are
    // listed by hand: a new one goes unreported until it gets its own line here.
    Json pads = Json::object();
    reserved(pads, "meta.pad1", m.pad1);
    reserved(pads, "meta.pad2", m.pad2);
    reserved(pads, "meta.pad3", m.pad3);
    reserved(pads, "meta.pad4", m.pad4);
    reserved(pads, "extract.pad1", e.pad1);
    reserved(pads, "extract.pad2", e.pad2);
    reserved(pads, "extract.pad3", e.pad3);
    reserved(pads, "extract.pad4", e.pad4);
    reserved(pads, "extract.pad5", e.pad5);
    reserved(pads, "extract.pad6", e.pad6);
    reserved(pads, "extract.pad7", e.pad7);
    reserved(pads, "extract.pad8", e.pad8);
    reserved(pads, "os.pad1", o.pad1);
    reserved(pads, "os.pad2", o.pad2);
    reserved(pads, "os.pad3", o.pad3);
    reserved(pads, "os.pad4", o.pad4);
    reserved(pads, "os.pad5", o.pad5);
    reserved(pads, "db.pad1", d.pad1);
    reserved(pads, "db.pad2", d.pad2);
    reserved(pads, "db.pad3", d.pad3);
    reserved(pads, "db.pad4", d.pad4);
    reserved(pads, "db.pad5", d.pad5);
    j["reserved_nonzero"] = std::move(pads);
    return j;
}

void print_json(const Json &j, bool one_line) {
    // dump() escapes newlines inside strings, so the compact form stays on one line; the other
    // form indents by two spaces.
    const std::string s = one_line ? j.dump() : j.dump(2);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

Json check_header_json(int verdict) {
    // Keeps the number next to its text, so scripts can compare the verdict without parsing the
    // wording.
    return {{"verdict", verdict}, {"meaning", check_header_text(verdict)}, {"intact", header_intact(verdict)}};
}

} // namespace zeltrace
