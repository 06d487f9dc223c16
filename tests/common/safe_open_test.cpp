// Names that would be cut are refused, trace files are opened without
// following links or blocking on FIFOs, a rotation never writes through
// something planted in its way, and no file past TRC_SEQ_LAST is made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kit.h"
#include "writer_kit.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

// A directory whose path is exactly `length` characters long.
std::string dir_of_length(const TempDir &base, size_t length) {
    std::string p = base.path();
    // Grows the path one directory at a time, since create_directory makes a single level and
    // needs the parent in place. Parts stop at 200 characters to stay under the usual 255-byte
    // limit on one name. From a base of 20 to a length of 500 the sizes run 20, 221, 422, 500. A
    // base already that long comes back unchanged.
    while (p.size() < length) {
        const size_t room = length - p.size() - 1; // the '/'
        const size_t part = std::min<size_t>(room, 200);
        if (room == 0) { p += "x"; break; } // cannot happen with a short base
        p += "/" + std::string(part, 'd');
        fs::create_directory(p);
    }
    return p;
}

// Tries the limit from both sides. For TRC_PATH_MAX = 1024, `fits` would have 1010 characters:
// with the 13 of "/a_000001.trc" and the NUL that is exactly 1024. `too_long` has one more and
// must be refused.
TEST(Names, WhatWouldBeCutIsRefusedByBothConstructors) {
    TempDir base;
    // dir "/" alias "_" 6 digits ".trc" and the NUL must fit in TRC_PATH_MAX.
    const std::string fits = dir_of_length(base, TRC_PATH_MAX - 1 - 1 - 1 - 1 - 6 - 4);
    const std::string too_long = dir_of_length(base, TRC_PATH_MAX - 1 - 1 - 1 - 6 - 4);
    struct Case {
        std::string alias, dir;
    } cases[] = {
        {std::string(32, 'k'), base.path()},
        {std::string(200, 'k'), base.path()},
        {".", base.path()},
        {"..", base.path()},
        {"a", too_long},
    };
    // The two constructors report the same bad name differently: the writer sets ETRC_ACCESS, the
    // loader ETRC_NOFILE. trcerrno is cleared before each call so that a code left by the previous
    // one cannot pass for a new one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alias.substr(0, 40) + " in a directory of " + std::to_string(c.dir.size()));
        trcerrno = 0;
        EXPECT_EQ(actracer(c.alias.c_str(), c.dir.c_str(), 0, 0, 0), nullptr);
        EXPECT_EQ(trcerrno, ETRC_ACCESS);
        trcerrno = 0;
        EXPECT_EQ(actloader(c.alias.c_str(), c.dir.c_str(), 0), nullptr);
        EXPECT_EQ(trcerrno, ETRC_NOFILE);
    }
    EXPECT_TRUE(fs::is_empty(too_long)) << "nothing is created";
    // The longest directory that leaves room for the names works end to end.
    Writer w(fits, "a");
    ASSERT_TRUE(w);
    w.start();
    Record r = sample_record(1);
    ASSERT_TRUE(w.append(r));
    // Flushed while the writer is still open, because the loader below needs a complete frame on
    // disk to open the trace.
    ASSERT_TRUE(w->tflush(w.w));
    EXPECT_EQ(std::string(w->filepath), fits + "/a_000001.trc");
    actloader_t *rd = actloader("a", fits.c_str(), 0);
    ASSERT_NE(rd, nullptr);
    rd->tfree(rd);
}

// A trace of one file with one record, written by the library.
void one_record_trace(const std::string &dir, int64_t rotateoffset = 0) {
    // gtest's fatal assertions need a function returning void, and they leave this helper alone:
    // after a failure here the calling test carries on.
    Writer w(dir, "a", rotateoffset);
    ASSERT_TRUE(w);
    w.start();
    Record r = sample_record(1);
    ASSERT_TRUE(w.append(r));
}

// Something planted at the name of the next file of the trace.
struct Planted {
    const char *name;
    // Puts the obstacle at `at`, the path the next rotation will want. `outside` is the file a
    // followed link would damage; the FIFO case has no use for it.
    std::function<void(const std::string &at, const std::string &outside)> plant;
};

