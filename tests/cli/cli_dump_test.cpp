// zeltrace dump and write: what dump prints of a trace, where it starts,
// what it leaves out, the JSON-lines round trip through write, the lines
// write refuses, and --follow beside a writer process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "json_out.h"
#include "jsonl.h"
#include "kit.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;
using nlohmann::json;

// Shared by the tests below and turned into file names: file 1 of this trace is orders_000001.trc.
constexpr const char *kAlias = "orders";
// The first frame starts at offset 2048, so 3000 leaves fewer than 1000 bytes for frames in a
// file. A couple of dozen fixture records therefore spread over several files, which the tests on
// rotation, damage and gaps depend on.
constexpr uint64_t kLimit = 3000;

// The producer's sequence field of each record dump printed as JSON: it is
// the record's number in the fixtures.
std::vector<int> numbers(const clitest::Run &r) {
    // Output that is not a JSON array gives an empty vector instead of a throw. An empty result
    // alone thus does not tell "no records" from a failed run; where a case expects nothing, the
    // exit status is checked beside it.
    std::vector<int> out;
    const json j = json_of(r);
    if (!j.is_array()) return out;
    for (const json &rec : j) out.push_back(rec["header"]["sequence"].get<int>());
    return out;
}

// Both ends are included; from > to gives an empty vector.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; ++n) v.push_back(n);
    return v;
}

// Writes 24 records, dumps them as one JSON array and feeds each element back through the parser
// that write uses. A field that dump drops or spells differently from what the parser reads shows
// up as an unequal record.
TEST(CliDump, PrintsEveryFieldAsWritten) {
    zeltest::TempDir tmp;
    std::vector<zel::record> recs = clitest::numbered_range(0, 23);
    // A value that is not text: a control byte and a byte that is not UTF-8.
    recs[5].columns.at(0).value = std::string("a\x01" "b\xff", 4);
    // Valid UTF-8 beyond ASCII has to stay plain text, unlike the value of record 5, which has to
    // turn into hex.
    recs[6].schema = "S\xc3\xa9";
    clitest::write_trace(tmp.path(), kAlias, recs, kLimit);

    const clitest::Run r = zeltrace({"dump", tmp.path(), kAlias, "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json_of(r);
    ASSERT_EQ(j.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        // The element still carries the "at" object with its file position, so the parser has to
        // accept that key although it refuses unknown ones.
        const zeltrace::ParsedLine p = zeltrace::parse_record_line(j[i].dump());
        ASSERT_TRUE(p.record) << p.error;
        EXPECT_EQ(*p.record, recs[i]);
        EXPECT_EQ(j[i]["header"]["col_count"], recs[i].columns.size());
    }
    // The four bytes 'a', 01, 'b', ff come out as the digits 61 01 62 ff. The length printed
    // beside them counts the 4 raw bytes, not the 8 digits.
    EXPECT_EQ(j[5]["columns"][0]["value"], json({{"hex", "610162ff"}}));
    EXPECT_EQ(j[5]["columns"][0]["length"], 4);
    EXPECT_EQ(j[6]["header"]["schema"], "S\xc3\xa9");
    EXPECT_EQ(j[0]["at"]["name"], "orders_000001.trc");
    EXPECT_EQ(j[0]["at"]["offset"], TRC_FIRST_FRAME_OFFSET);
    // Frame indexes count from 1, as the --record option does.
    EXPECT_EQ(j[0]["at"]["index"], 1);
}

// Column values belong to -v only: the same text is required to be absent from the plain output
// and present, in quotes, in the verbose one.
TEST(CliDump, TextIsOneLinePerRecordAndVerboseAddsValues) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 5), kLimit);
    const clitest::Run plain = zeltrace({"dump", tmp.path(), kAlias});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1 + 6); // heading and records
    EXPECT_NE(plain.out.find("orders_000001.trc:2048"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("value 1 of column 1"), std::string::npos);

    const clitest::Run verbose = zeltrace({"dump", tmp.path(), kAlias, "-v"});
    EXPECT_NE(verbose.out.find("\"value 1 of column 1\""), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("opener index 1"), std::string::npos);
}

