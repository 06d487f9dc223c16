// Records for people: one line per record, and the details that -v adds.
#pragma once

#include <string>

#include <zel/tracing.hpp>

#include "json_out.h"

namespace zeltrace {

std::string record_heading();
std::string record_line(const zel::record &r, const Position &at);
// Bracket fields, the remaining header and transaction fields, and one line
// per column value (printable text as is, other bytes in hex).
std::string record_details(const zel::record &r, const tracing_record_bracket &opener,
                           const tracing_record_bracket &closer);

} // namespace zeltrace
