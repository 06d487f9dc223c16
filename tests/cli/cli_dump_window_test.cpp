// zeltrace dump's windows: one transaction by its change number, an upper
// change number, a time window, the last records; their combinations with
// the filters and with --follow; what is said when nothing matched.
#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;
using nlohmann::json;

constexpr const char *kAlias = "orders";

// Records 0..47 of the fixtures over several files: transactions of three
// (change numbers 30, 60, ..., 480), time stamps 2026-12-22 18:10:(10+n).n
// in order.
void ordered_trace(const std::string &dir) { clitest::write_trace(dir, kAlias, clitest::numbered_range(0, 47), 3000); }

// Dump's JSON array reduced to sequence numbers, which in the fixtures are the record numbers the
// cases list.
std::vector<int> numbers(const clitest::Run &r) {
    std::vector<int> out;
    for (const json &rec : json_of(r)) out.push_back(rec["header"]["sequence"].get<int>());
    return out;
}

// Both ends are included. A step of 4 picks the records of one table: range(1, 45, 4) is TABLE_1.
std::vector<int> range(int from, int to, int step = 1) {
    std::vector<int> v;
    for (int n = from; n <= to; n += step) v.push_back(n);
    return v;
}

// The JSON format is fixed here because numbers() reads an array, and one that selects nothing is
// still printed as [].
clitest::Run dump(const std::string &dir, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"dump", dir, kAlias, "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return zeltrace(args);
}

