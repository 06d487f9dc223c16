/*
 * Finds a file and byte offset to start reading from while looking at only part of a trace.
 * bisect_time chooses a file by its first time stamp and then halves a byte range inside it, with
 * probe_frame fetching each time stamp and Seen checking that they run in order. find_last walks
 * from the last file towards the first, collecting frame offsets chunk by chunk. Both need the
 * file list in trace order and a scanner that can pick up the next frame from an arbitrary offset.
 */
#include "locate.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "tracing.h"

namespace zeltrace {

namespace {

// Below this many bytes between the bounds the caller's reading takes over.
constexpr uint64_t kLinearSpan = 16 << 10;

// The time stamps probed so far, by place: each new one must sort between
// its neighbours for a bisection to be trusted.
class Seen {
public:
    // The map sorts by file and then offset, so comparing a new entry with its two neighbours is
    // enough to keep the whole map in order. Equal time stamps pass. A refused entry stays in the
    // map, so the object is of no use after a false.
    bool add(size_t file, uint64_t offset, const std::string &ts) {
        const Key k{file, offset};
        auto [it, fresh] = seen_.emplace(k, ts);
        if (!fresh) return true;
        if (it != seen_.begin() && std::prev(it)->second > ts) return false;
        if (std::next(it) != seen_.end() && ts > std::next(it)->second) return false;
        return true;
    }

private:
    using Key = std::pair<size_t, uint64_t>;
    std::map<Key, std::string> seen_;
};

} // namespace

std::optional<Probe> probe_frame(const std::string &path, uint64_t from, uint64_t before) {
    try {
        zel::scanner sc = zel::scanner::file_from(path, static_cast<long>(from), zel::scanner::decode);
        for (const zel::scan_item &it : sc) {
            if (it.what == zel::scan_item::kind::error) return std::nullopt;
            if (it.what != zel::scan_item::kind::frame) continue;
            const auto at = static_cast<uint64_t>(it.offset);
            // The next frame lies outside the range, so none starts within it. The bisection takes
            // this as a reason to lower its upper bound.
            if (at >= before) return std::nullopt;
            Probe p;
            p.offset = at;
            p.end = at + static_cast<uint64_t>(it.length);
            if (it.rec) p.timestamp = it.rec->timestamp;
            return p;
        }
    } catch (const zel::error &) {
    }
    return std::nullopt;
}

std::optional<Place> bisect_time(const std::vector<TraceFile> &files, const std::string &since) {
    Seen seen;
    // The trace's first record bounds every probe: a later one before it
    // shows time stamps going back.
    size_t a = 0;
    std::optional<Probe> head;
    while (a < files.size() && !(head = probe_frame(files[a].path, 0))) ++a;
    if (!head || head->timestamp >= since) return Place{0, 0};
    seen.add(a, head->offset, head->timestamp);
    // The last file whose first record is before `since`.
    std::optional<size_t> file = a;
    Probe first = *head;
    ++a;
    size_t b = files.size();
    // With first time stamps 10, 20, 30, 40 and since 25, a is 1 and b is 4. The probe of file 2
    // gives 30 and sets b to 2, the probe of file 1 gives 20 and makes it the choice, and the loop
    // ends.
    while (a < b) {
        const size_t m = a + (b - a) / 2;
        size_t j = m;
        std::optional<Probe> p;
        while (j < b && !(p = probe_frame(files[j].path, 0))) ++j;
        // No file from m up to b yields a frame, so that whole stretch is dropped.
        if (!p) {
            b = m;
            continue;
        }
        if (!seen.add(j, p->offset, p->timestamp)) return std::nullopt;
        if (p->timestamp < since) {
            file = j;
            first = *p;
            a = j + 1;
        } else {
            b = m;
        }
    }
    if (!file) return Place{0, 0};
    const std::string &path = files[*file].path;
    uint64_t lo = first.end;
    uint64_t hi = file_size(path).value_or(lo);
    // A frame that starts below hi can end beyond it, which lets lo overtake hi. Testing hi > lo
    // first keeps the unsigned difference from wrapping. lo only ever moves to the end of a record
    // that sorts before since.
    while (hi > lo && hi - lo > kLinearSpan) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const std::optional<Probe> p = probe_frame(path, mid, hi);
        if (!p) {
            hi = mid;
            continue;
        }
        if (!seen.add(*file, p->offset, p->timestamp)) return std::nullopt;
        if (p->timestamp < since)
            lo = p->end;
        else
            hi = mid;
    }
    return Place{*file, lo};
}

Place find_last(const std::vector<TraceFile> &files, uint64_t n, bool decode,
                const std::function<bool(const zel::record &)> &wanted) {
    if (files.empty()) return Place{0, 0};
    // One past the last file: asking for no records means there is nothing to read, and the caller
    // must accept this index.
    if (n == 0) return Place{files.size(), 0};
    uint64_t count = 0;
    std::vector<uint64_t> taken;
    for (size_t i = files.size(); i-- > 0;) {
        const std::string &path = files[i].path;
        uint64_t hi = file_size(path).value_or(0);
        uint64_t chunk = 64 << 10;
        for (;;) {
            // An offset of 0 also marks the last chunk of this file, which ends the inner loop
            // below.
            const uint64_t lo = hi > TRC_FIRST_FRAME_OFFSET + chunk ? hi - chunk : 0;
            taken.clear();
            uint64_t first = hi;
            try {
                zel::scanner sc = zel::scanner::file_from(path, static_cast<long>(lo), decode ? zel::scanner::decode : 0);
                for (const zel::scan_item &it : sc) {
                    if (it.what != zel::scan_item::kind::frame) continue;
                    const auto at = static_cast<uint64_t>(it.offset);
                    // Frames from hi onwards were counted with the chunk before.
                    if (at >= hi) break;
                    first = std::min(first, at);
                    if (!decode || (it.rec && wanted(*it.rec))) taken.push_back(at);
                }
            } catch (const zel::error &) {
            }
            // With n at 10, 7 counted and 5 taken here, 3 more are needed and taken[2] is the
            // place. count is below n whenever this line is reached, so the index stays in range.
            if (count + taken.size() >= n) return Place{i, taken[taken.size() - (n - count)]};
            count += taken.size();
            if (lo == 0) break;
            // The next chunk ends at the first frame found here, so a frame that straddles lo is
            // met whole. When no frame was found hi stays put and the doubled chunk reaches
            // further back.
            hi = std::min(hi, first);
            chunk = std::min<uint64_t>(chunk * 2, 64 << 20);
        }
    }
    return Place{0, 0};
}

bool time_shape_fits(const std::string &prefix, const std::string &sample) {
    if (prefix.empty() || prefix.size() > sample.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(sample[i])) != 0;
        // For the sample "12:34" the prefix "09:" fits, while "9:" fails because its colon stands
        // where the sample has a digit.
        if (digit ? std::isdigit(static_cast<unsigned char>(prefix[i])) == 0 : prefix[i] != sample[i]) return false;
    }
    return true;
}

std::optional<std::string> first_timestamp(const std::vector<TraceFile> &files) {
    for (const TraceFile &f : files)
        if (const std::optional<Probe> p = probe_frame(f.path, 0)) return p->timestamp;
    return std::nullopt;
}

} // namespace zeltrace
