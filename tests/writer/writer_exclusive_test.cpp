// One writer per trace: a second writer on the same directory and alias,
// in this process or another, is refused with 1006 and changes nothing;
// the exclusion ends with the writer's release or its process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <zel/tracing.hpp>

#include "kit.h"
#include "writer_kit.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

// Every file of a directory with its bytes and mode.
std::map<std::string, std::pair<Bytes, fs::perms>> snapshot(const std::string &dir) {
    std::map<std::string, std::pair<Bytes, fs::perms>> out;
    for (const auto &e : fs::directory_iterator(dir))
        out[e.path().filename()] = {read_bytes(e.path()), fs::status(e.path()).permissions()};
    return out;
}

// A writer of trace "a" in `dir` that has appended `n` records.
void fill(Writer &w, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < from + n; ++i) {
        Record r = sample_record(i);
        ASSERT_TRUE(w.append(r));
    }
    ASSERT_TRUE(w->tflush(w.w));
}

size_t records_in(const std::string &dir, const std::string &alias = "a") {
    size_t n = 0;
    for (int seq = 1; file_exists(trace_path(dir, alias, seq)); ++seq)
        n += parse_trace(trace_path(dir, alias, seq)).frames.size();
    return n;
}

TEST(WriterExclusion, ASecondWriterInTheSameProcessIsRefusedAndChangesNothing) {
    TempDir dir;
    Writer first(dir.path(), "a", 4096); // small files: rotations happen
    ASSERT_TRUE(first);
    first.start();
    fill(first, 1, 10);
    for (int options : {0, TRC_OPT_THREADSAFE | TRC_OPT_FLUSH, TRC_OPT_SYNC}) {
        SCOPED_TRACE("options " + std::to_string(options));
        const auto before = snapshot(dir.path());
        trcerrno = 0;
        EXPECT_EQ(actracer("a", dir.path().c_str(), 4096, 0, options), nullptr);
        EXPECT_EQ(trcerrno, ETRC_PERM);
        EXPECT_STREQ(trcstrerror(trcerrno), "Trace operation not permitted");
        EXPECT_EQ(snapshot(dir.path()), before);
        fill(first, 100, 5); // the first goes on unharmed
    }
    EXPECT_EQ(records_in(dir.path()), 25u);
    // Readers take no lock, and other aliases are other traces.
    actloader_t *r = actloader("a", dir.path().c_str(), 0);
    EXPECT_NE(r, nullptr);
    if (r) r->tfree(r);
    Writer other(dir.path(), "b");
    EXPECT_TRUE(other);

    EXPECT_EQ(tracing_writer_active("a", dir.path().c_str()), 1);
    first.close();
    EXPECT_EQ(tracing_writer_active("a", dir.path().c_str()), 0);
    Writer next(dir.path(), "a", 4096);
    EXPECT_TRUE(next) << "released: the next writer resumes";
}

TEST(WriterExclusion, RacingWritersNeverShareATrace) {
    // Processes released at once, each trying to open the trace and keeping
    // it open until all have tried.  (Threads of one process are kept out
    // the same way, see above; trcerrno is one variable for the process, so
    // failing constructors are not raced from threads here.)
    TempDir dir;
    constexpr int kWriters = 4;
    int go[2], done[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kWriters; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            close(hold[1]);
            char c;
            (void)!read(go[0], &c, 1); // returns once the parent closes its end
            actracer_t *w = actracer("a", dir.path().c_str(), 0, 0, TRC_OPT_FLUSH);
            const char verdict = w != nullptr ? 'W' : trcerrno == ETRC_PERM ? 'P' : '?';
            (void)!write(done[1], &verdict, 1);
            (void)!read(hold[0], &c, 1); // holds it until the parent has counted
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]); // releases every child at once
    std::string verdicts;
    for (int i = 0; i < kWriters; ++i) {
        char c = 0;
        ASSERT_EQ(read(done[0], &c, 1), 1);
        verdicts += c;
    }
    close(hold[1]);
    close(hold[0]);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    close(done[0]);
    close(done[1]);
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(verdicts, "PPPW") << "exactly one writer, the others refused with 1006";
}

TEST(WriterExclusion, AnotherProcessIsRefusedAndAKilledWriterLeavesNoLock) {
    TempDir dir;
    {
        Writer w(dir.path(), "a", 4096);
        ASSERT_TRUE(w);
        w.start();
        fill(w, 1, 30);
        const int code = run_in_child([&] {
            actracer_t *second = actracer("a", dir.path().c_str(), 4096, 0, TRC_OPT_FLUSH);
            return second == nullptr && trcerrno == ETRC_PERM ? 0 : 1;
        });
        EXPECT_EQ(code, 0);
        fill(w, 31, 30);
    }
    EXPECT_EQ(records_in(dir.path()), 60u);

    // A writer killed while it holds the trace.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        actracer_t *w = actracer("a", dir.path().c_str(), 4096, 0, TRC_OPT_FLUSH);
        const char c = w != nullptr ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(tracing_writer_active("a", dir.path().c_str()), 1);
    EXPECT_EQ(actracer("a", dir.path().c_str(), 4096, 0, 0), nullptr);
    EXPECT_EQ(trcerrno, ETRC_PERM);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(tracing_writer_active("a", dir.path().c_str()), 0);
    Writer after(dir.path(), "a", 4096);
    EXPECT_TRUE(after) << "nothing stale to clean up";
}

TEST(WriterExclusion, TheCxxWriterThrowsTheCode) {
    TempDir dir;
    zel::writer first(dir.path(), "a");
    try {
        zel::writer second(dir.path(), "a");
        ADD_FAILURE() << "a second writer opened";
    } catch (const zel::error &e) {
        EXPECT_EQ(e.code(), ETRC_PERM);
    }
}

TEST(WriterExclusion, ProbeAnswers) {
    TempDir dir;
    EXPECT_EQ(tracing_writer_active("a", dir.path().c_str()), 0) << "no writer ever ran";
    EXPECT_EQ(tracing_writer_active(nullptr, dir.path().c_str()), -1);
    EXPECT_EQ(tracing_writer_active("a", nullptr), -1);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe creates nothing";
    // Probing never makes a starting writer fail.
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        while (!stop) (void)tracing_writer_active("a", dir.path().c_str());
    });
    for (int i = 0; i < 200; ++i) {
        Writer w(dir.path(), "a");
        ASSERT_TRUE(w) << "attempt " << i;
    }
    stop = true;
    prober.join();
}

} // namespace