// A failed rotation must cost nothing: all four records are accepted, they land in file 1, and the
// sequence number stays at 1. The numbers returned by the child tell which step went wrong.
TEST(SafeOpening, ARotationIntoSomethingPlantedKeepsWritingToTheCurrentFile) {
    const Planted cases[] = {
        {"symlink to a file outside",
         [](const std::string &at, const std::string &outside) { ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0); }},
        {"dangling symlink",
         [](const std::string &at, const std::string &outside) {
             ASSERT_EQ(symlink((outside + ".nothing").c_str(), at.c_str()), 0);
         }},
        {"fifo", [](const std::string &at, const std::string &) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        const std::string outside = elsewhere.file("precious");
        // Known contents and a narrow mode make truncation, overwriting and a chmod through the
        // link all visible afterwards.
        const Bytes precious = repeat(0x5A, 5000);
        write_file(outside, precious);
        ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
        // The alarm's default action kills the process, so the writer runs in a child: a hang then
        // ends as a failed exit code and not as the death of the test program.
        const int code = run_in_child([&] {
            alarm(10); // a blocking open would hang here
            Writer w(dir.path(), "a", 1); // every append rotates
            if (!w) return 1;
            w.start();
            // Planted after the writer has opened file 1 and before the first append, so it is the
            // rotation that meets it. An obstacle present at construction is the next test's
            // subject.
            c.plant(trace_path(dir.path(), "a", 2), outside);
            for (uint32_t i = 1; i <= 4; ++i) {
                Record r = sample_record(i);
                if (!w.append(r)) return 3;
            }
            if (w->ts.seqno != 1) return 4;
            return w->tflush(w.w) ? 0 : 5;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_bytes(outside), precious) << "never written through the link";
        EXPECT_EQ(file_mode(outside) & 07777, 0600u) << "its mode is left alone";
        const TraceFile f = parse_trace(trace_path(dir.path(), "a", 1));
        EXPECT_EQ(f.frames.size(), 4u);
        // The header still reads as current, so the attempts to rotate did not leave file 1 marked
        // as closed while records were still going into it.
        EXPECT_TRUE(is_current(f.header));
    }
}

TEST(SafeOpening, NothingBlocksOnAFifoOrFollowsALinkNamedLikeATraceFile) {
    TempDir dir, elsewhere;
    // The link leads to a complete trace, so a refusal must come from the link itself and not from
    // bad contents behind it.
    one_record_trace(elsewhere.path());
    const std::string real = trace_path(elsewhere.path(), "a", 1);
    ASSERT_EQ(mkfifo(trace_path(dir.path(), "f", 1).c_str(), 0644), 0);
    ASSERT_EQ(symlink(real.c_str(), trace_path(dir.path(), "l", 1).c_str()), 0);
    const Bytes before = read_bytes(real);
    const int code = run_in_child([&] {
        alarm(10);
        for (const char *alias : {"f", "l"}) {
            const std::string path = trace_path(dir.path(), alias, 1);
            if (check_tracing(path.c_str()) != -1 || check_header(path.c_str()) != -1) return 1;
            trcerrno = 0;
            if (actloader(alias, dir.path().c_str(), 0) != nullptr || trcerrno != ETRC_NOFILE) return 2;
            trcerrno = 0;
            if (actracer(alias, dir.path().c_str(), 0, 0, 0) != nullptr || trcerrno != ETRC_BLOCKADDR) return 3;
            errno = 0;
            if (trace_file_open(path.c_str(), O_RDONLY) != -1) return 4;
            // The two refusals can be told apart: EINVAL for something that is not a regular file,
            // ELOOP as open gives for a link under O_NOFOLLOW.
            if (errno != (alias[0] == 'f' ? EINVAL : ELOOP)) return 5;
            // With O_CREAT a name already taken is an error, whatever holds it. errno needs no
            // reset here, as the check above left it at EINVAL or ELOOP.
            if (trace_file_open(path.c_str(), O_RDWR | O_CREAT) != -1 || errno != EEXIST) return 6;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_bytes(real), before);
    const int fd = trace_file_open(real.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "a regular file opens";
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // One byte more than the file holds, so the count returned by read also shows that the file
    // ends where it should.
    std::string got(before.size() + 1, '\0');
    EXPECT_EQ(read(fd, got.data(), got.size()), static_cast<ssize_t>(before.size())) << "read whole, never EAGAIN";
    close(fd);
}

TEST(SequenceLimit, NoFileIsMadePastTheLastNumber) {
    TempDir dir;
    one_record_trace(dir.path());
    // The same file as if 999998 rotations had come before it.
    ASSERT_EQ(rename(trace_path(dir.path(), "a", 1).c_str(), trace_path(dir.path(), "a", TRC_SEQ_LAST).c_str()), 0);
    // The limit lies a little above the 2048-byte header, so the second record calls for a
    // rotation, and there is no number left to rotate to. Unlike the planted obstacles above, this
    // makes the append fail.
    Writer w(dir.path(), "a", 2200);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->ts.seqno, TRC_SEQ_LAST);
    // The file already has a header, so the writer takes it up from there instead of calling
    // start() as for a new trace.
    ASSERT_TRUE(w->load_header(w.w, nullptr));
    Record big = sample_record(2);
    EXPECT_FALSE(w.append(big)) << "a rotation past the last number is refused";
    EXPECT_EQ(w->ts.seqno, TRC_SEQ_LAST);
    w.close();
    // Six digits is a minimum width, so the next number would give a name with seven.
    EXPECT_FALSE(file_exists(dir.path() + "/a_1000000.trc"));
    const TraceFile f = parse_trace(trace_path(dir.path(), "a", TRC_SEQ_LAST));
    EXPECT_EQ(f.frames.size(), 1u) << "the refused record is not written";
    EXPECT_TRUE(is_current(f.header));
    EXPECT_EQ(get_last_tracing_seq(dir.path().c_str(), "a"), TRC_SEQ_LAST);
}

} // namespace
