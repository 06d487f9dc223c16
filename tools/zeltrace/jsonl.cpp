/*
 * Turns one line of JSON text into a zel::record, or into a message that says which part of the
 * line was refused. parse_record_line drops blank, overlong and too deeply nested lines before the
 * JSON library sees them, then hands the parsed value to parse. That function walks the header,
 * the columns and the transaction through small helpers that check keys, types, ranges and widths.
 * The first check that fails throws Bad, which abandons the walk, so a half-filled record never
 * reaches the caller.
 */
#include "jsonl.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "text.h"

namespace zeltrace {
namespace {

using nlohmann::json;

// Thrown inside the parser only; parse_record_line turns it into an error.
struct Bad {
    std::string what;
};
// The [[noreturn]] matters to bytes, which ends in a call to this function instead of a return.
[[noreturn]] void bad(std::string what) { throw Bad{std::move(what)}; }

// The deepest nesting a record line has is 4 (columns, a column, a hex
// value); anything much deeper is refused before it is parsed.
bool too_deep(std::string_view line) {
    // Brackets inside strings must not count, so the scan follows quotes and backslashes as it
    // goes. Eight open brackets pass and the ninth refuses the line. Unbalanced closing brackets
    // can take the depth below zero; such text is left for the JSON parser to reject.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : line) {
        if (in_string) {
            // The character after a backslash is passed over whatever it is, so an escaped quote
            // does not end the string and the second of two backslashes escapes nothing.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > 8) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

const json &object_of(const json &j, const std::string &where) {
    if (!j.is_object()) bad(fmt::format("{} is not an object", where));
    return j;
}

// Absent optional keys read as 0 or empty, so a misspelt key would otherwise lose its value
// without a word. Refusing unknown keys reports it instead.
void only_keys(const json &j, const std::string &where, std::initializer_list<const char *> keys) {
    for (const auto &[k, v] : j.items()) {
        bool known = false;
        for (const char *key : keys) known = known || k == key;
        if (!known) bad(fmt::format("{} has an unknown key \"{}\"", where, printable(k)));
    }
}

// An absent key gives 0. Where absent and 0 must be told apart, as for length and col_count, the
// caller tests contains first.
int64_t integer(const json &obj, const char *key, const std::string &where, int64_t lo, int64_t hi) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    const std::string name = fmt::format("{}.{}", where, key);
    // The library keeps non-negative literals as unsigned, so a number too big for int64_t is
    // compared here, before the cast could turn it negative. With hi at 255, 255 is returned and
    // 256 refused. There is no test against lo because every call passes a lo of at most 0; a
    // caller with a positive lo would need one.
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) bad(fmt::format("{} is {}, outside {}..{}", name, u, lo, hi));
        return static_cast<int64_t>(u);
    }
    // Floating-point numbers stop here, even whole ones such as 1.0.
    if (!it->is_number_integer()) bad(fmt::format("{} is not an integer", name));
    const int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) bad(fmt::format("{} is {}, outside {}..{}", name, v, lo, hi));
    return v;
}

// A byte string: a JSON string (UTF-8 text) or {"hex": "..."}.
std::string bytes(const json &j, const std::string &name) {
    if (j.is_string()) return j.get<std::string>();
    // The contains test must come before j["hex"], since indexing a const object by a missing key
    // is undefined. Requiring a size of 1 refuses an object that carries anything besides the hex
    // digits.
    if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string()) {
        const auto b = unhex(j["hex"].get<std::string>());
        if (!b) bad(fmt::format("{}.hex is not an even number of hex digits", name));
        return *b;
    }
    bad(fmt::format("{} is neither a string nor {{\"hex\": ...}}", name));
}

std::string text(const json &obj, const char *key, const std::string &where, size_t width) {
    const auto it = obj.find(key);
    if (it == obj.end()) return {};
    const std::string name = fmt::format("{}.{}", where, key);
    std::string s = bytes(*it, name);
    // The width includes the terminating NUL: a field of width 4 takes "abc" and refuses "abcd".
    if (s.size() >= width) bad(fmt::format("{} holds {} bytes, its field at most {}", name, s.size(), width - 1));
    if (s.find('\0') != std::string::npos) bad(fmt::format("{} holds a NUL byte", name));
    return s;
}

constexpr int64_t kMin16 = std::numeric_limits<int16_t>::min(), kMax16 = std::numeric_limits<int16_t>::max();
constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min(), kMax32 = std::numeric_limits<int32_t>::max();

