/*
 * Builds text for one record at a time and leaves the printing to the caller. The heading and the
 * record line go through the same format, which keeps their columns aligned; the details are an
 * indented block to put below a record line.
 */
#include "record_print.h"

#include <fmt/format.h>

#include "text.h"

namespace zeltrace {

namespace {
// Takes eight arguments, in the same order from both callers. The widths are minimums: a longer
// value is not cut but pushes the rest of its line to the right.
constexpr const char *kLine = "{:<26} {:>6}  {:<16} {:<24} {:>3}/{:<3}  {:<32} {:>4}\n";
}

std::string record_heading() {
    return fmt::format(kLine, "FILE:OFFSET", "INDEX", "CHANGE", "TIMESTAMP", "CMD", "TYP", "SCHEMA.OBJECT", "COLS");
}

std::string record_line(const zel::record &r, const Position &at) {
    return fmt::format(kLine, fmt::format("{}:{}", printable(at.file), at.offset), at.index, r.commit_dsn.to_string(),
                       printable(r.timestamp), r.command, r.type, printable(r.schema) + "." + printable(r.object),
                       r.columns.size());
}

static std::string bracket(const tracing_record_bracket &b) {
    return fmt::format("index {} flag 0x{:02x} unused {} length {} tba {}", b.index, b.flag, b.unused, b.length,
                       b.tba);
}

// A frame the tool prints was read as good: a checksummed one was verified.
static std::string checksum_text(const tracing_record_bracket &opener, const tracing_record_bracket &closer) {
    // An opener with unused 1 marks a checksummed frame, whose checksum is in the closer's tba:
    // 255 prints as 0x000000ff. Nothing is computed again here.
    return opener.unused == 1 ? fmt::format("CRC32C 0x{:08x}, verified", closer.tba) : std::string("none");
}

// The brackets must be those of the frame that r was read from, since nothing here compares them.
std::string record_details(const zel::record &r, const tracing_record_bracket &opener,
                           const tracing_record_bracket &closer) {
    std::string out;
    out += fmt::format("    frame    opener {} | closer {}\n", bracket(opener), bracket(closer));
    out += fmt::format("    checksum {}\n", checksum_text(opener, closer));
    out += fmt::format("    header   data_length {}  sequence {}  block {}  offset {}  tx_index {}  tx_continue {}\n",
                       r.data_length, r.sequence, r.block, r.offset, r.tx_index, r.tx_continue);
    out += fmt::format("    tx       rowid \"{}\"  tx_id \"{}\"\n", printable(r.rowid), printable(r.tx_id));
    // A null column shows its indicator before the value text, such as null(1); for 0 that part is
    // empty.
    for (const zel::column &c : r.columns)
        out += fmt::format("    col {:<4} type {:<4} flag {:<3} {}{}\n", c.colno, c.type, c.flag,
                           c.is_null ? fmt::format("null({}) ", c.is_null) : "", value_text(c.value));
    return out;
}

} // namespace zeltrace
