// zeltrace ls, header and stats: what they show of a trace, read from their
// JSON, and the damage they point out.
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;
using nlohmann::json;

constexpr const char *kAlias = "orders";

// Records 0 to 23 under a 3000-byte limit come out as four files, a number the tests below spell
// out. Changing the range, the limit or the size of what numbered() makes can shift it. The
// members are built before the constructor body, which needs both the directory and the records.
struct Trace {
    zeltest::TempDir tmp;
    std::vector<zel::record> recs = clitest::numbered_range(0, 23);
    explicit Trace(bool close_last = false) { clitest::write_trace(tmp.path(), kAlias, recs, 3000, close_last); }
    std::string file(int seq) const { return clitest::trace_path(tmp.path(), kAlias, seq); }
};

TEST(CliLs, OneLinePerFileWithStateAndGaps) {
    Trace t;
    json j = json_of(zeltrace({"ls", t.tmp.path(), kAlias, "--json"}));
    ASSERT_EQ(j["files"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const json &f = j["files"][i];
        EXPECT_EQ(f["seq"], i + 1);
        EXPECT_EQ(f["size"], clitest::size_of(t.file(i + 1)));
        // Only the newest file is still current; the three before it were closed by rotation,
        // which check_header reports as -5 where the current file gives 0.
        EXPECT_EQ(f["state"], i == 3 ? "current" : "closed");
        EXPECT_EQ(f["check_header"]["verdict"], i == 3 ? 0 : -5);
        // Each file must begin at the commit number where the one before ended, so the files join
        // up without a hole.
        if (i > 0) {
            EXPECT_EQ(f["begin_commit_dsn"], j["files"][i - 1]["end_commit_dsn"]);
        }
    }
    EXPECT_EQ(j["files"][0]["begin_commit_dsn"], t.recs[0].commit_dsn.to_string());
    EXPECT_TRUE(j["files"][3]["end_commit_dsn"].is_null());
    EXPECT_TRUE(j["gaps"].empty());

    // Removing two neighbouring files must give a single gap from 2 to 3, not two gaps, and turn
    // the exit status to 1 in the plain listing.
    unlink(t.file(2).c_str());
    unlink(t.file(3).c_str());
    const clitest::Run gap = zeltrace({"ls", t.tmp.path(), kAlias});
    EXPECT_EQ(gap.status, 1);
    EXPECT_NE(gap.out.find("files 2 to 3 missing"), std::string::npos) << gap.out;
    j = json_of(zeltrace({"ls", t.tmp.path(), kAlias, "--json"}));
    EXPECT_EQ(j["gaps"], json::parse(R"([{"from":2,"to":3}])"));
}

TEST(CliHeader, EveryBlockAndTheVerdict) {
    zeltest::TempDir tmp;
    {
        zel::writer w(tmp.path(), kAlias, {});
        // Zero-initialised so that the bytes no strcpy reaches are zero too.
        tracing_os os{};
        std::strcpy(os.hostname, "capture01");
        std::strcpy(os.architecture, "x86_64");
        tracing_database db{};
        db.type = 144;
        std::strcpy(db.db_name, "shop");
        // The byte 0xff cannot occur in UTF-8, so JSON cannot carry this text as a string. The
        // tool is expected to give all 13 bytes as hex instead, with ff as the eighth.
        std::strcpy(db.banner, "banner \xff text");
        w.set_os(os);
        w.set_db(db);
        w.set_extract(zel::dsn{0, 1, 2}, "2026-12-22 18:00:00");
        w.append(clitest::numbered(0));
        w.flush();
    }
    const std::string f = clitest::trace_path(tmp.path(), kAlias, 1);
    clitest::Run r = zeltrace({"header", f, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json_of(r).at(0);
    EXPECT_EQ(j["checksum_ok"], true);
    EXPECT_EQ(j["current"], true);
    EXPECT_EQ(j["os"]["hostname"], "capture01");
    EXPECT_EQ(j["db"]["type_name"], "Postgresql");
    EXPECT_EQ(j["db"]["db_name"], "shop");
    EXPECT_EQ(j["db"]["banner"], json({{"hex", "62616e6e657220ff2074657874"}}));
    EXPECT_EQ(j["extract"]["alias"], kAlias);
    EXPECT_EQ(j["extract"]["version"], TRC_WRITER_VERSION);
    EXPECT_EQ(j["extract"]["begin_commit_dsn"], "0.1.2");
    // The writer was never given end values, so both must be null rather than an empty or zero
    // value.
    EXPECT_TRUE(j["extract"]["end_commit_dsn"].is_null());
    EXPECT_TRUE(j["extract"]["end_timestamp"].is_null());
    EXPECT_EQ(j["meta"]["filename"], f);
    EXPECT_TRUE(j["reserved_nonzero"].empty());

    r = zeltrace({"header", f});
    // Matches the column padding too, so a change to the layout of the plain output has to be made
    // here as well.
    EXPECT_NE(r.out.find("db.type                   144 (Postgresql)"), std::string::npos) << r.out;

    // One changed padding byte must show up twice: the checksum no longer matches, with verdict
    // -4, and the field is listed among the reserved ones that are not zero.
    clitest::flip_byte(f, offsetof(tracing_file_header, extract.pad8));
    r = zeltrace({"header", f, "--json"});
    EXPECT_EQ(r.status, 1);
    j = json_of(r).at(0);
    EXPECT_EQ(j["checksum_ok"], false);
    EXPECT_EQ(j["check_header"]["verdict"], -4);
    EXPECT_TRUE(j["reserved_nonzero"].contains("extract.pad8"));

    clitest::truncate_to(f, 1000);
    r = zeltrace({"header", f});
    EXPECT_EQ(r.status, 1);
    // With the file cut to 1000 bytes, the message on stderr has to name the file concerned.
    EXPECT_NE(r.err.find(f), std::string::npos);
}

TEST(CliStats, CountsWhatTheTraceHolds) {
    Trace t;
    clitest::Run r = zeltrace({"stats", t.tmp.path(), kAlias, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json_of(r);
    EXPECT_EQ(j["file_count"], 4);
    EXPECT_EQ(j["records"], t.recs.size());
    uint64_t bytes = 0;
    for (int s = 1; s <= 4; ++s) bytes += clitest::size_of(t.file(s));
    EXPECT_EQ(j["bytes"], bytes);
    // Every file starts with one header, so the frames account for the total less four headers.
    EXPECT_EQ(j["frame_bytes"], bytes - 4 * TRC_HEADER_SIZE);
    EXPECT_EQ(j["commit_dsn"]["min"], t.recs.front().commit_dsn.to_string());
    EXPECT_EQ(j["commit_dsn"]["max"], t.recs.back().commit_dsn.to_string());
    // Expected counts are taken from the records themselves. Over 24 records the command cycles
    // through three values, 8 times each, and schema and object combine to four names, 6 times
    // each: n = 5 counts for SALES.TABLE_1.
    std::map<std::string, int> objects, commands;
    for (const zel::record &rec : t.recs) {
        ++objects[rec.schema + "." + rec.object];
        ++commands[std::to_string(rec.command)];
    }
    for (const auto &[k, v] : objects) EXPECT_EQ(j["objects"][k], v) << k;
    for (const auto &[k, v] : commands) EXPECT_EQ(j["commands"][k], v) << k;
    // numbered() gives n % 4 columns, so 3 is the most a record can have.
    EXPECT_EQ(j["largest"]["col_count"], 3);

    // The offsets are worked out before the cut, while the file is still well formed. Keeping 20
    // bytes of the last frame leaves it incomplete, so stats must count the 23 records before it
    // and exit with 3.
    clitest::truncate_to(t.file(4), clitest::frame_offsets(t.file(4)).back() + 20);
    r = zeltrace({"stats", t.tmp.path(), kAlias, "--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(json_of(r)["records"], t.recs.size() - 1);
}

} // namespace
