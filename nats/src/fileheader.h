// File headers as the replication carries them: read from a trace file by
// path, and the form a header has while its file is current.
#pragma once

#include <tracing.h>

#include <optional>
#include <string>

namespace zel_nats {

// The 2048 header bytes of the file at path; nullopt when the file is
// shorter or the checksum does not hold (a header not written yet, or
// caught in the middle of a rewrite).
std::optional<tracing_file_header> read_header(const std::string &path);

// h with its end pair unset (end_timestamp all 0xFF, end_commit_dsn
// FFPADDING) and a fresh checksum: the header as its file began.
tracing_file_header as_current(const tracing_file_header &h);

// The path of file seq of a trace, by the library's naming rule.
std::string trace_path(const std::string &dir, const std::string &alias, std::int32_t seq);

} // namespace zel_nats
