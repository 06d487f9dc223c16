// tracing_purge: the rules, what holds a file (consumers, the newest and the
// current file, a gap), dry runs, stale and ignored consumers, readers on
// removed files, and two purges at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "consumers_kit.h"
#include "kit.h"
#include "tracing.h"

using consumertest::write_records;

namespace {

// A trace of 120 records over about a dozen files, the newest current.
int make_trace(const std::string &dir) {
    write_records(dir, "t", 1, 120, 2600);
    // Files are numbered from 1, so the newest number is also the number of files.
    return get_last_tracing_seq(dir.c_str(), "t");
}

// Probes numbers 1 to 100 in rising order, so front() is the oldest file left and back() the
// newest. Callers need at least one file to be there before they use either.
std::vector<int> present(const std::string &dir) {
    std::vector<int> out;
    for (int s = 1; s <= 100; ++s)
        if (zeltest::file_exists(zeltest::trace_path(dir, "t", s))) out.push_back(s);
    return out;
}

TEST(Purge, RulesNameAPrefixOfClosedFiles) {
    zeltest::TempDir probe;
    const int n = make_trace(probe.path());
    // Enough files that the rules below give different answers: with n = 8, keeping 3 files leaves
    // 6 to 8, while the rule before file 4 leaves 4 to 8.
    ASSERT_GE(n, 8);
    uint64_t total = 0;
    for (int s = 1; s <= n; ++s) total += static_cast<uint64_t>(zeltest::file_size(zeltest::trace_path(probe.path(), "t", s)));
    // The average file size, measured on a probe trace, so that the byte rule follows the real
    // sizes instead of a fixed number.
    const uint64_t per = total / static_cast<uint64_t>(n);
    struct Case {
        const char *what;
        zel::purge_policy p;
        // -1 means the number is not known beforehand, because file sizes differ; the sizes of
        // what is left are checked instead.
        int first_left; // the oldest file that stays
    };
    std::vector<Case> cases;
    // Each rule starts from a fresh default policy, so no setting leaks from one case into the
    // next.
    auto add = [&](const char *what, auto set, int first_left) {
        zel::purge_policy p;
        set(p);
        cases.push_back({what, p, first_left});
    };
    add("no rule", [](zel::purge_policy &) {}, 1);
    add("keep 3 files", [](zel::purge_policy &p) { p.keep_files = 3; }, n - 2);
    add("keep more files than there are", [](zel::purge_policy &p) { p.keep_files = 1000; }, 1);
    add("before file 4", [](zel::purge_policy &p) { p.before_seq = 4; }, 4);
    // The rule covers all files, yet the newest one stays.
    add("before a file past the newest", [](zel::purge_policy &p) { p.before_seq = 1000; }, n);
    add("keep bytes of about two files",
        [&](zel::purge_policy &p) { p.keep_bytes = 2 * per + per / 2; }, -1);
    // Record n ends at 2024-01-01 + n minutes; file ends are record times.
    add("older than: everything ends before 2030",
        [](zel::purge_policy &p) {
            p.older_than = std::chrono::seconds(1);
            p.now = 1893456000; // 2030-01-01
        },
        n);
    add("older than: nothing ends before 2023",
        [](zel::purge_policy &p) {
            p.older_than = std::chrono::seconds(1);
            p.now = 1672531200; // 2023-01-01
        },
        1);
    for (const Case &c : cases) {
        // A new trace for each case, because the applied purge deletes files.
        zeltest::TempDir d;
        make_trace(d.path());
        // apply is left at its default here, which makes this call the dry run; its plan is then
        // compared with what the real purge does.
        zel::purge_policy dry = c.p;
        const zel::purge_result plan = zel::purge(d.path(), "t", dry);
        EXPECT_EQ(present(d.path()).front(), 1) << c.what << ": a dry run removes nothing";
        // The plan lists the files that stay as well as those that go, so files[s - 1] is file s
        // as long as none is missing.
        ASSERT_EQ(plan.files.size(), static_cast<size_t>(n)) << c.what;
        EXPECT_EQ(plan.files.back().reason, "the newest file") << c.what;
        zel::purge_policy real = c.p;
        real.apply = true;
        const zel::purge_result done = zel::purge(d.path(), "t", real);
        EXPECT_EQ(done.count, plan.count) << c.what;
        const std::vector<int> left = present(d.path());
        ASSERT_FALSE(left.empty()) << c.what;
        EXPECT_EQ(left.back(), n) << c.what;
        // As many files as there are numbers from the oldest left to n means that none is missing
        // between them.
        EXPECT_EQ(left.size(), static_cast<size_t>(n - left.front() + 1)) << c.what << ": no inner gap";
        EXPECT_EQ(static_cast<long>(left.front() - 1), done.count) << c.what;
        // The byte rule is checked from both sides: what is left fits the limit, and with the last
        // removed file added back it would not.
        if (c.first_left > 0) {
            EXPECT_EQ(left.front(), c.first_left) << c.what;
        } else {
            uint64_t kept = 0;
            for (int s : left) kept += static_cast<uint64_t>(zeltest::file_size(zeltest::trace_path(d.path(), "t", s)));
            EXPECT_LE(kept, c.p.keep_bytes) << c.what;
            // Something must have been removed, or the index below would wrap around.
            ASSERT_GE(left.front(), 2) << c.what;
            // The last removed file is left.front() - 1, at index left.front() - 2: if file 6 is
            // the oldest left, files[4] is file 5. Its size comes from the plan because the file
            // itself is gone.
            EXPECT_GT(kept + plan.files[static_cast<size_t>(left.front() - 2)].size, c.p.keep_bytes)
                << c.what << ": no more than needed goes";
        }
    }
}

TEST(Purge, ConsumersHoldTheirFileAndEverythingAfter) {
    zeltest::TempDir d;
    const int n = make_trace(d.path());
    // Both stand at the start of a file they still need, so the slower one, in file 5, sets the
    // limit although keep_files = 1 would let everything but the newest go.
    zel::position slow = zel::position::file_start(5), fast = zel::position::file_start(n - 1);
    zel::consumers::save(d.path(), "t", "fast", fast);
    zel::consumers::save(d.path(), "t", "slow", slow);
    zel::purge_policy p;
    p.keep_files = 1;
    p.apply = true;
    zel::purge_result r = zel::purge(d.path(), "t", p);
    EXPECT_EQ(present(d.path()).front(), 5);
    EXPECT_EQ(r.files[4].reason, "consumer slow stands in it");
    // An ignored consumer holds nothing; a stale one is dropped.
    p.ignore = {"slow"};
    // With slow left out, the next consumer in line, fast, holds file n - 1.
    r = zel::purge(d.path(), "t", p);
    EXPECT_EQ(present(d.path()).front(), n - 1);
    EXPECT_TRUE(zel::consumers::load(d.path(), "t", "slow")) << "ignoring drops nothing";
    p.ignore.clear();
    // File 5 is gone by now, so slow is saved anew in a file that still exists.
    zel::consumers::save(d.path(), "t", "slow", zel::position::file_start(n - 1));
    p.drop_stale = std::chrono::seconds(60);
    // Moving now forward makes both saved positions about 3600 seconds old against a limit of 60,
    // without any waiting.
    p.now = static_cast<int64_t>(time(nullptr)) + 3600; // an hour from now: both are stale
    r = zel::purge(d.path(), "t", p);
    // Dropping happens before the files are judged: the same call that drops both consumers also
    // removes the file they held.
    EXPECT_EQ(present(d.path()), std::vector<int>{n});
    EXPECT_TRUE(zel::consumers::list(d.path(), "t").empty());
    // The result still reports the consumers it has dropped, though the list on disk is empty.
    ASSERT_EQ(r.consumers.size(), 2u);
    EXPECT_TRUE(r.consumers[0].dropped);
}

TEST(Purge, AnUnreadableConsumerAndAGapStopTheWalk) {
    zeltest::TempDir d;
    const int n = make_trace(d.path());
    // Saved properly first, so that the consumer's file and its directory exist before the
    // contents are overwritten.
    zel::consumers::save(d.path(), "t", "broken", zel::position::file_start(1));
    zeltest::write_file(d.path() + "/t.consumers/broken", "not a consumer file");
    zel::purge_policy p;
    p.keep_files = 1;
    p.apply = true;
    // Where this consumer stands cannot be told, so it holds every file, beginning with the
    // oldest.
    EXPECT_EQ(zel::purge(d.path(), "t", p).count, 0);
    ASSERT_TRUE(zel::consumers::drop(d.path(), "t", "broken"));
    ASSERT_EQ(unlink(zeltest::trace_path(d.path(), "t", 4).c_str()), 0);
    const zel::purge_result r = zel::purge(d.path(), "t", p);
    EXPECT_EQ(r.count, 3);
    // File 4 has no entry of its own, so files[3] is file 5, the first one after the gap. Files 1
    // to 3 go, and the walk ends there.
    EXPECT_EQ(r.files[3].reason, "after a gap: file 4 missing");
    EXPECT_EQ(present(d.path()).front(), 5);
    EXPECT_EQ(present(d.path()).back(), n);
}

TEST(Purge, TheCurrentFileStaysEvenWhenNotNewest) {
    zeltest::TempDir d;
    const int n = make_trace(d.path());
    // A later file appears (a writer mid-rotation) while n is still current.
    zeltest::write_file(zeltest::trace_path(d.path(), "t", n + 1), "");
    zel::purge_policy p;
    // The rule reaches up to and including file n, so only its being current keeps it.
    p.before_seq = n + 1;
    p.apply = true;
    const zel::purge_result r = zel::purge(d.path(), "t", p);
    EXPECT_EQ(r.files[static_cast<size_t>(n - 1)].reason, "the current file");
    EXPECT_EQ(present(d.path()).front(), n);
}

TEST(Purge, ReadersGoOnOverRemovedFiles) {
    zeltest::TempDir d;
    const int n = make_trace(d.path());
    zel::reader old(d.path(), "t");
    old.seek_begin();
    // Reading one record makes the reader open file 1. On POSIX an open file can be read after its
    // name is removed, which the loop below depends on.
    ASSERT_EQ(old.next()->sequence, 1); // file 1 open
    zel::purge_policy p;
    p.before_seq = 4;
    p.apply = true;
    ASSERT_EQ(zel::purge(d.path(), "t", p).count, 3);
    // The open file stays readable to its end; the files after it are gone.
    int last = 1;
    bool gap = false;
    for (;;) {
        zel::read_result rr = old.read();
        if (rr.what == zel::read_result::kind::record) {
            last = rr.rec->sequence;
        } else if (rr.what == zel::read_result::kind::gap) {
            gap = true;
            // Files 2 and 3 are gone, so the reader meets a gap after file 1 and pass_gap names
            // file 4 as the one to go on with.
            ASSERT_EQ(old.pass_gap(), 4);
        } else {
            break;
        }
    }
    EXPECT_TRUE(gap);
    // The reader gets past the gap and on to the newest record.
    EXPECT_EQ(last, 120);
    // A new reader begins at the oldest file present.
    zel::reader fresh(d.path(), "t");
    EXPECT_EQ(fresh.seek_begin(), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(fresh.sequence(), 4);
    (void)n;
}

TEST(Purge, TwoPurgesAtOnceRemoveNoMoreThanEither) {
    // Whether the two calls really overlap is up to the scheduler, so several rounds give them
    // more chances.
    for (int round = 0; round < 5; ++round) {
        zeltest::TempDir d;
        const int n = make_trace(d.path());
        // Each keeps n - 3 files; run together they must not remove 6.
        const pid_t child = fork();
        if (child == 0) {
            tracing_purge_policy p{};
            // keep_files says how many stay, not how many go. A purge that comes second finds n -
            // 3 files and has nothing left to remove, provided it counts the files as they are by
            // then.
            p.keep_files = n - 3;
            p.options = TRC_PURGE_APPLY;
            // _exit leaves the child without running the destructor of d or the test framework's
            // exit work, which belong to the parent.
            _exit(tracing_purge(d.path().c_str(), "t", &p, nullptr, nullptr) >= 0 ? 0 : 1);
        }
        tracing_purge_policy p{};
        p.keep_files = n - 3;
        p.options = TRC_PURGE_APPLY;
        EXPECT_GE(tracing_purge(d.path().c_str(), "t", &p, nullptr, nullptr), 0);
        int st = 0;
        // The child must have ended before the files are counted, or it could still be removing
        // some.
        waitpid(child, &st, 0);
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_EQ(present(d.path()).front(), 4);
    }
}

TEST(Purge, Arguments) {
    zeltest::TempDir d;
    tracing_purge_policy p{};
    errno = 0;
    // There is no trace in the directory, and that is an error, not a purge of zero files.
    EXPECT_EQ(tracing_purge(d.path().c_str(), "t", &p, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tracing_purge(d.path().c_str(), "t", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A negative count is refused as an argument even though the trace is missing too, so the
    // policy is checked before the files are looked for.
    p.keep_files = -1;
    EXPECT_EQ(tracing_purge(d.path().c_str(), "t", &p, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
