/*
 * Turns raw bytes, change numbers and counts into text for people, and reads some of them back.
 * Bad input is reported by an empty optional, false or zero, not by throwing. utf8_sequence is the
 * shared base: valid_utf8 and printable step through a string by the length it returns, and
 * value_text uses both to choose between quoted text and hex. Table only collects rows until it is
 * rendered, because a column's width is known only after its last cell; render and print share
 * render_to and differ in where the lines go.
 */
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <charconv>
#include <cstring>

namespace zeltrace {

std::string field_text(const char *field, size_t width) {
    return std::string(field, strnlen(field, width));
}

bool field_unset(const char *field, size_t width) {
    return std::all_of(field, field + width, [](char c) { return static_cast<unsigned char>(c) == 0xFF; });
}

std::string dsn_text(const ACDSN &d) { return fmt::format("{}.{}.{}", d.high, d.wrap, d.base); }

// Exactly three runs of digits joined by two dots are accepted, with nothing before, between or
// after them: "12.0.7" gives {12, 0, 7}, while "12.0", "12..7" and "12.0.7 " give nullopt.
std::optional<ACDSN> parse_dsn(std::string_view s) {
    uint32_t words[3];
    const char *p = s.data();
    const char *end = s.data() + s.size();
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        auto [q, ec] = std::from_chars(p, end, words[i]);
        // A word above 4294967295 ends here, since from_chars reports it as out of range instead
        // of wrapping.
        if (ec != std::errc()) return std::nullopt;
        p = q;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return ACDSN{words[0], words[1], words[2]};
}

bool dsn_equal(const ACDSN &a, const ACDSN &b) { return dsncmp(&a, &b) == 0; }

// Length of the UTF-8 sequence at s[i], or 0 when it is not well formed
// (overlong forms, surrogates and code points above U+10FFFF included).
static size_t utf8_sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte fixes the length and supplies the top bits. 0xC0 and 0xC1 are left out because
    // they could only begin overlong two-byte forms, and lead bytes from 0xF5 up would pass
    // U+10FFFF. For E2 82 AC, n is 3 and cp goes from 0x2 to 0x82 to 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view s) {
    // An odd length is refused first, which also keeps s[i + 1] below in range. Empty input gives
    // an empty string, not nullopt.
    if (s.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// The code point of a well-formed sequence of n > 1 bytes.
static uint32_t code_point(std::string_view s, size_t i, size_t n) {
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    uint32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return cp;
}

bool hidden_code_point(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F)                       // C1 controls (0x9B: CSI)
           || cp == 0x061C || cp == 0x200E || cp == 0x200F  // bidirectional marks
           || (cp >= 0x202A && cp <= 0x202E)                // embeddings and overrides
           || (cp >= 0x2066 && cp <= 0x2069)                // isolates
           || cp == 0x2028 || cp == 0x2029;                 // line and paragraph separators
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8_sequence(bytes, i);
        // A byte that starts no valid sequence (n is 0) and an ASCII control (n is 1) both reach
        // the last branch, which takes one byte only, so decoding picks up again at the very next
        // byte. Doubling the backslash keeps a real one apart from the escapes written here.
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            i += 1;
        } else if (n > 1) {
            const uint32_t cp = code_point(bytes, i, n);
            if (hidden_code_point(cp))
                out += fmt::format("\\u{{{:04x}}}", cp);
            else
                out.append(bytes.substr(i, n));
            i += n;
        } else {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += fmt::format("\\x{:02x}", c);
            }
            i += 1;
        }
    }
    return out;
}

std::string value_text(std::string_view bytes) {
    const bool text = valid_utf8(bytes) &&
                      std::none_of(bytes.begin(), bytes.end(), [](char c) {
                          const unsigned char u = static_cast<unsigned char>(c);
                          return u < 0x20 || u == 0x7F;
                      });
    if (text) return fmt::format("\"{}\"", printable(bytes));
    return "0x" + hex(bytes);
}

