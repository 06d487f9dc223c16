// The time-rotation deadline: the next interval boundary on the local
// standard-time clock, under set time zones.  (POSIX TZ counts west of UTC:
// "UTC-9" is nine hours east, "UTC+5" five hours west.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "kit.h"
#include "writer/writer.h"
#include "writer_kit.h"

namespace {

// Sets TZ for one scope and restores what was there.
class ZoneScope {
public:
    explicit ZoneScope(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

struct DeadlineCase {
    const char *tz;
    int32_t interval;
    time_t now;
    int32_t deadline;
};

// 1000000000 is 2001-09-09 01:46:40 UTC.
const DeadlineCase kDeadlines[] = {
    {"UTC-9", 3600, 1000000000, 1000000800},  // 11:00 local
    {"UTC-9", 86400, 1000000000, 1000047600}, // local midnight, 15:00 UTC
    {"UTC+5", 86400, 1000000000, 1000011600}, // local midnight, 05:00 UTC
    {"UTC-9", 25200, 1000000000, 1000004400}, // 12:00 local, counted from 1970
    {"UTC", 3600, 1000000000, 1000000800},
    {"UTC", 86400, 1000000000, 1000080000},
    {"UTC", 3600, 999997200, 1000000800},     // on a boundary: one interval on
    {"UTC-9", 3600, 1000000800, 1000004400},  // on a local boundary
    {"EST5EDT,M3.2.0,M11.1.0", 86400, 1000000000, 1000011600}, // standard time in summer
    {"UTC", 0, 1000000000, 0},
    {"UTC", -60, 1000000000, 0},
};

void PrintTo(const DeadlineCase &c, std::ostream *os) {
    *os << c.tz << " every " << c.interval << "s at " << c.now;
}

class Deadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadline, NextBoundary) {
    const DeadlineCase &c = GetParam();
    ZoneScope zone(c.tz);
    EXPECT_EQ(zel_writer::rotation_deadline(c.now, c.interval), c.deadline);
}

INSTANTIATE_TEST_SUITE_P(Zones, Deadline, ::testing::ValuesIn(kDeadlines));

// Every open of a writer with an interval fixes a deadline on a boundary of
// the local clock, within one interval of the moment of the open.
TEST(Deadline, FixedByEveryOpen) {
    for (const char *tz : {"UTC-9", "UTC+5", "UTC"}) {
        SCOPED_TRACE(tz);
        ZoneScope zone(tz);
        const int64_t offset = std::string(tz) == "UTC-9" ? 32400 : std::string(tz) == "UTC+5" ? -18000 : 0;
        zeltest::TempDir dir;
        const time_t before = time(nullptr);
        zeltest::Writer w(dir.path(), "a", 0, 3600);
        ASSERT_TRUE(w);
        const time_t after = time(nullptr);
        EXPECT_GT(w->nextrotate, before);
        EXPECT_LE(w->nextrotate, after + 3600);
        EXPECT_EQ((w->nextrotate + offset) % 3600, 0);
    }
}

} // namespace