// Checks which ends of a window are included and in what order windows, filters and counts apply.
TEST(CliDumpWindow, SelectsByChangeNumberTimeAndCountFromTheEnd) {
    zeltest::TempDir tmp;
    ordered_trace(tmp.path());
    ASSERT_GE(clitest::size_of(clitest::trace_path(tmp.path(), kAlias, 3)), 2048u); // several files
    struct Case {
        std::vector<std::string> args;
        std::vector<int> want;
    };
    const std::string day = "2026-12-22 18:10:";
    // Transaction k, from 1, holds records 3k-3 to 3k-1 and commits at 30k, so 90 means records 6
    // to 8. --dsn excludes its number and --until-dsn includes it: 60 to 120 gives 6 to 11.
    // --since includes its time and --until excludes it: seconds 20 to 25 give 10 to 14. --last
    // counts after the filters, and --limit then cuts from the front: 3 and 2 leave 45 and 46.
    const std::vector<Case> cases = {
        {{"--at-dsn", "0.0.90"}, {6, 7, 8}},
        {{"--at-dsn", "0.0.30"}, {0, 1, 2}},
        {{"--at-dsn", "0.0.480"}, {45, 46, 47}},
        {{"--at-dsn", "0.0.95"}, {}},
        {{"--at-dsn", "0.0.90", "--schema", "SALES"}, {7}},
        {{"--until-dsn", "0.0.60"}, range(0, 5)},
        {{"--until-dsn", "0.0.89"}, range(0, 5)},
        {{"--dsn", "0.0.60", "--until-dsn", "0.0.120"}, range(6, 11)},
        {{"--since", day + "20"}, range(10, 47)},
        {{"--since", day + "20", "--until", day + "25"}, range(10, 14)},
        {{"--until", day + "13"}, range(0, 2)},
        // Prefixes: every time that begins so.
        {{"--since", day + "2", "--until", day + "3"}, range(10, 19)},
        {{"--since", "2026-12-22 18"}, range(0, 47)},
        {{"--since", "2026-12-23"}, {}},
        {{"--since", day + "20", "--object", "SALES.TABLE_1"}, range(13, 45, 4)},
        {{"--since", day + "20", "--until-dsn", "0.0.150"}, range(10, 14)},
        {{"--last", "3"}, {45, 46, 47}},
        {{"--last", "1"}, {47}},
        {{"--last", "100"}, range(0, 47)},
        {{"--last", "0"}, {}},
        {{"--last", "2", "--object", "TABLE_1"}, {41, 45}},
        {{"--last", "3", "--limit", "2"}, {45, 46}},
        {{"--object", "SALES.TABLE_1"}, range(1, 45, 4)},
        {{"--object", "HR.TABLE_2", "--limit", "2"}, {2, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const clitest::Run r = dump(tmp.path(), c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(numbers(r), c.want);
    }
}

// Time stamps need not rise with the position in the trace, so a time window cannot be found by
// jumping to a start and stopping at the first record past the end.
TEST(CliDumpWindow, TimeStampsThatGoBackAreWalked) {
    zeltest::TempDir tmp;
    // From record 24 on the time stamps are a minute earlier.
    std::vector<zel::record> recs = clitest::numbered_range(0, 47);
    // Records 24 to 47 get 18:09:34 to 18:09:57, earlier than record 0 at 18:10:10.
    for (size_t n = 24; n < recs.size(); ++n) recs[n].timestamp = "2026-12-22 18:09:" + std::to_string(10 + n);
    clitest::write_trace(tmp.path(), kAlias, recs, 3000);
    const std::string day = "2026-12-22 18:10:";
    EXPECT_EQ(numbers(dump(tmp.path(), {"--since", day + "20"})), range(10, 23));
    // Record 2, at 18:10:12, is already past --until, yet records 30 to 47, from 18:09:40 on,
    // still belong to the window. Records 24 to 29 fall before --since and stay out.
    EXPECT_EQ(numbers(dump(tmp.path(), {"--since", "2026-12-22 18:09:40", "--until", day + "12"})),
              (std::vector<int>{0, 1, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47}));
}

// An empty selection is no failure: status 0 and an empty array on standard output, with the
// explanation on standard error, where it cannot spoil the JSON.
TEST(CliDumpWindow, SaysWhatNothingMatched) {
    zeltest::TempDir tmp;
    ordered_trace(tmp.path());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said; // in standard error, in order
    };
    // Names are compared with their case, so table_1 matches nothing and the name as stored is
    // offered. HR has the 24 even records and TABLE_1 only odd ones, so each filter matches alone
    // but not both together; the message then counts what a single filter found.
    const std::vector<Case> cases = {
        {{"--object", "table_1"}, {"no record matched --object table_1", "SALES.TABLE_1"}},
        {{"--object", "TABLE_9"}, {"no record matched --object TABLE_9; the objects nearest", "TABLE_"}},
        {{"--schema", "SALE"}, {"no record matched --schema SALE", "SALES, HR"}},
        {{"--command", "7"}, {"no record matched --command 7", ": 3, 2, 1"}},
        {{"--schema", "HR", "--object", "TABLE_1"}, {"no record matched the filters together", "--schema HR 24 records"}},
        {{"--at-dsn", "0.0.95"}, {"no transaction of the trace committed at change number 0.0.95", "0.0.120"}},
        {{"--since", "2026-12-23"}, {"no record of the trace lies in --since 2026-12-23"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const clitest::Run r = dump(tmp.path(), c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(json_of(r), json::array());
        size_t at = 0;
        for (const std::string &s : c.said) {
            // Searching on from the place of the previous piece checks the order of the pieces
            // too.
            at = r.err.find(s, at);
            EXPECT_NE(at, std::string::npos) << s << " in " << r.err;
            if (at == std::string::npos) break;
        }
    }
    // What matched says nothing.
    EXPECT_EQ(dump(tmp.path(), {"--object", "TABLE_1"}).err, "");
}

// Refusal comes before any output: standard output stays empty, without even the [] of an empty
// selection.
TEST(CliDumpWindow, RefusesWhatCannotBeMet) {
    zeltest::TempDir tmp;
    ordered_trace(tmp.path());
    // After the malformed values come windows that contradict themselves. Equal --since and
    // --until hold no time at all, since the upper end is excluded. --at-dsn already fixes both
    // ends, and --last counts back from the end of the trace, so neither goes with an option that
    // sets an end of its own.
    const std::vector<std::vector<std::string>> cases = {
        {"--at-dsn", "1.2"},
        {"--until-dsn", "x"},
        {"--since", "2026-12-22T18"},
        {"--until", "yesterday"},
        {"--since", "2026-12-22 18:10:20", "--until", "2026-12-22 18:10:20"},
        {"--since", "2026-12-22", "--dsn", "0.0.30"},
        {"--last", "3", "--seq", "2"},
        {"--last", "3", "--until", "2026-12-23"},
        {"--at-dsn", "0.0.30", "--until-dsn", "0.0.60"},
        {"--at-dsn", "0.0.30", "--dsn", "0.0.60"},
        {"--last", "-1"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const clitest::Run r = dump(tmp.path(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    // The message for a malformed time has to show the expected form.
    EXPECT_NE(dump(tmp.path(), {"--since", "2026-12-22T18"}).err.find("look like 2026-12-22 18:10:10.0"), std::string::npos);
}

// Covers a follow whose window closes, which ends by itself, and follows with an open end, which
// print the old records of the window and then wait for new ones.
TEST(CliDumpWindow, FollowStartsAtTheWindowAndEndsWithIt) {
    zeltest::TempDir tmp;
    ordered_trace(tmp.path());
    // --until-dsn ends a follow once a later transaction shows up.
    const clitest::Run ended = zeltrace({"dump", tmp.path(), kAlias, "--follow", "--format", "jsonl", "--at-dsn", "0.0.90"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    // The three lines are records 6 to 8. Record 9, which commits at 120, shows that the
    // transaction at 90 is complete; without that end the call above would not return.
    EXPECT_EQ(std::count(ended.out.begin(), ended.out.end(), '\n'), 3);

    // Starts two records before the end, at 46, and stays open for what is appended later.
    clitest::Process last({"dump", tmp.path(), kAlias, "--follow", "--format", "jsonl", "--last", "2"});
    std::string line;
    std::vector<int> got;
    while (got.size() < 2 && last.line(line)) got.push_back(json::parse(line)["header"]["sequence"].get<int>());
    EXPECT_EQ(got, (std::vector<int>{46, 47}));
    {
        // The inner block closes the writer before the next read, so record 48 has left its hands
        // by then.
        zel::writer w(tmp.path(), kAlias);
        ASSERT_TRUE(w.append(clitest::numbered(48)));
    }
    // Exactly one more line is asked for; a second request would block, as nothing else is being
    // written.
    ASSERT_TRUE(last.line(line));
    EXPECT_EQ(json::parse(line)["header"]["sequence"], 48);
    last.signal(SIGINT);
    EXPECT_EQ(last.wait(), 0);

    // Second 55 is record 45. The trace now ends with the appended record 48, so four lines are
    // due.
    clitest::Process since({"dump", tmp.path(), kAlias, "--follow", "--format", "jsonl", "--since",
                            "2026-12-22 18:10:55"});
    got.clear();
    while (got.size() < 4 && since.line(line)) got.push_back(json::parse(line)["header"]["sequence"].get<int>());
    EXPECT_EQ(got, (std::vector<int>{45, 46, 47, 48}));
    since.signal(SIGINT);
    EXPECT_EQ(since.wait(), 0);
}

} // namespace
