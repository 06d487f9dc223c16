// A follower learns that its trace directory is gone: deleted or renamed
// (or replaced) while it waits, actloader_wait gives TRC_WAIT_GONE (again
// on every later wait), reader::wait throws zel::directory_gone, and
// dump --follow says so and exits 1.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "cli_util.h"
#include "kit.h"
#include "tracing.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

struct GoneCase {
    const char *name;
    void (*act)(const std::string &dir);
};

const GoneCase kCases[] = {
    {"deleted", [](const std::string &dir) { fs::remove_all(dir); }},
    {"renamed", [](const std::string &dir) { fs::rename(dir, dir + ".moved"); }},
    {"replaced", [](const std::string &dir) {
         fs::rename(dir, dir + ".moved");
         fs::create_directory(dir);
     }},
};

// A directory with a current trace "a" of three records, below a temporary
// directory that cleans up whatever the case leaves.
struct Followed {
    zeltest::TempDir tmp;
    std::string dir = tmp.path() + "/trace";
    Followed() {
        fs::create_directory(dir);
        write_trace(dir, "a", numbered_range(1, 3), 0);
    }
};

TEST(DirectoryGone, EndsEveryWait) {
    for (const GoneCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Followed t;
        actloader_t *l = actloader("a", t.dir.c_str(), 0);
        ASSERT_NE(l, nullptr);
        zel::reader r(t.dir, "a");
        EXPECT_EQ(actloader_wait(l, 0), 1); // the first wait: read again
        EXPECT_TRUE(r.wait(std::chrono::milliseconds(0)));
        EXPECT_EQ(actloader_wait(l, 0), 0);

        Process dump({"dump", "--follow", "--format", "jsonl", t.dir, "a"}, true);
        std::string line;
        for (int records = 0; records < 3 && dump.line(line);) records += line.rfind("{", 0) == 0;

        c.act(t.dir);
        EXPECT_EQ(actloader_wait(l, 10000), TRC_WAIT_GONE);
        EXPECT_EQ(actloader_wait(l, 10000), TRC_WAIT_GONE);
        try {
            r.wait(std::chrono::milliseconds(10000));
            ADD_FAILURE() << "reader::wait returned";
        } catch (const zel::directory_gone &e) {
            EXPECT_EQ(e.code(), ENOENT);
            EXPECT_NE(std::string(e.what()).find(t.dir), std::string::npos) << e.what();
        }
        l->tfree(l);

        std::string rest;
        while (dump.line(line)) rest += line + "\n";
        EXPECT_EQ(dump.wait(), 1);
        EXPECT_NE(rest.find("the trace directory is gone (deleted or renamed)"), std::string::npos) << rest;
        EXPECT_NE(rest.find(t.dir), std::string::npos) << rest;
    }
}

} // namespace