zel::record parse(const json &top) {
    object_of(top, "the line");
    only_keys(top, "the line", {"at", "header", "columns", "transaction"});
    if (!top.contains("header")) bad("the line has no \"header\"");
    if (!top.contains("transaction")) bad("the line has no \"transaction\"");
    zel::record r;

    const json &h = object_of(top["header"], "header");
    only_keys(h, "header", {"command", "type", "data_length", "timestamp", "sequence", "block", "offset", "tx_index",
                            "tx_continue", "col_count", "schema", "object"});
    r.command = static_cast<uint8_t>(integer(h, "command", "header", 0, 255));
    r.type = static_cast<uint8_t>(integer(h, "type", "header", 0, 255));
    r.data_length = static_cast<int32_t>(integer(h, "data_length", "header", kMin32, kMax32));
    r.timestamp = text(h, "timestamp", "header", TRC_TIMESTAMP_LEN);
    r.sequence = static_cast<int32_t>(integer(h, "sequence", "header", kMin32, kMax32));
    r.block = static_cast<int32_t>(integer(h, "block", "header", kMin32, kMax32));
    r.offset = static_cast<int32_t>(integer(h, "offset", "header", kMin32, kMax32));
    r.tx_index = static_cast<int16_t>(integer(h, "tx_index", "header", kMin16, kMax16));
    r.tx_continue = static_cast<uint8_t>(integer(h, "tx_continue", "header", 0, 255));
    r.schema = text(h, "schema", "header", TRC_SCHEMA_LEN);
    r.object = text(h, "object", "header", TRC_OBJECT_LEN);

    if (top.contains("columns")) {
        const json &cols = top["columns"];
        if (!cols.is_array()) bad("columns is not an array");
        // This is the same upper bound that header.col_count is held to below, so any array
        // accepted here has a count the header can state.
        if (cols.size() > static_cast<size_t>(kMax16)) bad(fmt::format("{} columns, at most {}", cols.size(), kMax16));
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string where = fmt::format("columns[{}]", i);
            const json &c = object_of(cols[i], where);
            only_keys(c, where, {"colno", "flag", "type", "is_null", "length", "value"});
            zel::column col;
            col.colno = static_cast<int16_t>(integer(c, "colno", where, kMin16, kMax16));
            col.flag = static_cast<uint8_t>(integer(c, "flag", where, 0, 255));
            col.type = static_cast<int16_t>(integer(c, "type", where, kMin16, kMax16));
            col.is_null = static_cast<uint8_t>(integer(c, "is_null", where, 0, 255));
            if (c.contains("value")) col.value = bytes(c["value"], where + ".value");
            // What a reader can hand back whole: room for its terminating
            // NUL, and no NUL inside.
            if (col.value.size() >= TRC_VALUE_LEN)
                bad(fmt::format("{}.value holds {} bytes, at most {}", where, col.value.size(), TRC_VALUE_LEN - 1));
            if (col.value.find('\0') != std::string::npos)
                bad(fmt::format("{}.value holds a NUL byte, which a reader cannot return", where));
            // The value alone decides the size, and length is only compared with it. A column
            // without a value therefore passes with length 0 or with no length at all.
            if (c.contains("length")) {
                const int64_t n = integer(c, "length", where, 0, TRC_VALUE_LEN - 1);
                if (static_cast<size_t>(n) != col.value.size())
                    bad(fmt::format("{}.length is {} but the value holds {} bytes", where, n, col.value.size()));
            }
            r.columns.push_back(std::move(col));
        }
    }
    // This has to wait until the columns are read, as it compares the stated count with the number
    // taken. Without a columns array only 0 agrees.
    if (h.contains("col_count")) {
        const int64_t n = integer(h, "col_count", "header", 0, kMax16);
        if (static_cast<size_t>(n) != r.columns.size())
            bad(fmt::format("header.col_count is {} but {} columns follow", n, r.columns.size()));
    }

    const json &t = object_of(top["transaction"], "transaction");
    only_keys(t, "transaction", {"rowid", "commit_dsn", "tx_id"});
    r.rowid = text(t, "rowid", "transaction", TRC_ROWID_LEN);
    if (t.contains("commit_dsn")) {
        if (!t["commit_dsn"].is_string()) bad("transaction.commit_dsn is not a string");
        const auto d = parse_dsn(t["commit_dsn"].get<std::string>());
        if (!d) bad("transaction.commit_dsn is not high.wrap.base");
        r.commit_dsn = zel::dsn::from_c(*d);
    }
    r.tx_id = text(t, "tx_id", "transaction", TRC_TXID_LEN);

    // Fields that each keep their own limit can still be too much for one frame together, so the
    // encoded size is tested last, when every field that counts towards it is set.
    const size_t body = r.body_size();
    if (body > TRC_BODY_MAX) bad(fmt::format("the record's body would take {} bytes, a frame holds {}", body, TRC_BODY_MAX));
    return r;
}

} // namespace

ParsedLine parse_record_line(std::string_view line) {
    ParsedLine out;
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
    // The size test comes first because it needs no pass over the text, and it bounds the work of
    // the nesting scan and the parser after it.
    if (line.size() > kMaxLineBytes) {
        out.error = fmt::format("the line holds {} bytes, at most {}", line.size(), kMaxLineBytes);
        return out;
    }
    if (too_deep(line)) {
        out.error = "the line nests too deep for a record";
        return out;
    }
    try {
        const json j = json::parse(line.begin(), line.end());
        out.record = parse(j);
    } catch (const json::parse_error &e) {
        // The library's message can quote bytes of the input, hence printable.
        out.error = "not valid JSON: " + printable(e.what());
    } catch (const Bad &b) {
        // Bad does not derive from std::exception and needs this handler of its own.
        // json::parse_error does derive from it, so the general handler must stay last.
        out.error = b.what;
    } catch (const std::exception &e) {
        out.error = e.what();
    }
    return out;
}

} // namespace zeltrace
