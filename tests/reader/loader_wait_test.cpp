// The reader's additions for consumers: standing at the start of the trace,
// and waiting for new data (actloader_wait and its
// descriptor) instead of polling.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "reader_kit.h"

namespace loadertest {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Files 3, 4 (closed) and 5 (current) of a trace whose oldest files are gone,
// two records each, numbered 1..6.
struct ThreeFiles : ::testing::Test {
    Trace t;
    void SetUp() override {
        uint32_t n = 1;
        for (int seq = 3; seq <= 5; ++seq) {
            t.start(seq, dsn(n * 10));
            t.append(seq, Record::numbered(n++));
            t.append(seq, Record::numbered(n++));
            if (seq < 5) t.close(seq, dsn(n * 10));
        }
    }
    actloader_t *open() { return actloader(t.alias().c_str(), t.dir().c_str(), 0); }
};

TEST_F(ThreeFiles, SeekBeginStandsAtTheOldestFileAndReadsEverything) {
    Reader rd(open());
    ASSERT_NE(rd.get(), nullptr);
    EXPECT_EQ(rd->ts.seqno, 5);
    EXPECT_EQ(actloader_seek_begin(rd.get()), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(rd->ts.seqno, 3);
    const auto got = rd.drain();
    ASSERT_EQ(got.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) expect_same(Record::numbered(i + 1), got[i]);
    // Again, from the open oldest file's end.
    EXPECT_EQ(actloader_seek_begin(rd.get()), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(rd.drain().size(), 6u);
}

TEST(LoaderStart, SeekBeginWithoutAnyFileLeftChangesNothing) {
    Trace t;
    t.start(1, dsn(10));
    t.append(1, Record::numbered(1));
    Reader rd(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(rd.get(), nullptr);
    const long here = rd->seek_position(rd.get(), -1);
    ASSERT_EQ(unlink(t.path(1).c_str()), 0);
    EXPECT_EQ(actloader_seek_begin(rd.get()), -1);
    EXPECT_EQ(rd->ts.seqno, 1);
    EXPECT_EQ(rd->seek_position(rd.get(), -1), here);
}

TEST(LoaderStart, NullLoaderIsAFailure) {
    EXPECT_EQ(actloader_seek_begin(nullptr), -1);
    EXPECT_EQ(actloader_wait(nullptr, 0), -1);
    EXPECT_EQ(actloader_wait_fd(nullptr), -1);
}

// A reader at the end of a current file, its first wait (which only sets up
// the watch and says "read again") done.
struct Waiting : ::testing::Test {
    Trace t;
    std::unique_ptr<Reader> rd;
    void SetUp() override {
        t.start(1, dsn(10));
        t.append(1, Record::numbered(1));
        rd = std::make_unique<Reader>(actloader(t.alias().c_str(), t.dir().c_str(), TRC_OPT_THREADSAFE));
        ASSERT_NE(rd->get(), nullptr);
        EXPECT_EQ(actloader_wait(rd->get(), 0), 1);
        EXPECT_EQ(rd->next(), 0);
    }
    // Runs `act` in a child process after `delay_ms`.
    pid_t later(int delay_ms, const std::function<void()> &act) {
        const pid_t pid = fork();
        if (pid == 0) {
            usleep(static_cast<useconds_t>(delay_ms) * 1000);
            act();
            _exit(0);
        }
        return pid;
    }
    static void reap(pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
    }
};

TEST_F(Waiting, TimesOutWhenNothingArrives) {
    const auto start = Clock::now();
    EXPECT_EQ(actloader_wait(rd->get(), 80), 0);
    EXPECT_GE(ms_since(start), 75);
    EXPECT_EQ(actloader_wait(rd->get(), 0), 0);
}

TEST_F(Waiting, WakesForAnAppendFromAnotherProcess) {
    const pid_t pid = later(50, [&] { t.append(1, Record::numbered(2)); });
    const auto start = Clock::now();
    EXPECT_EQ(actloader_wait(rd->get(), 10000), 1);
    EXPECT_LT(ms_since(start), 5000);
    reap(pid);
    Record r;
    ASSERT_GT(rd->next(&r), 0);
    expect_same(Record::numbered(2), r);
}

TEST_F(Waiting, WakesForARotationAndFollowsIntoTheNextFile) {
    const pid_t pid = later(50, [&] {
        t.close(1, dsn(20));
        t.start(2, dsn(20));
        t.append(2, Record::numbered(2));
    });
    std::vector<Record> got;
    const auto start = Clock::now();
    while (got.empty() && ms_since(start) < 5000) {
        ASSERT_GE(actloader_wait(rd->get(), 5000), 0);
        got = rd->drain();
    }
    reap(pid);
    ASSERT_EQ(got.size(), 1u);
    expect_same(Record::numbered(2), got[0]);
    EXPECT_EQ((*rd)->ts.seqno, 2);
}

TEST_F(Waiting, OtherTracesAndOlderFilesDoNotWake) {
    const pid_t pid = later(20, [&] {
        // Another alias in the same directory, and a stray file name.
        const Bytes junk(100, 'x');
        std::ofstream(t.dir() + "/b_000001.trc", std::ios::app) << junk;
        std::ofstream(t.dir() + "/notes.txt") << junk;
    });
    EXPECT_EQ(actloader_wait(rd->get(), 300), 0);
    reap(pid);
}

TEST_F(Waiting, DescriptorBecomesReadableForAnAppend) {
    const int fd = actloader_wait_fd(rd->get());
    ASSERT_GE(fd, 0) << "inotify unavailable";
    EXPECT_EQ(actloader_wait_fd(rd->get()), fd);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    const pid_t pid = later(30, [&] { t.append(1, Record::numbered(2)); });
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    reap(pid);
    EXPECT_EQ(actloader_wait(rd->get(), 0), 1); // consumes the events
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_GT(rd->next(), 0);
}

// Without a watch on the directory (here: it was renamed away when the
// first wait set up, so inotify cannot watch it) the wait looks at the
// files instead.
TEST(WaitingByPolling, SeesTheFileComeBackAndGrow) {
    Trace t;
    t.start(1, dsn(10));
    t.append(1, Record::numbered(1));
    Reader rd(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(rd.get(), nullptr);
    const std::string away = t.dir() + ".away";
    ASSERT_EQ(rename(t.dir().c_str(), away.c_str()), 0);
    EXPECT_EQ(actloader_wait(rd.get(), 0), 1);
    EXPECT_EQ(actloader_wait_fd(rd.get()), -1);
    ASSERT_EQ(rename(away.c_str(), t.dir().c_str()), 0);
    EXPECT_EQ(actloader_wait(rd.get(), 5000), 1);
    EXPECT_EQ(actloader_wait(rd.get(), 50), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        usleep(30 * 1000);
        t.append(1, Record::numbered(2));
        _exit(0);
    }
    const auto start = Clock::now();
    EXPECT_EQ(actloader_wait(rd.get(), 10000), 1);
    EXPECT_LT(ms_since(start), 5000);
    int st = 0;
    waitpid(pid, &st, 0);
    Record r;
    ASSERT_GT(rd.next(&r), 0);
    expect_same(Record::numbered(2), r);
}

} // namespace
} // namespace loadertest