std::string human_bytes(uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n) / 1024.0;
    size_t u = 0;
    // TiB is the last unit, so larger counts go on growing in it: 2048 TiB prints as "2048.0 TiB".
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

// Display width of UTF-8 text: one column per code point.
static size_t display_width(std::string_view s) {
    size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

Table::Table(std::vector<std::string> heading, std::vector<size_t> right)
    : heading_(std::move(heading)), right_(std::move(right)) {}

void Table::add(std::vector<std::string> row) {
    // Short rows gain empty cells and surplus cells are dropped, so each stored row has as many
    // cells as the heading. render_to relies on this when it indexes width by column.
    row.resize(heading_.size());
    Row r;
    size_t n = 0;
    for (const std::string &c : row) n += c.size() + 1;
    r.cells.reserve(n);
    for (const std::string &c : row) {
        r.cells += c;
        r.cells += '\0';
    }
    rows_.push_back(std::move(r));
}

void Table::note(std::string line) { rows_.push_back({std::move(line), true}); }

namespace {

// Calls f(column, cell) for each cell of a row as Table keeps it.
template <class F> void each_cell(const std::string &cells, F f) {
    size_t c = 0, at = 0;
    while (at < cells.size()) {
        const size_t end = cells.find('\0', at);
        // The zero byte is found for the last cell too, because add ends every cell with one.
        // Notes are stored without it and must not be passed in.
        f(c++, std::string_view(cells).substr(at, end - at));
        at = end + 1;
    }
}

} // namespace

std::string Table::render(const std::string &indent) const {
    std::string out;
    render_to(indent, out, nullptr);
    return out;
}

void Table::print(const std::string &indent) const {
    std::string out;
    render_to(indent, out, stdout);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void Table::render_to(const std::string &indent, std::string &out, std::FILE *flush) const {
    std::vector<size_t> width(heading_.size());
    for (size_t c = 0; c < heading_.size(); ++c) width[c] = display_width(heading_[c]);
    // Notes take no part in the widths, so a long one does not stretch the first column.
    for (const Row &r : rows_)
        if (!r.is_note) each_cell(r.cells, [&](size_t c, std::string_view v) { width[c] = std::max(width[c], display_width(v)); });

    const size_t n = heading_.size();
    size_t line_most = indent.size() + 1; // bytes of a line at most (widths count code points)
    for (const size_t w : width) line_most += 4 * w + 2;
    // This is only an estimate for reserve; a low guess costs a reallocation, not output. A code
    // point takes at most 4 bytes in UTF-8 and the gap between columns 2, hence 4 * w + 2 above.
    if (flush == nullptr) {
        size_t total = line_most;
        for (const Row &r : rows_)
            total += r.is_note ? indent.size() + r.cells.size() + 1 : std::min(line_most, 2 * r.cells.size() + line_most / 4);
        out.reserve(total);
    }
    const auto cell = [&](size_t c, std::string_view v) {
        if (c == 0) out += indent;
        const size_t pad = width[c] - display_width(v);
        const bool right = std::find(right_.begin(), right_.end(), c) != right_.end();
        const bool last = c + 1 == n;
        if (right) out.append(pad, ' ');
        out += v;
        if (!right && !last) out.append(pad, ' ');
        if (!last) out += "  ";
    };
    const auto end_line = [&] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    };
    for (size_t c = 0; c < n; ++c) cell(c, heading_[c]);
    end_line();
    for (const Row &r : rows_) {
        if (r.is_note) {
            out += indent + r.cells + "\n";
        } else {
            each_cell(r.cells, cell);
            end_line();
        }
        // The test comes after a row's newline, so out may pass the limit by a line, and end_line
        // never has to strip spaces that are already written. What remains at the end is left for
        // print to write.
        if (flush != nullptr && out.size() >= (64 << 10)) {
            std::fwrite(out.data(), 1, out.size(), flush);
            out.clear();
        }
    }
}

} // namespace zeltrace
