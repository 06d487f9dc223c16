#include "text.h"

#include <fmt/format.h>

#include <algorithm>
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

std::optional<ACDSN> parse_dsn(std::string_view s) {
    uint32_t words[3];
    const char *p = s.data();
    const char *end = s.data() + s.size();
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        auto [q, ec] = std::from_chars(p, end, words[i]);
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
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

// Display width of UTF-8 text: one column per code point.
static size_t display_width(const std::string &s) {
    size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

Table::Table(std::vector<std::string> heading, std::vector<size_t> right)
    : heading_(std::move(heading)), right_(std::move(right)) {}

void Table::add(std::vector<std::string> row) {
    row.resize(heading_.size());
    rows_.push_back({std::move(row), {}});
}

void Table::note(std::string line) { rows_.push_back({{}, std::move(line)}); }

std::string Table::render(const std::string &indent) const {
    std::vector<size_t> width(heading_.size());
    for (size_t c = 0; c < heading_.size(); ++c) width[c] = display_width(heading_[c]);
    for (const Row &r : rows_)
        for (size_t c = 0; c < r.cells.size(); ++c) width[c] = std::max(width[c], display_width(r.cells[c]));

    const auto line = [&](const std::vector<std::string> &cells) {
        std::string out = indent;
        for (size_t c = 0; c < cells.size(); ++c) {
            const size_t pad = width[c] - display_width(cells[c]);
            const bool right = std::find(right_.begin(), right_.end(), c) != right_.end();
            const bool last = c + 1 == cells.size();
            if (right) out.append(pad, ' ');
            out += cells[c];
            if (!right && !last) out.append(pad, ' ');
            if (!last) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };

    std::string out = line(heading_);
    for (const Row &r : rows_) out += r.cells.empty() ? indent + r.note + "\n" : line(r.cells);
    return out;
}

} // namespace zeltrace
