// Machine output: JSON of records, headers and byte strings.  Texts that
// are valid UTF-8 become JSON strings; any other bytes become {"hex": ...},
// so every output is valid JSON and loses nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include <zel/tracing.hpp>

#include "tracing.h"

namespace zeltrace {

using Json = nlohmann::ordered_json;

Json bytes_json(std::string_view bytes);

// Where a record was read: the file's name (JSON "name": the same trace
// dumps alike wherever it lies), its sequence number, the frame's offset,
// bracket index and body length.
struct Position {
    std::string file;
    int seq = 0;
    uint64_t offset = 0;
    int32_t index = 0;
    uint32_t length = 0;
};

// One record in the shape that `dump --format jsonl` prints and `write`
// reads: {"at": {...}, "header": {...}, "columns": [...], "transaction": {...}}.
Json record_json(const zel::record &r, const Position *at);

// Every field of a file header, by block.
Json header_json(const tracing_file_header &h);

// A check_header result: {"verdict": N, "meaning": text, "intact": bool},
// intact for a good header whether the file is current (0) or closed (-5).
Json check_header_json(int verdict);

// Prints one JSON document and a newline on stdout: indented, or on one
// line for --format jsonl.
void print_json(const Json &j, bool one_line = false);

} // namespace zeltrace
