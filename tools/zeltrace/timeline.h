// Records per stretch of time, for stats --timeline: each record's time
// stamp is read once, as "YYYY-MM-DD HH:MM:SS" (what follows, such as
// fractions of a second, is not looked at), and counted in its bucket with
// its bytes and its object.  Without a bucket size asked for, records are
// kept per second and the buckets grow (1s, 5s, 10s, 30s, 1m, ... 7d)
// whenever more than a few thousand are held, so memory stays small over
// any span; the size shown is then chosen from the span.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_out.h"

namespace zeltrace {

// "30s", "1m", "6h", "1d": seconds; nullopt for anything else.
std::optional<int64_t> parse_bucket(std::string_view text);
// 60 -> "1m", 90 -> "90s".
std::string bucket_name(int64_t seconds);
// Seconds since 1970-01-01 00:00:00 of "YYYY-MM-DD HH:MM:SS..." (no zone
// is implied: the time stamp's own clock); nullopt when it is not so.
std::optional<int64_t> timestamp_seconds(std::string_view ts);

class Timeline {
public:
    // fixed: the bucket size asked for (--bucket); 0: chosen from the span.
    explicit Timeline(int64_t fixed = 0);

    void add(std::string_view timestamp, const std::string &object, uint64_t bytes);

    struct Bucket {
        int64_t start = 0; // seconds, as timestamp_seconds
        uint64_t records = 0, bytes = 0;
        std::vector<std::pair<std::string, uint64_t>> top; // busiest objects first
    };
    // The buckets from the first record's to the last's, empty ones
    // included, in the size chosen.
    std::vector<Bucket> buckets(size_t top = 3) const;
    int64_t size() const;   // the bucket size shown
    uint64_t untimed() const { return untimed_; } // records without a time stamp of that form

private:
    struct Held {
        uint64_t records = 0, bytes = 0;
        std::unordered_map<uint32_t, uint64_t> objects;
    };
    void coarsen();
    int64_t fixed_ = 0;
    int64_t grain_ = 1;
    std::map<int64_t, Held> held_;
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<std::string> names_;
    uint64_t untimed_ = 0;
};

// "2026-12-25 10:00" for a bucket of `size` seconds starting at `start`.
std::string bucket_label(int64_t start, int64_t size);
std::string seconds_text(int64_t s); // "2026-12-25 10:00:00"

// The picture: one line per bucket, a bar scaled to the busiest, the count
// and the busiest objects with their shares.
std::string timeline_text(const Timeline &t);
Json timeline_json(const Timeline &t);

} // namespace zeltrace
