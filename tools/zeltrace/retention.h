// What `consumers` and `purge` share: durations ("90s", "15m", "2h", "7d",
// "1w", a plain number of seconds), header time stamps read as UTC, and the
// frame at a position.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <zel/tracing.hpp>

namespace zeltrace {

// Seconds, or nullopt for a text of any other form.
std::optional<int64_t> parse_duration(std::string_view text);
// 90 -> "1m30s"
std::string duration_text(int64_t seconds);
// "YYYY-MM-DD HH:MM:SS..." (or with '/' and 'T') as UTC seconds.
std::optional<std::time_t> parse_timestamp(std::string_view text);

// The record of the frame a position names, read from its file; nullopt
// when the file or a whole frame is not there.  *end: the offset just past
// the frame.
std::optional<zel::record> record_at(const std::string &dir, const std::string &alias, const zel::position &p,
                                     int64_t *end = nullptr);

} // namespace zeltrace