// Expected results are computed from the frames really found in files 1 and 2, so the cases hold
// whatever number of records the size limit lets into a file.
TEST(CliDump, StartsWhereTheOptionsSayAndFilters) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 23), kLimit);
    const auto in_file = [&](int seq) { return static_cast<int>(clitest::frame_offsets(clitest::trace_path(tmp.path(), kAlias, seq)).size()); };
    // A frame holds one record, so frame counts serve as record counts. File 1 holds records 0 to
    // n1-1, file 2 starts with record n1, and its second frame, at(1) counting from 0, is record
    // n1+1.
    const int n1 = in_file(1), n2 = in_file(2);
    const std::string second_of_2 = std::to_string(clitest::frame_offsets(clitest::trace_path(tmp.path(), kAlias, 2)).at(1));
    ASSERT_GE(n2, 2);

    struct Case {
        std::vector<std::string> args;
        std::vector<int> want;
    };
    // --record counts from 1, so 3 starts at record 2. --dsn starts at the first transaction
    // strictly after the number: 55 lies between 30 and 60 and gives record 3, 60 skips records 3
    // to 5, and 240 is the last commit, so nothing follows. --limit counts records that passed the
    // filters: SALES with 2 gives 1 and 3.
    const std::vector<Case> cases = {
        {{}, range(0, 23)},
        {{"--seq", "2"}, range(n1, 23)},
        {{"--seq", "2", "--offset", second_of_2}, range(n1 + 1, 23)},
        {{"--record", "3"}, range(2, 23)},
        {{"--seq", "3", "--record", "2"}, range(n1 + n2 + 1, 23)},
        // The first transaction after 0.0.60 begins with record 6 (change 90).
        {{"--dsn", "0.0.60"}, range(6, 23)},
        {{"--dsn", "0.0.55"}, range(3, 23)},
        {{"--dsn", "0.0.240"}, {}},
        {{"--limit", "5"}, range(0, 4)},
        {{"--object", "TABLE_1"}, {1, 5, 9, 13, 17, 21}},
        {{"--schema", "SALES", "--limit", "2"}, {1, 3}},
        {{"--command", "2"}, {1, 4, 7, 10, 13, 16, 19, 22}},
        {{"--tx", "tx.4"}, {12, 13, 14}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"dump", tmp.path(), kAlias, "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const clitest::Run r = zeltrace(args);
        // Selecting nothing is still a success: the --dsn 0.0.240 case exits 0 with an empty
        // array.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(numbers(r), c.want);
    }
}

