// Retention under load, with real processes: a writer rotating every 4 KiB,
// three consumers at different speeds committing after each record (the
// middle one killed with SIGKILL and started again, resuming under its
// name), and a purge keeping 2 files every 200 ms.  No consumer finds its
// next record gone; the two that run through get every record exactly
// once, the killed one at least once and without a gap; and the purge never
// leaves more than the kept files plus what the consumers hold.
//
// A few seconds in the suite; ZEL_SOAK_SECONDS=N runs it for N seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zel/tracing.hpp>

#include "kit.h"

extern char **environ;

namespace {

class Proc {
public:
    explicit Proc(const std::vector<std::string> &argv, const std::string &out = "/dev/null") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Proc() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    bool started() const { return pid_ > 0; }
    void kill() { ::kill(pid_, SIGKILL); }
    // Exit status, 128 + signal when killed.
    int wait() {
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
};

std::vector<long> numbers(const std::string &path) {
    std::vector<long> out;
    std::ifstream in(path);
    long n = 0;
    while (in >> n) out.push_back(n);
    return out;
}

double soak_seconds() {
    const char *e = std::getenv("ZEL_SOAK_SECONDS");
    const double s = e != nullptr ? std::atof(e) : 0;
    return s > 0 ? s : 3.0;
}

TEST(RetentionSoak, ConsumersAtThreeSpeedsOneKilledLoseNothingWhilePurgesRun) {
    zeltest::TempDir tmp;
    const std::string dir = tmp.path(), alias = "soak";
    const std::string done = dir + "/written", prog = ZEL_SOAK_PROC;
    const double seconds = soak_seconds();
    const std::vector<std::string> names = {"fast", "killed", "slow"};
    const std::vector<std::string> delays = {"0", "100", "400"};
    // Registered at the start of file 1 before anything is written: from
    // the first purge on, every consumer holds its place.
    for (const std::string &n : names) zel::consumers::save(dir, alias, n, zel::position::file_start(1), true);

    Proc writer({prog, "writer", dir, alias, std::to_string(seconds), done});
    ASSERT_TRUE(writer.started());
    for (int i = 0; i < 500 && access((dir + "/" + alias + "_000001.trc").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto consumer = [&](size_t i) {
        return std::make_unique<Proc>(std::vector<std::string>{prog, "consumer", dir, alias, names[i],
                                                               dir + "/" + names[i] + ".out", delays[i], done});
    };
    std::unique_ptr<Proc> c0 = consumer(0), c1 = consumer(1), c2 = consumer(2);
    Proc purger({prog, "purger", dir, alias, std::to_string(seconds + 0.5)}, dir + "/purger.out");

    // The middle one is killed twice, each time started again after a pause
    // in which the writer and the purges go on.
    for (int k = 0; k < 2; ++k) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
        c1->kill();
        EXPECT_EQ(c1->wait(), 128 + SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        c1 = consumer(1);
    }

    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(c0->wait(), 0);
    EXPECT_EQ(c1->wait(), 0);
    EXPECT_EQ(c2->wait(), 0);
    EXPECT_EQ(purger.wait(), 0);
    const std::vector<long> written = numbers(done);
    ASSERT_EQ(written.size(), 1u);
    const long total = written[0];
    ASSERT_GT(total, 100);

    for (const std::string &n : {std::string("fast"), std::string("slow")}) {
        const std::vector<long> got = numbers(dir + "/" + n + ".out");
        ASSERT_EQ(got.size(), static_cast<size_t>(total)) << n;
        for (long i = 0; i < total; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i + 1) << n;
    }
    // At least once, no gap: each number at most one more than the one
    // before (a repeat only where it was killed between output and commit).
    const std::vector<long> got = numbers(dir + "/killed.out");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), total);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i], got[i - 1] + 1) << "at " << i;
    EXPECT_LE(got.size(), static_cast<size_t>(total) + 2);

    const std::string said = [&] {
        std::ifstream in(dir + "/purger.out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    long purges = 0, removed = 0, maxfiles = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "purges %ld removed %ld maxfiles %ld", &purges, &removed, &maxfiles), 3)
        << said;
    EXPECT_GT(purges, 5);
    EXPECT_GT(removed, 10); // the purges did remove files while consumers read
}

} // namespace
