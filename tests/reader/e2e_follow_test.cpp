// Writer and reader in separate processes, meeting only through the trace
// files: a writer appends with rotation at a small size limit while a reader
// follows from the start; then readers positioned by change number read
// exactly the records committed after it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader_records.h"
#include "kit.h"
#include "tracing.h"

extern char **environ;

using loadertest::Record;

namespace {

// A child process with pipes on its standard input and output.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        if (to_ != nullptr) fclose(to_);
        if (from_ != nullptr) fclose(from_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next line of its output, without the newline; "" at its end.
    std::string line() {
        char buf[8192];
        if (fgets(buf, sizeof buf, from_) == nullptr) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::vector<std::string> lines(size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            std::string s = line();
            if (s.empty()) break;
            out.push_back(s);
        }
        return out;
    }
    void say(const char *text) {
        fputs(text, to_);
        fflush(to_);
    }
    // Its exit status (-1 when it did not exit normally).
    int wait_exit() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

std::vector<std::string> expected(uint32_t first, uint32_t last) {
    std::vector<std::string> out;
    for (uint32_t n = first; n <= last; ++n) {
        Record r = Record::numbered(n, static_cast<int>(n % 4));
        out.push_back(loadertest::describe(*r.get()));
    }
    return out;
}

constexpr uint32_t kRecords = 600;
constexpr uint32_t kFirstPart = 150;
constexpr const char *kRotateBytes = "6000";

} // namespace

TEST(EndToEnd, AReaderProcessFollowsAWriterProcessAcrossRotations) {
    zeltest::TempDir dir;
    Child writer({ZEL_E2E_WRITER, dir.path(), "cap", std::to_string(kRecords), kRotateBytes,
                  std::to_string(kFirstPart)});
    ASSERT_EQ(writer.line(), "paused");

    // The reader starts while the writer is paused, catches up with what is
    // there, then follows the rest live.
    Child reader({ZEL_E2E_READER, dir.path(), "cap", "follow", std::to_string(kRecords)});
    EXPECT_EQ(reader.lines(kFirstPart), expected(1, kFirstPart));
    writer.say("go\n");
    EXPECT_EQ(reader.lines(kRecords - kFirstPart), expected(kFirstPart + 1, kRecords));
    EXPECT_EQ(reader.line(), ""); // nothing twice
    EXPECT_EQ(writer.wait_exit(), 0);
    EXPECT_EQ(reader.wait_exit(), 0);
    EXPECT_GE(get_last_tracing_seq(dir.path().c_str(), "cap"), 5);

    // Readers positioned by change number (record n commits at n * 10).
    for (uint32_t after : {0u, 10u, 15u, 1230u, 3000u, 5990u, 6000u}) {
        SCOPED_TRACE("after change number " + std::to_string(after));
        Child positioned({ZEL_E2E_READER, dir.path(), "cap", "after", std::to_string(after)});
        const uint32_t first = after / 10 + 1;
        const std::vector<std::string> want =
            first <= kRecords ? expected(first, kRecords) : std::vector<std::string>{};
        EXPECT_EQ(positioned.lines(kRecords + 1), want);
        EXPECT_EQ(positioned.wait_exit(), 0);
    }
}