// Exit status 2 stands for a request that cannot be carried out as given, apart from the 1 that
// dump gives for damage in a trace.
TEST(CliDump, UsageErrors) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 5), kLimit);
    // Besides plain misspellings there are options that need or exclude each other: --offset has
    // no meaning without --seq, 2049 is one byte past the start of the first frame, six records
    // cannot reach file 9, and --dsn and --seq both name a starting point.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"nosuchcommand"},
        {"dump", tmp.path()},
        {"dump", tmp.file("missing"), kAlias},
        {"dump", tmp.path(), "nosuchalias"},
        {"dump", tmp.path(), kAlias, "--format", "xml"},
        {"dump", tmp.path(), kAlias, "--offset", "2048"},
        {"dump", tmp.path(), kAlias, "--seq", "1", "--offset", "2049"},
        {"dump", tmp.path(), kAlias, "--seq", "9"},
        {"dump", tmp.path(), kAlias, "--dsn", "1.2"},
        {"dump", tmp.path(), kAlias, "--dsn", "0.0.1", "--seq", "1"},
        {"ls", tmp.file("missing"), kAlias},
        {"write", tmp.file("missing"), kAlias},
        {"write", tmp.path(), kAlias, "--size", "12Q"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const clitest::Run r = zeltrace(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    // Help that was asked for goes to standard output with status 0, while the usage errors above
    // go to standard error.
    for (const char *sub : {"ls", "dump", "header", "check", "stats", "write", "demo"}) {
        SCOPED_TRACE(sub);
        const clitest::Run r = zeltrace({sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(sub), std::string::npos);
    }
}

// Damage costs records of its own file only: dump names the file, goes on with the next one and
// still ends with status 1.
TEST(CliDump, DamageStopsAFileAndIsReported) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 23), kLimit);
    const std::string f1 = clitest::trace_path(tmp.path(), kAlias, 1);
    const std::vector<uint64_t> frames = clitest::frame_offsets(f1);
    // at(1) is the second frame, which holds record 1. The flipped byte is the first one after the
    // opener, so the opener itself stays whole and record 0 before it stays readable.
    clitest::flip_byte(f1, frames.at(1) + TRC_BRACKET_SIZE);
    const clitest::Run r = zeltrace({"dump", tmp.path(), kAlias, "--format", "json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(f1), std::string::npos) << r.err;
    const std::vector<int> got = numbers(r);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 23); // later files are still printed
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), 0);
}

// Goes from trace to JSON lines to a second trace and back to JSON lines, then compares the two
// texts, so a loss in either dump or write shows.
TEST(CliWrite, JsonLinesRoundTrip) {
    zeltest::TempDir a, b;
    std::vector<zel::record> recs = clitest::numbered_range(0, 40);
    // These bytes are not valid UTF-8, so the value has to travel through write in its hex form.
    recs[3].columns.at(0).value = std::string("\x01\x02\xfe", 3);
    clitest::write_trace(a.path(), kAlias, recs, kLimit);

    const clitest::Run first = zeltrace({"dump", a.path(), kAlias, "--format", "jsonl"});
    ASSERT_EQ(first.status, 0);
    // The same size limit as for the first trace makes the copy rotate at the same records, so
    // file positions cannot make the two texts differ.
    const clitest::Run w = zeltrace({"write", b.path(), kAlias, "--size", std::to_string(kLimit)}, first.out);
    ASSERT_EQ(w.status, 0) << w.err;
    const clitest::Run second = zeltrace({"dump", b.path(), kAlias, "--format", "jsonl"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, first.out);
    // At least 41 lines, one for each of the records 0 to 40; without this, two empty outputs
    // would count as equal.
    EXPECT_GT(std::count(first.out.begin(), first.out.end(), '\n'), 40);
}

// Import stops at the first bad line: what came before it stays in the trace, and neither the bad
// line nor the good one after it is written.
TEST(CliWrite, ABadLineIsReportedAndNothingOfItWritten) {
    const std::string good = zeltrace::record_json(clitest::numbered(0), nullptr).dump();
    const std::string big(TRC_VALUE_LEN, 'x');
    std::string wide = R"({"header":{},"columns":[)";
    // A value of 3999 bytes is one short of the 4000 refused in the table below. Seventeen of them
    // make 67,983 bytes, so this line has to fail for its total and not for a single value.
    for (int i = 0; i < 17; ++i) wide += std::string(i ? "," : "") + R"({"value":")" + std::string(3999, 'v') + "\"}";
    wide += R"(],"transaction":{}})";
    // The lines are built to break one rule apiece, so that a refusal points at that rule: hex
    // "abc" has an odd number of digits, "610062" hides a zero byte in the middle, and length 3
    // stands beside the two bytes of "ab".
    const std::vector<std::pair<const char *, std::string>> bad = {
        {"not JSON", "{nope"},
        {"command out of range", R"({"header":{"command":256},"transaction":{}})"},
        {"float for an integer", R"({"header":{"sequence":1.5},"transaction":{}})"},
        {"schema wider than its field", R"({"header":{"schema":")" + std::string(30, 's') + R"("},"transaction":{}})"},
        {"NUL in a text", R"({"header":{"object":"a\u0000b"},"transaction":{}})"},
        {"unknown key", R"({"header":{},"transaction":{},"extra":1})"},
        {"col_count disagrees", R"({"header":{"col_count":2},"columns":[],"transaction":{}})"},
        {"odd hex", R"({"header":{},"columns":[{"value":{"hex":"abc"}}],"transaction":{}})"},
        {"length disagrees", R"({"header":{},"columns":[{"length":3,"value":"ab"}],"transaction":{}})"},
        {"NUL in a value", R"({"header":{},"columns":[{"value":{"hex":"610062"}}],"transaction":{}})"},
        {"value of 4000 bytes", R"({"header":{},"columns":[{"value":")" + big + R"("}],"transaction":{}})"},
        {"body over one frame", wide},
        {"bad change number", R"({"header":{},"transaction":{"commit_dsn":"1.2"}})"},
        {"no transaction", R"({"header":{}})"},
        {"deep nesting", std::string(200, '[') + std::string(200, ']')},
        {"not an object", "[1,2,3]"},
    };
    for (const auto &[name, line] : bad) {
        SCOPED_TRACE(name);
        zeltest::TempDir tmp;
        // The blank line counts towards the number reported, which makes the bad line number 3.
        // Both good lines hold record 0, so a trace with a single 0 proves that the fourth line
        // was not taken.
        const clitest::Run w = zeltrace({"write", tmp.path(), kAlias}, good + "\n\n" + line + "\n" + good + "\n");
        EXPECT_EQ(w.status, 1);
        EXPECT_NE(w.err.find("line 3"), std::string::npos) << w.err;
        const clitest::Run d = zeltrace({"dump", tmp.path(), kAlias, "--format", "json"});
        EXPECT_EQ(numbers(d), std::vector<int>{0});
    }
}

