/*
 * Translates between message headers and checked Meta values, and between trace names and the
 * subjects, ids and stream names built from them. read_meta parses the headers one by one, then
 * applies the bounds of the message's kind, so a record or end Meta it returns has an offset no
 * smaller than its skipped bytes. payload_intact works from that Meta and the payload alone, while
 * read_meta needs the headers and so must run before release_headers. subject_name accepts only
 * the spelling that subject_token writes.
 */
#include "layout.h"

#include <zel/replication.hpp>

#include <charconv>
#include <cstring>

namespace zel_nats {

namespace {

// Bytes that stand for themselves in a subject token. The dot, the wildcards * and >, blanks and %
// are outside the set, so an escaped name stays a single token.
bool plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The whole text must be the number: for "12x" from_chars stops at the x, short of end, and the
// text is refused. A value too large for T fails through r.ec, and null is what header() gives for
// a missing key.
template <typename T> bool parse_number(const char *text, T *out) {
    if (text == nullptr || *text == '\0') return false;
    const char *end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, *out);
    return r.ec == std::errc() && r.ptr == end;
}

const char *header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : nullptr;
}

} // namespace

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::begin: return "begin";
    case Kind::end: return "end";
    case Kind::record: break;
    }
    return "record";
}

std::string message_id(std::string_view alias_token, std::int32_t file, std::uint64_t offset) {
    std::string id;
    // 32 bytes hold the two dots, a file number of up to 10 digits and an offset of up to 20.
    id.reserve(alias_token.size() + 32);
    id.append(alias_token);
    id += '.';
    id += std::to_string(file);
    id += '.';
    id += std::to_string(offset);
    return id;
}

std::uint64_t Meta::end() const {
    switch (kind) {
    case Kind::begin: return TRC_HEADER_SIZE;
    case Kind::end: return local_offset();
    case Kind::record: break;
    }
    // A 100-byte body at offset 5000 with 300 bytes skipped ends at 4700 + 24 + 100 = 4824; a
    // place in the source file needs the skipped bytes added back.
    return local_offset() + TRC_FRAME_OVERHEAD + length;
}

std::string crc32c_text(std::uint32_t crc) {
    static const char hex[] = "0123456789abcdef";
    std::string t(8, '0');
    // Fills from the right, four bits a step, so small values keep their leading zeros: 0x1a2b
    // gives 00001a2b.
    for (int i = 7; i >= 0; --i, crc >>= 4) t[static_cast<std::size_t>(i)] = hex[crc & 15u];
    return t;
}

