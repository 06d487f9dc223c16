/*
 * Counts records per stretch of time and shows the result as a bar chart or as JSON. add turns
 * each time stamp into seconds and counts it in held_, an ordered map keyed by bucket start at the
 * current grain_; when no size was fixed and the map grows too big, coarsen merges it into larger
 * buckets. buckets then regroups the held counts into the size that size() picks. This works only
 * while the shown size is a multiple of grain_, since held counts cannot be divided again.
 */
#include "timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "text.h"

namespace zeltrace {

namespace {

// Bucket sizes to grow through, each a multiple of the one before.
constexpr int64_t kLadder[] = {1, 5, 10, 30, 60, 300, 600, 1800, 3600, 21600, 43200, 86400, 604800};
// Buckets held before they grow.
constexpr size_t kHeldMost = 4096;
// Lines of the picture, at most, when the size is chosen.
constexpr int64_t kLinesMost = 48;

// Rounds down below zero too, where plain division would round towards zero: -1 with size 60 gives
// (-1 - 60 + 1) / 60 = -1, so -60.
int64_t floor_to(int64_t s, int64_t size) { return (s >= 0 ? s / size : (s - size + 1) / size) * size; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so a leap day is the last day of its year, and January and
    // February belong to the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 is 719468, which the last line takes off to leave 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, int64_t *m, int64_t *d) {
    // The reverse of days_from_civil, over the same March-based years and 400-year eras of 146097
    // days. mp is the month with March as 0, so 10 and 11 are January and February, which fall in
    // the next civil year.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

bool utf8_terminal() {
    for (const char *v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *s = std::getenv(v);
        if (s == nullptr || *s == '\0') continue;
        std::string l(s);
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
        return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
    }
    return false;
}

} // namespace

std::optional<int64_t> parse_bucket(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    int64_t n = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        // The limit is tested before the next digit is added, so n never passes 10000009 and its
        // product with 86400 still fits easily in 64 bits.
        if (!std::isdigit(static_cast<unsigned char>(text[i])) || n > 1000000) return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    if (n <= 0) return std::nullopt;
    switch (text.back()) {
    case 's': return n;
    case 'm': return n * 60;
    case 'h': return n * 3600;
    case 'd': return n * 86400;
    default: return std::nullopt;
    }
}

std::string bucket_name(int64_t s) {
    if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
    if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
    if (s % 60 == 0) return fmt::format("{}m", s / 60);
    return fmt::format("{}s", s);
}

std::optional<int64_t> timestamp_seconds(std::string_view ts) {
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    if (ts.size() < shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(ts[i])) != 0;
        if (shape[i] == 'd' ? !digit : ts[i] != shape[i]) return std::nullopt;
    }
    const auto num = [&](size_t at, size_t n) {
        int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (ts[i] - '0');
        return v;
    };
    const int64_t mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return days_from_civil(num(0, 4), mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::string seconds_text(int64_t s) {
    const int64_t days = floor_to(s, 86400) / 86400, rest = s - days * 86400;
    int64_t y, m, d;
    civil_from_days(days, &y, &m, &d);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

std::string bucket_label(int64_t start, int64_t size) {
    const std::string full = seconds_text(start);
    if (size % 86400 == 0) return full.substr(0, 10);
    if (size % 60 == 0) return full.substr(0, 16);
    return full;
}

Timeline::Timeline(int64_t fixed) : fixed_(fixed), grain_(fixed > 0 ? fixed : 1) {}

void Timeline::add(std::string_view timestamp, const std::string &object, uint64_t bytes) {
    const std::optional<int64_t> s = timestamp_seconds(timestamp);
    if (!s) {
        ++untimed_;
        return;
    }
    Held &h = held_[floor_to(*s, grain_)];
    ++h.records;
    h.bytes += bytes;
    // Each object name is kept once and the buckets count by its number, so a name seen in many
    // buckets costs a small entry in each. The number is the name's index in names_, which may
    // therefore only be appended to.
    auto [it, fresh] = ids_.try_emplace(object, static_cast<uint32_t>(names_.size()));
    if (fresh) names_.push_back(object);
    ++h.objects[it->second];
    if (fixed_ == 0 && held_.size() > kHeldMost) coarsen();
}

void Timeline::coarsen() {
    while (held_.size() > kHeldMost) {
        // upper_bound takes the first ladder step strictly above grain_. As each step is a
        // multiple of the one before, a held bucket falls whole into one merged bucket and no
        // count is split. At 604800 there is no larger step, and the map is left as it is.
        const int64_t *next = std::upper_bound(std::begin(kLadder), std::end(kLadder), grain_);
        if (next == std::end(kLadder)) return;
        grain_ = *next;
        std::map<int64_t, Held> merged;
        for (auto &[start, h] : held_) {
            Held &m = merged[floor_to(start, grain_)];
            m.records += h.records;
            m.bytes += h.bytes;
            for (const auto &[id, n] : h.objects) m.objects[id] += n;
        }
        held_ = std::move(merged);
    }
}

int64_t Timeline::size() const {
    if (fixed_ > 0 || held_.empty()) return grain_;
    // The last key is only the start of its bucket, so grain_ is added to cover it. One hour held
    // per second spans 3600: a step of 60 would need 60 lines, more than 48, so 300 is chosen with
    // 12.
    const int64_t span = held_.rbegin()->first - held_.begin()->first + grain_;
    for (const int64_t step : kLadder)
        if (step >= grain_ && (span + step - 1) / step <= kLinesMost) return step;
    return kLadder[std::size(kLadder) - 1];
}

std::vector<Timeline::Bucket> Timeline::buckets(size_t top) const {
    std::vector<Bucket> out;
    if (held_.empty()) return out;
    const int64_t size = this->size();
    const int64_t first = floor_to(held_.begin()->first, size), last = floor_to(held_.rbegin()->first, size);
    std::unordered_map<uint32_t, uint64_t> objects;
    // The iterator only moves forwards: the map and the loop both run in rising time, so each held
    // bucket is taken once. A stretch without records leaves b at zero and is still pushed.
    auto it = held_.begin();
    for (int64_t start = first; start <= last; start += size) {
        Bucket b;
        b.start = start;
        objects.clear();
        for (; it != held_.end() && it->first < start + size; ++it) {
            b.records += it->second.records;
            b.bytes += it->second.bytes;
            for (const auto &[id, n] : it->second.objects) objects[id] += n;
        }
        std::vector<std::pair<uint64_t, uint32_t>> busiest;
        for (const auto &[id, n] : objects) busiest.emplace_back(n, id);
        // Equal counts are ordered by name; otherwise the unspecified order of the unordered_map
        // would show in the output.
        std::sort(busiest.begin(), busiest.end(), [&](const auto &a, const auto &b2) {
            return a.first != b2.first ? a.first > b2.first : names_[a.second] < names_[b2.second];
        });
        for (size_t i = 0; i < busiest.size() && i < top; ++i) b.top.emplace_back(names_[busiest[i].second], busiest[i].first);
        out.push_back(std::move(b));
    }
    return out;
}

std::string timeline_text(const Timeline &t) {
    const std::vector<Timeline::Bucket> bs = t.buckets();
    const int64_t size = t.size();
    std::string out;
    if (bs.empty()) {
        out = "no record has a time stamp of the form YYYY-MM-DD HH:MM:SS\n";
        return out;
    }
    uint64_t most = 0, total = 0;
    for (const Timeline::Bucket &b : bs) {
        most = std::max(most, b.records);
        total += b.records;
    }
    out += fmt::format("records per {}, {} to {} ({} record{})\n", bucket_name(size), bucket_label(bs.front().start, size),
                       bucket_label(bs.back().start, size), total, total == 1 ? "" : "s");
    const bool blocks = utf8_terminal();
    constexpr int kWidth = 40;
    size_t count_width = 1;
    for (const Timeline::Bucket &b : bs) count_width = std::max(count_width, std::to_string(b.records).size());
    for (const Timeline::Bucket &b : bs) {
        // Eighths of a character cell: the bar's length in them.
        const uint64_t eighths = most == 0 ? 0 : (b.records * kWidth * 8 + most - 1) / most;
        // eighths is rounded up, so a bucket with even one record shows a sliver: 1 record against
        // a busiest of 1000 gives (320 + 999) / 1000 = 1. A bucket of 500 gives 160, which is 20
        // full cells.
        std::string bar;
        int cells = 0;
        if (blocks) {
            static const char *const part[] = {"", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589"};
            for (uint64_t i = 0; i < eighths / 8; ++i) bar += "\u2588";
            cells = static_cast<int>(eighths / 8);
            if (eighths % 8 != 0) {
                bar += part[eighths % 8];
                ++cells;
            }
        } else {
            cells = static_cast<int>((eighths + 7) / 8);
            bar.assign(static_cast<size_t>(cells), '#');
        }
        bar.append(static_cast<size_t>(kWidth - cells), ' ');
        std::vector<std::string> names;
        // An empty bucket has no top entries, so the division by b.records never meets zero.
        for (const auto &[name, n] : b.top)
            names.push_back(fmt::format("{} {:.0f}%", printable(name), 100.0 * static_cast<double>(n) / static_cast<double>(b.records)));
        out += fmt::format("{}  {}  {:>{}}  {}\n", bucket_label(b.start, size), bar, b.records, count_width,
                           fmt::join(names, ", "));
        while (!out.empty() && out[out.size() - 2] == ' ') out.erase(out.size() - 2, 1);
    }
    if (t.untimed() > 0)
        out += fmt::format("({} record{} without a time stamp of the form YYYY-MM-DD HH:MM:SS)\n", t.untimed(),
                           t.untimed() == 1 ? "" : "s");
    return out;
}

Json timeline_json(const Timeline &t) {
    // Empty buckets are listed too, with zero counts and an empty top_objects, so neighbouring
    // entries are always bucket_seconds apart.
    Json buckets = Json::array();
    for (const Timeline::Bucket &b : t.buckets()) {
        Json top = Json::array();
        for (const auto &[name, n] : b.top) top.push_back({{"object", bytes_json(name)}, {"records", n}});
        buckets.push_back({{"start", seconds_text(b.start)}, {"records", b.records}, {"bytes", b.bytes}, {"top_objects", top}});
    }
    return {{"bucket", bucket_name(t.size())},
            {"bucket_seconds", t.size()},
            {"buckets", buckets},
            {"untimed_records", t.untimed()}};
}

} // namespace zeltrace
