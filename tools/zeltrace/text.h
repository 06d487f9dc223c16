// Small text helpers shared by the subcommands: fixed-width header fields,
// change numbers, byte strings for people (printable or hex) and aligned
// tables.  Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing.h"

namespace zeltrace {

// The text of a fixed-width char field: its bytes up to the first NUL, or
// all `width` bytes when it holds none.
std::string field_text(const char *field, size_t width);
template <size_t N> std::string field_text(const char (&field)[N]) { return field_text(field, N); }

// True when every byte of the field is 0xFF (an end time stamp not set yet).
bool field_unset(const char *field, size_t width);

// "high.wrap.base", each word in decimal.
std::string dsn_text(const ACDSN &d);
// Parses "high.wrap.base" (three unsigned 32-bit decimal words).
std::optional<ACDSN> parse_dsn(std::string_view s);
bool dsn_equal(const ACDSN &a, const ACDSN &b);

bool valid_utf8(std::string_view s);
std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view s);

// For people: printable ASCII as is (a backslash doubled), control bytes
// escaped (\n, \t, \r, \xNN), bytes that are not UTF-8 as \xNN, and code
// points a terminal would act on or that reorder text (C1 controls,
// bidirectional marks, embeddings, overrides and isolates, line and
// paragraph separators) as \u{XXXX}.  Other UTF-8 text is kept whole.
std::string printable(std::string_view bytes);
// Whether printable() escapes this code point.
bool hidden_code_point(uint32_t cp);
// Printable text in double quotes, or 0x followed by hex when the bytes are
// not text.
std::string value_text(std::string_view bytes);

// 1536 -> "1.5 KiB"; below 1024 -> "812 B".
std::string human_bytes(uint64_t n);

// Columns padded to their widest cell; columns listed in `right` are
// right-aligned (numbers).  Cells may hold UTF-8; widths count code points.
class Table {
public:
    explicit Table(std::vector<std::string> heading, std::vector<size_t> right = {});
    void add(std::vector<std::string> row);
    // A line printed as is between rows (a note such as a gap in the files).
    void note(std::string line);
    std::string render(const std::string &indent = "") const;
    // render() written to stdout a piece at a time: a table of many rows
    // is never held twice.
    void print(const std::string &indent = "") const;
    bool empty() const { return rows_.empty(); }

private:
    // Appends the lines to out; with flush, writes out there whenever it
    // holds 64 KiB (the rest stays in out).
    void render_to(const std::string &indent, std::string &out, std::FILE *flush) const;
    // The cells one after the other, each ended by a zero byte (printable
    // text holds none), or a note: a table of many rows stays small.
    struct Row {
        std::string cells;
        bool is_note = false;
    };
    std::vector<std::string> heading_;
    std::vector<size_t> right_;
    std::vector<Row> rows_;
};

} // namespace zeltrace
