// zeltrace stats --timeline and --by-object: the buckets, their size chosen
// from the span or asked for, the busiest objects, the same figures as
// JSON; and the bucketing itself over long spans.
#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"
#include "timeline.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;
using nlohmann::json;

// Checks the timeline in two ways: by running the tool over a small fixed trace, and by feeding a
// Timeline directly. The tool tests write the same 19 records into a fresh directory and compare
// JSON figures and text rows with counts worked out by hand. One record has no usable time stamp,
// so the timeline totals reach 18 while the totals per object reach 19. The last test writes no
// trace; it adds records over ever longer spans and looks at the size, number and sum of the
// buckets.
constexpr const char *kAlias = "orders";

// Starts from the same numbered record each time, so fixture records differ only in time stamp and
// object. Schema S makes the tool show names such as S.T_A.
zel::record at(const std::string &time, const std::string &object) {
    zel::record r = clitest::numbered(0);
    r.timestamp = time;
    r.schema = "S";
    r.object = object;
    return r;
}

// 10 records at 10:00:05 (8 of T_A), 5 at 10:01:30 (T_B), none in 10:02,
// 3 at 10:03:59 (T_C), and one whose time stamp is no date.
std::vector<zel::record> fixture() {
    std::vector<zel::record> v;
    for (int i = 0; i < 10; ++i) v.push_back(at("2026-12-22 10:00:05.1", i < 8 ? "T_A" : "T_B"));
    for (int i = 0; i < 5; ++i) v.push_back(at("2026-12-22 10:01:30.2", "T_B"));
    for (int i = 0; i < 3; ++i) v.push_back(at("2026-12-22 10:03:59", "T_C"));
    // Counts for T_C per object (3 + 1 = 4) but falls in no bucket.
    v.push_back(at("soon", "T_C"));
    return v;
}

TEST(CliStatsTimeline, BucketsAskedForHoldEveryRecordOnce) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, fixture(), 3000);
    // Buckets of a minute start on whole minutes, so the records of 10:00:05 belong to the bucket
    // of 10:00:00, not to one starting at the first record.
    const clitest::Run r = zeltrace({"stats", tmp.path(), kAlias, "--timeline", "--bucket", "1m", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json t = json_of(r)["timeline"];
    EXPECT_EQ(t["bucket"], "1m");
    EXPECT_EQ(t["bucket_seconds"], 60);
    EXPECT_EQ(t["untimed_records"], 1);
    std::vector<std::string> starts;
    std::vector<int> counts;
    for (const json &b : t["buckets"]) {
        starts.push_back(b["start"]);
        counts.push_back(b["records"]);
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"2026-12-22 10:00:00", "2026-12-22 10:01:00", "2026-12-22 10:02:00",
                                                "2026-12-22 10:03:00"}));
    // The minute without records keeps its place with a 0; dropping it would hide the pause and
    // shift the later counts against their starts.
    EXPECT_EQ(counts, (std::vector<int>{10, 5, 0, 3}));
    EXPECT_EQ(t["buckets"][0]["top_objects"],
              json::parse(R"([{"object":"S.T_A","records":8},{"object":"S.T_B","records":2}])"));

    const clitest::Run text = zeltrace({"stats", tmp.path(), kAlias, "--timeline", "--bucket", "1m"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("records per 1m, 2026-12-22 10:00 to 2026-12-22 10:03 (18 records)"), std::string::npos)
        << text.out;
    // The leading newline ties the match to the start of a row, so the row itself begins at line +
    // 1 and runs to the next newline.
    const size_t line = text.out.find("\n2026-12-22 10:01  ");
    ASSERT_NE(line, std::string::npos) << text.out;
    const std::string row = text.out.substr(line + 1, text.out.find('\n', line + 1) - line - 1);
    EXPECT_NE(row.find(" 5  S.T_B 100%"), std::string::npos) << row;
    EXPECT_NE(text.out.find("(1 record without a time stamp"), std::string::npos);
}