// The import's line parser on every one-byte change of a good line: a
// record or an error, never a crash.
TEST(CliWrite, TheLineParserTakesAnyLine) {
    // The unchanged line has to parse first; otherwise the changed ones could all fail for a
    // reason that has nothing to do with the change.
    const std::string good = zeltrace::record_json(clitest::numbered(5), nullptr).dump();
    ASSERT_TRUE(zeltrace::parse_record_line(good).record);
    // A change may still leave a good line, for example another digit in a number, so either
    // outcome is allowed, but exactly one of record and error has to be set.
    for (size_t i = 0; i < good.size(); ++i) {
        for (const char c : {'\0', '"', '{', ']', '9', '-', '\xff', '\\'}) {
            std::string line = good;
            line[i] = c;
            const zeltrace::ParsedLine p = zeltrace::parse_record_line(line);
            EXPECT_TRUE(p.record.has_value() != !p.error.empty()) << line;
        }
        // The closing brace of the object is its last byte, so a shorter piece is incomplete JSON
        // and has to give an error. The empty piece, i == 0, is exempt.
        const zeltrace::ParsedLine cut = zeltrace::parse_record_line(std::string_view(good).substr(0, i));
        EXPECT_TRUE(i == 0 || !cut.error.empty());
    }
}

TEST(CliDump, FollowsAWriterProcessAcrossRotations) {
    zeltest::TempDir tmp;
    constexpr int kRecords = 60;
    // Started before the trace exists: it waits for the first whole frame.
    clitest::Process follower({"dump", tmp.path(), kAlias, "--follow", "--format", "jsonl"});

    // The writer is a process of its own, so the follower learns of new records and new files
    // through the directory alone.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int rc = 0;
        // An exception must not leave this block: the child would run on into the test framework
        // as a second copy of the test. It becomes exit code 2, a refused append 1.
        try {
            zel::writer_options o;
            o.size_limit = kLimit;
            // Flushing after each append lets the follower see records while the writer is still
            // running, not just when it closes.
            o.flush_each = true;
            zel::writer w(tmp.path(), kAlias, o);
            const std::vector<zel::record> recs = clitest::numbered_range(0, kRecords - 1);
            w.set_extract(recs[0].commit_dsn, recs[0].timestamp);
            for (const zel::record &r : recs) {
                if (!w.append(r)) rc = 1;
                // The pauses stretch 60 appends over at least 30 ms, so that reading and writing
                // overlap.
                usleep(500);
            }
        } catch (...) {
            rc = 2;
        }
        // _exit skips destructors and exit handlers. A normal return would destroy the child's
        // copy of tmp and remove the directory that the parent is still using.
        _exit(rc);
    }

    std::vector<int> got;
    std::string line;
    // The count is tested before the read: a follower does not end by itself, so asking for a line
    // after the last record would block.
    while (static_cast<int>(got.size()) < kRecords && follower.line(line)) {
        const zeltrace::ParsedLine p = zeltrace::parse_record_line(line);
        ASSERT_TRUE(p.record) << p.error << ": " << line;
        // got.size() is the number of the record due next, so a lost, repeated or misplaced record
        // fails here at once.
        EXPECT_EQ(*p.record, clitest::numbered(static_cast<int>(got.size())));
        got.push_back(p.record->sequence);
    }
    int st = 0;
    waitpid(writer, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, range(0, kRecords - 1));
    // An interrupt is the normal end of this follow, hence status 0.
    follower.signal(SIGINT);
    EXPECT_EQ(follower.wait(), 0);
    EXPECT_GE(access(clitest::trace_path(tmp.path(), kAlias, 3).c_str(), F_OK), 0) << "the writer rotated";
}

