// One writer per trace whatever happens to DIR/ALIAS.lock: deleted, renamed
// or replaced under a live writer (another process), it lets no second
// writer in, tracing_writer_active still answers 1, and repair --apply and
// write refuse; every record of the live writer stays readable, in order.
// The kernel still ends the exclusion of a killed writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "cli_util.h"
#include "live_writer.h"
#include "kit.h"
#include "tracing.h"

namespace fs = std::filesystem;
using clitest::LiveWriter;

namespace {

constexpr int kFirst = 200, kTotal = 400;

// Every file of a directory with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".trc") out[e.path().filename()] = clitest::read_file(e.path());
    return out;
}

// A second writer in a process of its own: its trcerrno (0 when created).
int second_writer_elsewhere(const std::string &dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        actracer_t *w = actracer("a", dir.c_str(), 2048, 0, 0);
        const int code = w == nullptr ? (trcerrno == ETRC_PERM ? 6 : 7) : 0;
        if (w != nullptr) w->tfree(w); // nothing left for a leak check of the child
        _exit(code);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The sequence field of every record of trace "a", in reading order (dump).
std::vector<int64_t> read_all(const std::string &dir) {
    std::vector<int64_t> out;
    const clitest::Run r = clitest::zeltrace({"dump", "--format", "jsonl", dir, "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nl = r.out.find('\n', at);
        const std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        if (!line.empty()) out.push_back(nlohmann::json::parse(line)["header"]["sequence"].get<int64_t>());
    }
    return out;
}

// What is done to the lock file under the live writer.
struct LockFileCase {
    const char *name;
    void (*act)(const std::string &lock);
};

const LockFileCase kCases[] = {
    {"deleted", [](const std::string &lock) { fs::remove(lock); }},
    {"renamed", [](const std::string &lock) { fs::rename(lock, lock + ".old"); }},
    {"replaced", [](const std::string &lock) {
         fs::remove(lock);
         clitest::write_file(lock, "");
     }},
};

TEST(LockFileGone, NoSecondWriterWhileTheFirstRuns) {
    for (const LockFileCase &c : kCases) {
        SCOPED_TRACE(c.name);
        zeltest::TempDir tmp;
        const std::string dir = tmp.path();
        LiveWriter first(dir, kFirst, kTotal, 2048);
        c.act(dir + "/a.lock");

        const auto before = snapshot(dir);
        EXPECT_EQ(tracing_writer_active("a", dir.c_str()), 1);
        trcerrno = 0;
        EXPECT_EQ(actracer("a", dir.c_str(), 2048, 0, 0), nullptr);
        EXPECT_EQ(trcerrno, ETRC_PERM);
        EXPECT_EQ(second_writer_elsewhere(dir), 6);
        const clitest::Run repair = clitest::zeltrace({"repair", "--apply", dir, "a"});
        EXPECT_EQ(repair.status, 1) << repair.err;
        EXPECT_NE(repair.err.find("a writer has the trace a open"), std::string::npos) << repair.err;
        const clitest::Run write = clitest::zeltrace({"write", dir, "a"}, "");
        EXPECT_EQ(write.status, 1) << write.err;
        EXPECT_EQ(snapshot(dir), before);

        // While the first rotates through its second half, starting writers
        // keep trying: none gets in, also at the moment of a rotation.
        first.go();
        int admitted = 0, tries = 0;
        while (first.writing()) {
            ++tries;
            if (actracer_t *w = actracer("a", dir.c_str(), 2048, 0, 0)) {
                if (first.writing()) ++admitted;
                w->tfree(w);
            }
        }
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(admitted, 0) << "of " << tries;

        const std::vector<int64_t> got = read_all(dir);
        ASSERT_EQ(got.size(), static_cast<size_t>(kTotal));
        for (int n = 1; n <= kTotal; ++n) EXPECT_EQ(got[static_cast<size_t>(n - 1)], n);
        EXPECT_EQ(clitest::zeltrace({"check", dir, "a"}).status, 0);

        // The first has gone: the trace is free again.
        EXPECT_EQ(tracing_writer_active("a", dir.c_str()), 0);
        actracer_t *next = actracer("a", dir.c_str(), 2048, 0, 0);
        EXPECT_NE(next, nullptr) << trcstrerror(trcerrno);
        if (next != nullptr) next->tfree(next);
    }
}

TEST(LockFileGone, AKilledWriterLeavesNoLockBehind) {
    zeltest::TempDir tmp;
    const std::string dir = tmp.path();
    LiveWriter first(dir, kFirst, kTotal, 2048);
    fs::remove(dir + "/a.lock");
    first.kill_now();
    EXPECT_EQ(tracing_writer_active("a", dir.c_str()), 0);
    EXPECT_EQ(second_writer_elsewhere(dir), 0);
}

} // namespace
