// The JSON-lines import of `zeltrace write`: one line in the shape that
// `dump --format jsonl` prints, back into a record the writer accepts.
//
// Any byte string is safe input.  A line is accepted only when every field
// has its type and range, every text fits its field (at most width - 1
// bytes, no NUL), every value holds at most TRC_VALUE_LEN - 1 bytes and no
// NUL (what a reader hands back whole) and the encoded body fits one frame;
// the position ("at") is read past.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zel/tracing.hpp>

namespace zeltrace {

struct ParsedLine {
    std::optional<zel::record> record; // set for a good line
    std::string error;                 // set for a bad line; both empty for a blank line
};

ParsedLine parse_record_line(std::string_view line);

// Lines longer than this are refused without being parsed.
constexpr size_t kMaxLineBytes = 4u << 20;

} // namespace zeltrace
