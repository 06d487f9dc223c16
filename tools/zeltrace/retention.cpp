/*
 * Converts between text and seconds, and reads a single frame back from a trace file. The three
 * conversions are pure functions, and parse_duration and parse_timestamp return nullopt on bad
 * text. record_at stands apart: it opens the file a position names, reads the opener and then the
 * body with pread, and decodes the body into a record.
 */
#include "retention.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tracedir.h"

namespace zeltrace {

// Each round takes one number and its unit and adds them up: "1h30m" gives 3600 + 30 * 60 = 5400.
// A sign or a space has no digits before it and is refused.
std::optional<int64_t> parse_duration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t total = 0;
    size_t i = 0;
    while (i < text.size()) {
        int64_t v = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Tested before the multiplication, so that v * 10 plus a digit of up to 9 still fits.
            if (v > (INT64_MAX - 9) / 10) return std::nullopt;
            v = v * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        int64_t unit = 1;
        if (i < text.size()) {
            switch (text[i]) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            case 'w': unit = 7 * 86400; break;
            default: return std::nullopt;
            }
            ++i;
        } else if (total != 0) {
            return std::nullopt; // "1h30": a unit is needed after the first part
        }
        // The division comes first: the product in the second test is computed once it is known to
        // fit.
        if (v > INT64_MAX / unit || total > INT64_MAX - v * unit) return std::nullopt;
        total += v * unit;
    }
    return total;
}

std::string duration_text(int64_t s) {
    if (s < 0) return "-" + duration_text(-s);
    std::string out;
    // 93784 splits into 1, 26 % 24 = 2, 1563 % 60 = 3 and 4, giving "1d2h3m4s".
    const int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    if (d > 0) out += std::to_string(d) + "d";
    if (h > 0) out += std::to_string(h) + "h";
    if (m > 0) out += std::to_string(m) + "m";
    // Zero has no part above, so it becomes "0s" rather than an empty text.
    if (sec > 0 || out.empty()) out += std::to_string(sec) + "s";
    return out;
}

std::optional<std::time_t> parse_timestamp(std::string_view t) {
    // The fixed indexes below reach up to 18; text after that is ignored.
    if (t.size() < 19) return std::nullopt;
    auto num = [&](size_t at, size_t n, int *v) {
        int x = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            x = x * 10 + (t[i] - '0');
        }
        *v = x;
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!num(0, 4, &y) || (t[4] != '-' && t[4] != '/') || !num(5, 2, &mo) || t[7] != t[4] || !num(8, 2, &d) ||
        (t[10] != ' ' && t[10] != 'T') || !num(11, 2, &h) || t[13] != ':' || !num(14, 2, &mi) || t[16] != ':' ||
        !num(17, 2, &s))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

std::optional<zel::record> record_at(const std::string &dir, const std::string &alias, const zel::position &p,
                                     int64_t *end) {
    if (p.index <= 0) return std::nullopt;
    const int fd = trace_file_open(trace_file_path(dir, alias, p.seq).c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    tracing_record_bracket o{};
    std::vector<char> body;
    // The length is tested before it sizes the buffer, and a short read counts as no frame.
    bool ok = pread(fd, &o, sizeof o, p.offset) == static_cast<ssize_t>(sizeof o) && o.flag == TRC_FLAG_OPENER &&
              o.length > 0;
    if (ok) {
        body.resize(o.length);
        ok = pread(fd, body.data(), o.length, p.offset + static_cast<int64_t>(sizeof o)) ==
             static_cast<ssize_t>(o.length);
    }
    close(fd);
    if (!ok) return std::nullopt;
    tracing_record r{};
    if (tracing_decode_body(body.data(), body.size(), 0, &r) != TRC_FRAME_OK) return std::nullopt;
    zel::record out = zel::record::from_c(r);
    if (end != nullptr) *end = p.offset + TRC_FRAME_OVERHEAD + o.length;
    std::free(r.data);
    return out;
}

} // namespace zeltrace
