// The record body of a frame, decoded strictly: one MessagePack array of
// [header[12], columns[col_count] of [6], transaction[3]] with integers in
// the ranges of their fields, texts and values as bin elements that fit
// their fields, and nothing after the value.  Column values come back as
// stored, NUL bytes included.
//
// Any byte string is safe input: the decoder allocates only for the record
// it returns and never reads outside `body`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zel/tracing.hpp>

namespace zeltrace {

// The record, or nullopt with *why saying what is wrong and where (byte
// offset within the body).
std::optional<zel::record> decode_body(std::string_view body, std::string *why);

} // namespace zeltrace