TEST(CliDump, FollowReportsAGapAndGoesOnAfterIt) {
    zeltest::TempDir tmp;
    const std::vector<zel::record> recs = clitest::numbered_range(0, 29);
    clitest::write_trace(tmp.path(), kAlias, recs, kLimit);
    // File 4 has to exist so that more than one file is left behind the gap.
    ASSERT_EQ(access(clitest::trace_path(tmp.path(), kAlias, 4).c_str(), F_OK), 0) << "several files";
    // File 2 goes: the records of file 1, the gap said on standard error,
    // then the records from file 3 on.
    const std::vector<uint64_t> second = clitest::frame_offsets(clitest::trace_path(tmp.path(), kAlias, 2));
    ASSERT_EQ(unlink(clitest::trace_path(tmp.path(), kAlias, 2).c_str()), 0);
    // The last argument makes line() return standard error as well, where the gap is reported.
    clitest::Process follower({"dump", tmp.path(), kAlias, "--follow", "--format", "jsonl"}, true);
    std::vector<int> got;
    bool gap_told = false;
    std::string line;
    // The records of the deleted file will not come, so they are added to the count; otherwise the
    // loop would wait for 30 lines and block.
    while (static_cast<int>(got.size() + second.size()) < 30 && follower.line(line)) {
        if (line.find("gap") != std::string::npos) {
            EXPECT_NE(line.find("000002.trc"), std::string::npos) << line;
            // The gap has to be told once, and only after records of file 1 have been printed.
            EXPECT_TRUE(got.size() > 0 && !gap_told);
            gap_told = true;
            continue;
        }
        const zeltrace::ParsedLine p = zeltrace::parse_record_line(line);
        ASSERT_TRUE(p.record) << p.error << ": " << line;
        got.push_back(p.record->sequence);
    }
    follower.signal(SIGINT);
    EXPECT_EQ(follower.wait(), 0);
    EXPECT_TRUE(gap_told);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0) << "starts at the oldest file, not past the gap";
    EXPECT_EQ(got.back(), 29);
    EXPECT_EQ(got.size() + second.size(), 30u);
}

} // namespace
