/*
 * zel/tracing/dsn.hpp - zel::dsn, a commit change number (the C interface's
 * ACDSN; its slots search_file_scn and seek_scn name the same thing).
 *
 * A plain value of three unsigned words, ordered word by word exactly as
 * dsncmp orders them.  dsn::unset() (FFPADDING) is the greatest value and
 * marks the end of a file not closed yet.  parse() takes "high.wrap.base"
 * and nothing else, throwing zel::error(EINVAL) on any other text;
 * to_string() gives that form back.
 */
#ifndef ZEL_TRACING_DSN_HPP
#define ZEL_TRACING_DSN_HPP

#include <cerrno>
#include <charconv>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "tracing.h"
#include "detail.hpp"

namespace zel {

// A commit change number; ordered word by word, unsigned, through dsncmp.
struct dsn {
    std::uint32_t high = 0;
    std::uint32_t wrap = 0;
    std::uint32_t base = 0;

    static dsn from_c(const ACDSN &d) noexcept { return {d.high, d.wrap, d.base}; }
    ACDSN c() const noexcept { return ACDSN{high, wrap, base}; }

    // The end of a file not closed yet (FFPADDING), the greatest value.
    static dsn unset() noexcept { return from_c(FFPADDING); }
    bool is_unset() const noexcept { return *this == unset(); }

    // "high.wrap.base", three decimal words 0..4294967295, nothing else
    // (no sign, no spaces).  Throws zel::error(EINVAL) on any other text.
    static dsn parse(std::string_view text) {
        dsn d;
        std::uint32_t *words[3] = {&d.high, &d.wrap, &d.base};
        const char *p = text.data();
        const char *const end = text.data() + text.size();
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                if (p == end || *p != '.') bad_text(text);
                ++p;
            }
            if (p == end || *p < '0' || *p > '9') bad_text(text);
            const auto r = std::from_chars(p, end, *words[i]);
            if (r.ec != std::errc()) bad_text(text);
            p = r.ptr;
        }
        if (p != end) bad_text(text);
        return d;
    }

    std::string to_string() const {
        return std::to_string(high) + '.' + std::to_string(wrap) + '.' +
               std::to_string(base);
    }

    friend std::strong_ordering operator<=>(const dsn &l, const dsn &r) noexcept {
        const ACDSN a = l.c(), b = r.c();
        const int c = dsncmp(&a, &b);
        return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater
                       : std::strong_ordering::equal;
    }
    friend bool operator==(const dsn &l, const dsn &r) noexcept {
        const ACDSN a = l.c(), b = r.c();
        return dsncmp(&a, &b) == 0;
    }

private:
    [[noreturn]] static void bad_text(std::string_view text) {
        detail::refuse(EINVAL, "change number \"" + std::string(text) +
                                   "\" is not high.wrap.base");
    }
};

} // namespace zel

#endif // ZEL_TRACING_DSN_HPP