namespace {

bool parse_crc32c(const char *t, std::uint32_t *out) {
    // Exactly eight digits of four bits fill v without overflow; on refusal *out keeps its value.
    if (t == nullptr || std::strlen(t) != 8) return false;
    std::uint32_t v = 0;
    for (const char *p = t; *p != '\0'; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = static_cast<unsigned>(*p - '0');
        else if (*p >= 'a' && *p <= 'f') d = static_cast<unsigned>(*p - 'a' + 10);
        else return false;
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

} // namespace

bool payload_intact(natsMsg *m, const Meta &meta) {
    // Without this test a missing header would be compared as checksum 0.
    if (!meta.has_crc32c) return false;
    const char *data = natsMsg_GetData(m);
    const int n = natsMsg_GetDataLength(m);
    return tracing_crc32c(0, data, static_cast<std::size_t>(n)) == meta.crc32c;
}

void release_headers(natsMsg *m, Kind kind, bool skipped) {
    static constexpr const char *kEvery[] = {kHdrKind, kHdrFile, kHdrOffset, kHdrCrc32c, kHdrDsn, kHdrMsgId};
    static constexpr const char *kRecord[] = {kHdrIndex, kHdrTxIndex, kHdrChecksummed};
    for (const char *key : kEvery) (void)natsMsgHeader_Delete(m, key);
    if (kind == Kind::record)
        for (const char *key : kRecord) (void)natsMsgHeader_Delete(m, key);
    if (skipped) (void)natsMsgHeader_Delete(m, kHdrSkipped);
}

std::optional<Meta> read_meta(natsMsg *m, std::string *why) {
    // Refusals all pass through here, so *why is written only on failure.
    const auto no = [&](const std::string &reason) -> std::optional<Meta> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const auto value = [&](const char *key) {
        const char *v = header(m, key);
        return std::string(key) + " " + (v != nullptr ? "\"" + std::string(v) + "\"" : std::string("missing"));
    };
    Meta meta;
    const char *kind = header(m, kHdrKind);
    if (kind == nullptr) return no(value(kHdrKind));
    if (std::strcmp(kind, "begin") == 0) meta.kind = Kind::begin;
    else if (std::strcmp(kind, "end") == 0) meta.kind = Kind::end;
    else if (std::strcmp(kind, "record") == 0) meta.kind = Kind::record;
    else return no(value(kHdrKind) + " is no kind of message");
    if (!parse_number(header(m, kHdrFile), &meta.file) || meta.file < 1 || meta.file > TRC_SEQ_LAST)
        return no(value(kHdrFile) + " is not a file number (1 to " + std::to_string(TRC_SEQ_LAST) + ")");
    if (!parse_number(header(m, kHdrOffset), &meta.offset)) return no(value(kHdrOffset) + " is not an offset");
    meta.length = static_cast<std::uint64_t>(natsMsg_GetDataLength(m));
    // A missing count means 0: the publisher sends this header only once it has passed over
    // damage.
    if (const char *sk = header(m, kHdrSkipped); sk != nullptr && !parse_number(sk, &meta.skipped))
        return no(value(kHdrSkipped) + " is not a count");
    // A missing or malformed checksum does not refuse the message here; payload_intact reports it
    // later.
    meta.has_crc32c = parse_crc32c(header(m, kHdrCrc32c), &meta.crc32c);
    switch (meta.kind) {
    case Kind::begin:
        if (meta.offset != 0) return no("a begin message at " + value(kHdrOffset));
        if (meta.length != TRC_HEADER_SIZE) return no("a begin message of " + std::to_string(meta.length) + " bytes");
        break;
    case Kind::end:
        // skipped is compared first because local_offset() subtracts unsigned values: offset 100
        // with 200 skipped would wrap to a huge number and pass the lower bound.
        if (meta.skipped > meta.offset || meta.local_offset() < TRC_HEADER_SIZE)
            return no("an end message at " + value(kHdrOffset) + ", " + value(kHdrSkipped));
        if (meta.length != TRC_HEADER_SIZE) return no("an end message of " + std::to_string(meta.length) + " bytes");
        break;
    case Kind::record:
        if (!parse_number(header(m, kHdrIndex), &meta.index) || meta.index < 1)
            return no(value(kHdrIndex) + " is not a frame index (1 or more)");
        if (const char *cs = header(m, kHdrChecksummed); cs != nullptr) {
            if (std::strcmp(cs, "1") == 0) meta.checksummed = true;
            else if (std::strcmp(cs, "0") != 0) return no(value(kHdrChecksummed) + " is neither 0 nor 1");
        }
        if (meta.skipped > meta.offset || meta.local_offset() < TRC_FIRST_FRAME_OFFSET || meta.offset > UINT32_MAX)
            return no("a record at " + value(kHdrOffset) + ", " + value(kHdrSkipped));
        if (meta.length == 0 || meta.length > TRC_BODY_MAX)
            return no("a record body of " + std::to_string(meta.length) + " bytes");
        break;
    }
    return meta;
}

} // namespace zel_nats

namespace zel {

std::string subject_token(std::string_view name) {
    if (name.empty()) return "%00";
    static const char hex[] = "0123456789ABCDEF";
    std::string t;
    t.reserve(name.size());
    for (const char ch : name) {
        // As a signed char, a byte of 0x80 or more would give a negative index into hex.
        const auto c = static_cast<unsigned char>(ch);
        if (zel_nats::plain(c)) {
            t += ch;
        } else {
            t += '%';
            t += hex[c >> 4];
            t += hex[c & 15];
        }
    }
    return t;
}

// An empty result is either the empty name or a failure; only *ok tells them apart.
std::string subject_name(std::string_view token, bool *ok) {
    const auto fail = [&] {
        if (ok != nullptr) *ok = false;
        return std::string();
    };
    if (ok != nullptr) *ok = true;
    if (token == "%00") return std::string();
    std::string n;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (zel_nats::plain(c)) {
            n += token[i];
            continue;
        }
        // An escape needs two more bytes: in "a%2" the % is at 1, and 1 + 2 reaches the size 3, so
        // it is refused.
        if (c != '%' || i + 2 >= token.size()) return fail();
        unsigned v = 0;
        const auto r = std::from_chars(token.data() + i + 1, token.data() + i + 3, v, 16);
        if (r.ec != std::errc() || r.ptr != token.data() + i + 3 || v == 0) return fail();
        // Only the form subject_token writes: upper-case digits, escaped bytes.
        const std::string again = subject_token(std::string(1, static_cast<char>(v)));
        // Refuses second spellings of a name, such as %2e for %2E or %61 for a plain a.
        if (again != token.substr(i, 3)) return fail();
        n += static_cast<char>(v);
        i += 2;
    }
    // Each pass of the loop appends a byte or fails, so n is empty only for an empty token.
    if (n.empty()) return fail();
    return n;
}

std::string record_subject(std::string_view prefix, std::string_view alias, std::string_view schema,
                           std::string_view object) {
    return std::string(prefix) + "." + subject_token(alias) + "." + subject_token(schema) + "." +
           subject_token(object);
}

// One token follows the alias where a record has two, so even a schema named _header cannot make a
// record share this subject.
std::string header_subject(std::string_view prefix, std::string_view alias) {
    return std::string(prefix) + "." + subject_token(alias) + "._header";
}

std::string default_stream_name(std::string_view alias) {
    // The replacement cannot be undone as an escape can: a.b gives TRACE_a_b.
    std::string n = "TRACE_";
    for (const char ch : alias) n += zel_nats::plain(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

bool valid_prefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > 200) return false;
    // True at the start and after each dot, which refuses a leading dot, two dots in a row and, at
    // the return, a trailing one.
    bool token_empty = true;
    for (const char ch : prefix) {
        if (ch == '.') {
            if (token_empty) return false;
            token_empty = true;
        } else if (zel_nats::plain(static_cast<unsigned char>(ch))) {
            token_empty = false;
        } else {
            return false;
        }
    }
    return !token_empty;
}

bool valid_stream_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char ch : name)
        if (ch <= ' ' || ch > '~' || std::strchr(".*>/\\", ch) != nullptr) return false;
    return true;
}

} // namespace zel
