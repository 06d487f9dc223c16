// zeltrace opens trace files as the library does: a FIFO or a symbolic link
// named like a trace file makes no command block or follow it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

// Exit status of zeltrace with `args`, or 124 when it ran for 10 s.
int bounded(const std::vector<std::string> &args) {
    std::string cmd = "timeout 10 " ZELTRACE_PATH;
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1 </dev/null";
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CliOpen, NoCommandBlocksOnAFifoOrFollowsALink) {
    zeltest::TempDir tmp, elsewhere;
    clitest::write_trace(tmp.path(), "a", clitest::numbered_range(0, 5), 1 << 20);
    clitest::write_trace(elsewhere.path(), "a", clitest::numbered_range(0, 5), 1 << 20);
    const std::string fifo = clitest::trace_path(tmp.path(), "a", 2);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = clitest::trace_path(tmp.path(), "l", 1);
    ASSERT_EQ(symlink(clitest::trace_path(elsewhere.path(), "a", 1).c_str(), link.c_str()), 0);
    const std::string target = clitest::read_file(clitest::trace_path(elsewhere.path(), "a", 1));
    const std::vector<std::vector<std::string>> cases = {
        {"ls", tmp.path(), "a"},     {"check", tmp.path(), "a"},         {"stats", tmp.path(), "a"},
        {"header", fifo},            {"check", fifo},                    {"header", link},
        {"check", tmp.path(), "l"},  {"dump", tmp.path(), "a"},          {"repair", tmp.path(), "a", "--apply"},
        {"write", tmp.path(), "a"},  {"repair", tmp.path(), "l", "--apply"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const int st = bounded(args);
        EXPECT_NE(st, 124) << "blocked";
        EXPECT_GE(st, 0);
    }
    EXPECT_EQ(clitest::read_file(clitest::trace_path(elsewhere.path(), "a", 1)), target) << "the link's target is left alone";
}

} // namespace
