// tracing_next_seq: the next file of a trace after a sequence number, as the
// directory lists it.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "kit.h"
#include "tracing.h"

namespace {

// Leaves one byte in the file, replacing what was there; the tests depend on the names in the
// directory, not on contents.
void touch(const std::string &path) { std::ofstream(path).put('x'); }

TEST(NextSeq, LowestNumberAboveAfter) {
    zeltest::TempDir dir;
    for (const char *f : {"t_000001.trc", "t_000002.trc", "t_000005.trc"}) touch(dir.file(f));
    // Names that are not files of trace t: another alias, a longer alias, a
    // copy, a name without digits, sequence number 0.
    for (const char *f : {"u_000003.trc", "t_x_000003.trc", "t_000003.trc.bak", "t_.trc",
                          "t_000000.trc", "notes.txt"})
        touch(dir.file(f));
    // The numbers 3 and 4 are missing, so after 2, 3 or 4 the answer is 5. From 5 on nothing
    // follows and the answer is 0. An `after` of -1 acts like 0.
    const struct {
        int after;
        int expected;
    } cases[] = {
        {-1, 1}, {0, 1}, {1, 2}, {2, 5}, {3, 5}, {4, 5}, {5, 0}, {999999, 0},
    };
    for (const auto &c : cases) {
        // errno must stay 0 even when the answer is 0, which keeps "no next file" apart from a
        // failure.
        errno = 0;
        EXPECT_EQ(tracing_next_seq(dir.path().c_str(), "t", c.after), c.expected) << "after " << c.after;
        EXPECT_EQ(errno, 0) << "after " << c.after;
    }
    // The names that were strays for "t" are proper files of their own aliases.
    EXPECT_EQ(tracing_next_seq(dir.path().c_str(), "u", 0), 3);
    EXPECT_EQ(tracing_next_seq(dir.path().c_str(), "t_x", 2), 3);
    EXPECT_EQ(tracing_next_seq(dir.path().c_str(), "v", 0), 0);
}

TEST(NextSeq, OnlyStrayNames) {
    zeltest::TempDir dir;
    EXPECT_EQ(tracing_next_seq(dir.path().c_str(), "t", 0), 0);
    touch(dir.file("t_000004.trc.tmp"));
    touch(dir.file("T_000004.TRC"));
    EXPECT_EQ(tracing_next_seq(dir.path().c_str(), "t", 0), 0);
}

// Failures return -1 with errno set: the system's own code for a bad directory, EINVAL for a null
// argument.
TEST(NextSeq, DirectoryThatCannotBeRead) {
    zeltest::TempDir dir;
    errno = 0;
    EXPECT_EQ(tracing_next_seq(dir.file("missing").c_str(), "t", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    touch(dir.file("plain"));
    errno = 0;
    EXPECT_EQ(tracing_next_seq(dir.file("plain").c_str(), "t", 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(tracing_next_seq(nullptr, "t", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(tracing_next_seq(dir.path().c_str(), nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