TEST(CliStatsTimeline, SizeFromTheSpanAndRecordsAndBytesPerObject) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, fixture(), 3000);
    const json j = json_of(zeltrace({"stats", tmp.path(), kAlias, "--timeline", "--by-object", "--json"}));
    // 235 seconds: 47 buckets of 5 s, the first at 10:00:05.
    EXPECT_EQ(j["timeline"]["bucket"], "5s");
    // Buckets of one second would number 235, far over the 48 that the last test allows a
    // Timeline.
    ASSERT_EQ(j["timeline"]["buckets"].size(), 47u);
    EXPECT_EQ(j["timeline"]["buckets"][0]["start"], "2026-12-22 10:00:05");
    uint64_t records = 0, bytes = 0;
    for (const json &b : j["timeline"]["buckets"]) {
        records += b["records"].get<uint64_t>();
        bytes += b["bytes"].get<uint64_t>();
    }
    EXPECT_EQ(records, 18u);

    std::vector<std::pair<std::string, int>> objects;
    uint64_t object_bytes = 0;
    for (const json &o : j["by_object"]) {
        objects.emplace_back(o["object"], o["records"]);
        object_bytes += o["bytes"].get<uint64_t>();
    }
    // Busiest first. T_B gathers its records from two minutes, 2 + 5 = 7.
    EXPECT_EQ(objects, (std::vector<std::pair<std::string, int>>{{"S.T_A", 8}, {"S.T_B", 7}, {"S.T_C", 4}}));
    EXPECT_EQ(object_bytes, j["frame_bytes"].get<uint64_t>());
    EXPECT_LT(bytes, object_bytes); // the untimed record's bytes are in no bucket

    const clitest::Run text = zeltrace({"stats", tmp.path(), kAlias, "--by-object"});
    const size_t a = text.out.find("S.T_A"), b = text.out.find("S.T_B"), c = text.out.find("S.T_C");
    // A name not found gives npos, the largest value. A missing S.T_B therefore fails b < c by
    // itself, but a missing S.T_C would pass it, hence the separate test of c.
    EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << text.out;
}

TEST(CliStatsTimeline, RefusesBucketsItCannotUse) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, fixture(), 3000);
    // In turn: an unknown unit, a size of zero, a unit without a number, and --bucket without
    // --timeline.
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"--timeline", "--bucket", "7x"}, {"--timeline", "--bucket", "0s"},
          {"--timeline", "--bucket", "m"}, {"--bucket", "1m"}}) {
        std::vector<std::string> args = {"stats", tmp.path(), kAlias};
        args.insert(args.end(), extra.begin(), extra.end());
        const clitest::Run r = zeltrace(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(extra);
        EXPECT_NE(r.err, "");
    }
}

TEST(Timeline, LongSpansGrowTheBucketsAndKeepEveryRecord) {
    struct Case {
        int64_t every, span; // one record each `every` seconds over `span`
        std::string shown;
    };
    // Each size shown keeps the count within 48 where a finer one would not: 600 s would need 60
    // buckets of 10 s, 3 days 72 of an hour, 60 days 60 of a day.
    const std::vector<Case> cases = {
        {1, 30, "1s"},
        {1, 600, "30s"},
        {10, 3 * 86400, "6h"},
        {60, 60 * 86400, "7d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        zeltrace::Timeline t;
        uint64_t n = 0;
        for (int64_t s = 0; s < c.span; s += c.every, ++n)
            t.add(zeltrace::seconds_text(1798000000 + s) + ".5", n % 2 ? "S.ODD" : "S.EVEN", 10);
        EXPECT_EQ(zeltrace::bucket_name(t.size()), c.shown);
        uint64_t sum = 0;
        for (const zeltrace::Timeline::Bucket &b : t.buckets()) sum += b.records;
        // Growing the buckets must merge the counts already gathered, not drop them.
        EXPECT_EQ(sum, n);
        EXPECT_LE(t.buckets().size(), 48u);
    }
    EXPECT_EQ(zeltrace::timestamp_seconds("1970-01-02 00:00:01"), 86401);
    // The round trip accepts a leap day and drops the fraction of the second.
    EXPECT_EQ(zeltrace::seconds_text(*zeltrace::timestamp_seconds("2028-02-29 23:59:59.9")), "2028-02-29 23:59:59");
    EXPECT_FALSE(zeltrace::timestamp_seconds("2026-13-01 00:00:00"));
    // A date without a time of day is no time stamp.
    EXPECT_FALSE(zeltrace::timestamp_seconds("2026-12-01"));
}

} // namespace
