// zeltrace consumers and zeltrace purge: lag, dry runs, removal and the
// consumers that hold files.
#include <gtest/gtest.h>

#include "cli_util.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;

// Writes a trace of at least six files, leaves one consumer inside file 3 and another beyond the
// last file, then runs the tool on that directory. The steps share the directory and depend on
// their order: the positions are saved first, the dry run must leave file 1 in place, and only the
// run with --apply removes files.
TEST(CliRetention, ConsumersAndPurge) {
    zeltest::TempDir d;
    clitest::write_trace(d.path(), "t", clitest::numbered_range(1, 200), 3000);
    const int n = get_last_tracing_seq(d.path().c_str(), "t");
    ASSERT_GE(n, 6);
    {
        zel::reader r(d.path(), "t");
        r.seek_sequence(3);
        r.next();
        r.commit("slow");
    }
    zel::consumers::save(d.path(), "t", "gone", zel::position::file_start(n + 5));
    clitest::Run c = zeltrace({"consumers", d.path(), "t", "--json"});
    EXPECT_EQ(c.status, 1) << c.err; // "gone" stands in no file
    nlohmann::json j = json_of(c);
    ASSERT_EQ(j["consumers"].size(), 2u);
    EXPECT_EQ(j["consumers"][0]["name"], "gone");
    EXPECT_EQ(j["consumers"][0]["state"], "file gone");
    EXPECT_EQ(j["consumers"][1]["state"], "ok");
    // The position of slow is in file 3, so files 4 to n still lie ahead of it: 3 files when n is
    // 6.
    EXPECT_EQ(j["consumers"][1]["behind"]["files"], n - 3);
    EXPECT_GT(j["consumers"][1]["behind"]["bytes"].get<uint64_t>(), 0u);

    // Keeping one file would let n - 1 go, but slow stands in file 3, so only files 1 and 2 may.
    clitest::Run dry = zeltrace({"purge", d.path(), "t", "--keep-files", "1", "--ignore-consumer", "gone"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("consumer slow stands in it"), std::string::npos) << dry.out;
    EXPECT_TRUE(zeltest::file_exists(zeltest::trace_path(d.path(), "t", 1)));
    clitest::Run done = zeltrace({"purge", d.path(), "t", "--keep-files", "1", "--ignore-consumer", "gone", "--apply",
                                  "--json"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(json_of(done)["files_going"], 2);
    EXPECT_FALSE(zeltest::file_exists(zeltest::trace_path(d.path(), "t", 2)));
    EXPECT_TRUE(zeltest::file_exists(zeltest::trace_path(d.path(), "t", 3)));
    // The other commands take the consumers directory for no trace file.
    EXPECT_EQ(zeltrace({"ls", d.path(), "t"}).status, 0);
    // An age that cannot be parsed is refused with status 2.
    EXPECT_EQ(zeltrace({"purge", d.path(), "t", "--older-than", "soon"}).status, 2);
}

} // namespace
