/*
 * Decodes one MessagePack record body into a zel::record and rejects whatever departs from the
 * expected layout. decode asks a Cursor for the elements in their stored order: an outer array of
 * three that holds the 12-element header, the columns of six elements each, and the transaction.
 * The Cursor carries the read position and throws Bad at the first element that does not fit.
 * decode_body catches that and returns no record, with the reason and its byte offset in *why.
 */
#include "body.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace zeltrace {
namespace {

// Thrown inside the decoder only; decode_body turns it into *why.
struct Bad {
    // The finished message, with the body offset already appended by Cursor::fail.
    std::string what;
};

// Reads the MessagePack elements a record body is made of, big-endian as
// MessagePack stores them, never past the end of the body.
class Cursor {
public:
    // Only a view is kept, so the body's bytes must stay alive and unchanged while the cursor is
    // in use.
    explicit Cursor(std::string_view b) : b_(b) {}

    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ == b_.size(); }

    // An array header of exactly n elements.
    void array(size_t n, const char *what) {
        // Remembered before the type byte is consumed, so that an error names the start of the
        // element and not the place where reading stopped.
        const size_t at = pos_;
        const uint8_t t = byte(what);
        size_t count;
        // The short form keeps the count in its low four bits, so 0x93 announces three elements;
        // 0xdc and 0xdd are followed by a count of two or four bytes.
        if (t >= 0x90 && t <= 0x9f)
            count = t & 0x0f;
        else if (t == 0xdc)
            count = be(2, what);
        else if (t == 0xdd)
            count = be(4, what);
        else
            fail(at, fmt::format("{} is {}, not an array", what, kind(t)));
        if (count != n) fail(at, fmt::format("{} has {} elements, expected {}", what, count, n));
    }

    // An integer of any MessagePack integer form within [lo, hi].
    int64_t integer(const char *what, int64_t lo, int64_t hi) {
        const size_t at = pos_;
        const uint8_t t = byte(what);
        int64_t v;
        // Set for an unsigned 64-bit value that int64_t cannot hold. The range test alone would
        // miss it: eight 0xff bytes turn into -1 in the cast, which a signed field would accept.
        bool too_big = false;
        if (t <= 0x7f) {
            v = t;
        } else if (t >= 0xe0) {
            // The one-byte negative form: 0xff is -1 and 0xe0 is -32.
            v = static_cast<int8_t>(t);
        } else {
            switch (t) {
            case 0xcc: v = static_cast<int64_t>(be(1, what)); break;
            case 0xcd: v = static_cast<int64_t>(be(2, what)); break;
            case 0xce: v = static_cast<int64_t>(be(4, what)); break;
            case 0xcf: {
                const uint64_t u = be(8, what);
                too_big = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                v = static_cast<int64_t>(u);
                break;
            }
            // be returns the raw bits without a sign, so each signed form goes through the type of
            // its own width first. The byte 0xff after 0xd0 becomes -1 this way; cast straight to
            // int64_t it would be 255.
            case 0xd0: v = static_cast<int8_t>(be(1, what)); break;
            case 0xd1: v = static_cast<int16_t>(be(2, what)); break;
            case 0xd2: v = static_cast<int32_t>(be(4, what)); break;
            case 0xd3: v = static_cast<int64_t>(be(8, what)); break;
            default: fail(at, fmt::format("{} is {}, not an integer", what, kind(t)));
            }
        }
        if (too_big || v < lo || v > hi)
            fail(at, fmt::format("{} is {}, outside {}..{}", what,
                                 too_big ? std::string("above 2^63") : std::to_string(v), lo, hi));
        return v;
    }

