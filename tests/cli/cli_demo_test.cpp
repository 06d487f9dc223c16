// zeltrace demo: the main job end to end, in a directory of the test's.
#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

TEST(CliDemo, WritesFollowsAndShowsATrace) {
    zeltest::TempDir tmp;
    const std::string dir = tmp.file("trace");
    const clitest::Run r = clitest::zeltrace({"demo", dir, "--records", "500", "--size", "8K"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("500 records received live"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("500 equal to what was written"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The trace is in " + dir), std::string::npos);
    EXPECT_NE(r.out.find("zeltrace check " + dir + " demo"), std::string::npos);

    const nlohmann::json ls = clitest::json_of(clitest::zeltrace({"ls", dir, "demo", "--json"}));
    EXPECT_GT(ls["files"].size(), 3u) << "the size limit makes the writer rotate";
    const clitest::Run check = clitest::zeltrace({"check", dir, "demo"});
    EXPECT_EQ(check.status, 0) << check.out;

    // A second run into the same directory would mix two traces.
    EXPECT_EQ(clitest::zeltrace({"demo", dir}).status, 2);
}

} // namespace
