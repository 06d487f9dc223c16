// The message layout shared by publisher and subscriber (documented in
// docs/replication.md): header names, message kinds, message ids, and the
// one reading of a message's headers.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel_nats {

inline constexpr const char *kHdrKind = "Zel-Kind";     // begin | record | end
inline constexpr const char *kHdrFile = "Zel-File";     // file sequence number
inline constexpr const char *kHdrOffset = "Zel-Offset"; // see Kind
inline constexpr const char *kHdrIndex = "Zel-Index";   // opener index (record)
inline constexpr const char *kHdrDsn = "Zel-Dsn";       // high.wrap.base
inline constexpr const char *kHdrTxIndex = "Zel-Tx-Index";
inline constexpr const char *kHdrSkipped = "Zel-Skipped"; // damaged bytes passed over
inline constexpr const char *kHdrCrc32c = "Zel-Crc32c"; // CRC32C of the payload, 8 lower-case hex digits
inline constexpr const char *kHdrChecksummed = "Zel-Checksummed"; // record: 1 when the source frame
                                                                  // carried its checksum, else 0
inline constexpr const char *kHdrMsgId = "Nats-Msg-Id";
inline constexpr const char *kHdrExpectedLast = "Nats-Expected-Last-Sequence";

// begin: the file header as the file begins (offset 0, end pair unset);
// record: one frame's body (offset: where its opener starts);
// end: the closed file header (offset: the file's length).
enum class Kind { begin, record, end };

const char *kind_name(Kind k);

// "<alias token>.<file>.<offset>", alias_token being subject_token(alias):
// unique per message of a trace.
std::string message_id(std::string_view alias_token, std::int32_t file, std::uint64_t offset);

// What a message of the layout says about itself.
struct Meta {
    Kind kind = Kind::record;
    std::int32_t file = 0;
    std::uint64_t offset = 0;
    std::int32_t index = 0;
    std::uint64_t length = 0; // payload bytes
    // Damaged bytes of the source file before this part that the
    // publisher passed over (0 in an undamaged file).
    std::uint64_t skipped = 0;
    // record: the source frame carried the CRC32C of its body (which is
    // the payload's, crc32c), so its rebuilt frame does too.
    bool checksummed = false;
    // Zel-Crc32c as sent; has_crc32c false when the header is missing or
    // not 8 lower-case hex digits.
    bool has_crc32c = false;
    std::uint32_t crc32c = 0;
    // Where the part lies in a rebuilt file, which holds no damaged bytes.
    std::uint64_t local_offset() const { return offset - skipped; }
    // Bytes of a rebuilt file up to and including this message's part:
    // begin 2048, record local offset + 24 + length, end local offset.
    std::uint64_t end() const;
};

// Zel-Crc32c's text for a CRC32C.
std::string crc32c_text(std::uint32_t crc);

// True when the message's payload has the CRC32C its Zel-Crc32c header
// names (false also when the header is missing or malformed).
bool payload_intact(natsMsg *m, const Meta &meta);

// nullopt when the message lacks a header of the layout or holds a value
// out of range; *why (when given) then says which.
std::optional<Meta> read_meta(natsMsg *m, std::string *why = nullptr);

// Deletes the headers of the layout that a message of `kind` carries
// (Zel-Skipped only with `skipped`), so that the memory the client gave
// them is freed on the calling thread: the client's collector thread, which
// destroys the message later, then frees little, and the next message's
// headers get their memory back from the same thread's cache.  Only keys a
// message of the kind holds are named (deleting a missing one has the
// client format an error text).  Afterwards none of them is found in m.
void release_headers(natsMsg *m, Kind kind, bool skipped);

} // namespace zel_nats