    // A bin element of at most max bytes.
    std::string_view bin(const char *what, size_t max) {
        const size_t at = pos_;
        const uint8_t t = byte(what);
        size_t n;
        if (t == 0xc4)
            n = be(1, what);
        else if (t == 0xc5)
            n = be(2, what);
        else if (t == 0xc6)
            n = be(4, what);
        else
            fail(at, fmt::format("{} is {}, not bin", what, kind(t)));
        // Compared with what remains rather than by adding n to pos_, so a huge announced length
        // cannot overflow. pos_ never exceeds the body size, which keeps the subtraction valid.
        // This test must come before substr, which would quietly shorten the value.
        if (n > b_.size() - pos_)
            fail(at, fmt::format("{} announces {} bytes, {} remain in the body", what, n, b_.size() - pos_));
        if (n > max) fail(at, fmt::format("{} holds {} bytes, its field at most {}", what, n, max));
        // Points into the body without copying; callers that keep the value make a string of it.
        const std::string_view out = b_.substr(pos_, n);
        pos_ += n;
        return out;
    }

    // A text for a char[width] field: at most width - 1 bytes, no NUL.
    std::string text(const char *what, size_t width) {
        const size_t at = pos_;
        // One byte of the field is held back for the terminator. An embedded NUL is refused below
        // because it would end the text early once it sits in a char array.
        const std::string_view s = bin(what, width - 1);
        if (s.find('\0') != std::string_view::npos) fail(at, fmt::format("{} holds a NUL byte", what));
        return std::string(s);
    }

    // Being [[noreturn]], it lets the callers leave their local variable unset in the failing
    // branch. It is static so that decode can report a position it saved earlier.
    [[noreturn]] static void fail(size_t at, std::string what) {
        throw Bad{fmt::format("{} (body byte {})", what, at)};
    }

private:
    uint8_t byte(const char *what) {
        if (pos_ >= b_.size()) fail(pos_, fmt::format("body ends before {}", what));
        return static_cast<uint8_t>(b_[pos_++]);
    }

    uint64_t be(size_t n, const char *what) {
        // Tested before any byte is taken, so a truncated number is never read in part and pos_
        // stays where it was.
        if (n > b_.size() - pos_) fail(pos_, fmt::format("body ends inside {}", what));
        uint64_t v = 0;
        // The first byte is the most significant: 0x01 0x2c gives 1 * 256 + 44 = 300. With n at
        // most 8 the result fits in v.
        for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b_[pos_ + i]);
        pos_ += n;
        return v;
    }

    // Serves error messages only. The tests cover every other type byte, so what reaches the last
    // line is 0xc7 to 0xc9 or 0xd4 to 0xd8, the extension types.
    static std::string kind(uint8_t t) {
        if (t <= 0x7f || t >= 0xe0 || (t >= 0xcc && t <= 0xd3)) return "an integer";
        if ((t >= 0x80 && t <= 0x8f) || t == 0xde || t == 0xdf) return "a map";
        if ((t >= 0x90 && t <= 0x9f) || t == 0xdc || t == 0xdd) return "an array";
        if ((t >= 0xa0 && t <= 0xbf) || (t >= 0xd9 && t <= 0xdb)) return "a str";
        if (t >= 0xc4 && t <= 0xc6) return "bin";
        if (t == 0xc0) return "nil";
        if (t == 0xc2 || t == 0xc3) return "a boolean";
        if (t == 0xca || t == 0xcb) return "a float";
        if (t == 0xc1) return "the unused byte 0xc1";
        return "an extension";
    }

    std::string_view b_;
    size_t pos_ = 0;
};

constexpr int64_t kMin16 = std::numeric_limits<int16_t>::min();
constexpr int64_t kMax16 = std::numeric_limits<int16_t>::max();
constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// A change-number word: written as a signed 32-bit number; an unsigned
// form of the same 32 bits is taken as well.
uint32_t dsn_word(Cursor &c, const char *what) {
    // The range spans both notations, and the cast brings them together: -1 and 4294967295 both
    // give 0xffffffff.
    return static_cast<uint32_t>(c.integer(what, kMin32, kMaxU32));
}

// The order of the calls is the format itself: each one consumes the next element, so a call
// moved, added or dropped misreads everything behind it. The limits passed in match the target
// types, so the narrowing casts lose nothing.
zel::record decode(Cursor &c) {
    zel::record r;
    c.array(3, "the body");

    c.array(12, "the record header");
    r.command = static_cast<uint8_t>(c.integer("command", 0, 255));
    r.type = static_cast<uint8_t>(c.integer("type", 0, 255));
    r.data_length = static_cast<int32_t>(c.integer("data_length", kMin32, kMax32));
    r.timestamp = c.text("timestamp", TRC_TIMESTAMP_LEN);
    r.sequence = static_cast<int32_t>(c.integer("sequence", kMin32, kMax32));
    r.block = static_cast<int32_t>(c.integer("block", kMin32, kMax32));
    r.offset = static_cast<int32_t>(c.integer("offset", kMin32, kMax32));
    r.tx_index = static_cast<int16_t>(c.integer("tx_index", kMin16, kMax16));
    r.tx_continue = static_cast<uint8_t>(c.integer("tx_continue", 0, 255));
    const size_t at_count = c.pos();
    const int64_t col_count = c.integer("col_count", kMin16, kMax16);
    // Has to be refused before the casts to size_t below, where -1 would become an enormous count.
    if (col_count < 0) Cursor::fail(at_count, fmt::format("col_count is {}, negative", col_count));
    r.schema = c.text("schema", TRC_SCHEMA_LEN);
    r.object = c.text("object", TRC_OBJECT_LEN);

    // The array's own count must agree with col_count. Only then is space reserved, for at most
    // 32767 columns.
    c.array(static_cast<size_t>(col_count), "the column array");
    r.columns.reserve(static_cast<size_t>(col_count));
    for (int64_t i = 0; i < col_count; ++i) {
        zel::column col;
        c.array(6, "a column");
        col.colno = static_cast<int16_t>(c.integer("colno", kMin16, kMax16));
        col.flag = static_cast<uint8_t>(c.integer("column flag", 0, 255));
        col.type = static_cast<int16_t>(c.integer("column type", kMin16, kMax16));
        col.is_null = static_cast<uint8_t>(c.integer("is_null", 0, 255));
        // Stored as the low 16 bits of the length, taken as signed 16-bit.
        const size_t at_length = c.pos();
        const int64_t length = c.integer("column length", kMin16, kMax16);
        const size_t at_value = c.pos();
        col.value = std::string(c.bin("column value", TRC_VALUE_LEN));
        // Undoes the signed storage: a 40000-byte length is stored as -25536, and the cast to
        // uint16_t brings back 40000. The value's own bin header gives the second opinion, and the
        // message names both positions because either could be the wrong one.
        if (static_cast<uint16_t>(length) != col.value.size())
            Cursor::fail(at_length, fmt::format("column length {} differs from its value's {} bytes (value at {})",
                                                length, col.value.size(), at_value));
        r.columns.push_back(std::move(col));
    }

    c.array(3, "the transaction");
    r.rowid = c.text("rowid", TRC_ROWID_LEN);
    c.array(3, "the commit change number");
    r.commit_dsn.high = dsn_word(c, "commit change number high word");
    r.commit_dsn.wrap = dsn_word(c, "commit change number wrap word");
    r.commit_dsn.base = dsn_word(c, "commit change number base word");
    r.tx_id = c.text("tx_id", TRC_TXID_LEN);

    // A body must be used up exactly; a valid record with surplus bytes behind it is rejected too.
    if (!c.at_end()) Cursor::fail(c.pos(), "bytes follow the record");
    return r;
}

} // namespace

// `why` may be null and is left untouched on success. The record owns copies of its texts and
// values, so it can outlive the body. Only Bad is caught; other exceptions, such as a failed
// allocation, reach the caller.
std::optional<zel::record> decode_body(std::string_view body, std::string *why) {
    try {
        Cursor c(body);
        return decode(c);
    } catch (const Bad &b) {
        if (why) *why = b.what;
        return std::nullopt;
    }
}

} // namespace zeltrace
