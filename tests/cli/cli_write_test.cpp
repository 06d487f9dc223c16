// zeltrace write beside the library's writer: it continues every trace
// that actracer continues, refuses a trace that a writer has open (as
// repair --apply does), and on a failure says exactly how many input lines
// are in the trace so that a caller can resume from the next one.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "cli_util.h"
#include "json_out.h"
#include "kit.h"

namespace {

using clitest::zeltrace;
// The refusal message matched below contains this name, so the two have to change together.
constexpr const char *kAlias = "orders";

// Both ends are included. Record n lands on input line n - from + 1, so line and record numbers
// agree when `from` is 1.
std::string lines_of(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += zeltrace::record_json(clitest::numbered(n), nullptr).dump() + "\n";
    return out;
}

// The producer's sequence field of every record of the trace, in order.
std::vector<int> numbers(const std::string &dir) {
    // numbered() sets the sequence to n, so the result compares directly with range(). If the dump
    // is not JSON, json_of() has already failed the test and the list stays empty.
    std::vector<int> out;
    const clitest::Run d = zeltrace({"dump", dir, kAlias, "--format", "json"});
    const nlohmann::json j = clitest::json_of(d);
    if (j.is_array())
        for (const auto &rec : j) out.push_back(rec["header"]["sequence"].get<int>());
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; ++n) v.push_back(n);
    return v;
}

TEST(CliWrite, ContinuesATraceWhoseNewestFileIsEmpty) {
    for (const bool first_file : {false, true}) {
        SCOPED_TRACE(first_file ? "empty first file" : "empty file after a rotation");
        zeltest::TempDir tmp;
        if (first_file) {
            clitest::write_file(clitest::trace_path(tmp.path(), kAlias, 1), "");
        } else {
            // A rotation cut short: the file before is closed, the next one empty.
            clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 9), 2600, true);
            // The number of files depends on record sizes, so the newest is looked up. The
            // assertion makes sure that a rotation really took place before the empty file is
            // added after it.
            const int newest = get_last_tracing_seq(tmp.path().c_str(), kAlias);
            ASSERT_GT(newest, 1);
            clitest::write_file(clitest::trace_path(tmp.path(), kAlias, newest + 1), "");
        }
        // An empty first file holds no records, so the input starts at 0; in the other case 0 to 9
        // are already stored and it starts at 10. Both must end as 0 to 19.
        const int from = first_file ? 0 : 10;
        const clitest::Run w = zeltrace({"write", tmp.path(), kAlias, "--size", "2600"}, lines_of(from, 19));
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(numbers(tmp.path()), range(0, 19));
        const clitest::Run c = zeltrace({"check", tmp.path(), kAlias});
        EXPECT_EQ(c.status, 0) << c.out;
    }
}

TEST(CliWrite, ATraceWithALiveWriterIsRefused) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 4), 1 << 20);
    // Taken before the live writer opens the trace, so the comparison below covers its opening as
    // well as the refused commands. The 1 MiB limit keeps all five records in file 1.
    const std::string before = clitest::read_file(clitest::trace_path(tmp.path(), kAlias, 1));
    // Has to stay alive through the loop, since its hold on the trace is what the commands must
    // run into.
    zel::writer live(tmp.path(), kAlias);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"write", tmp.path(), kAlias}, {"write", tmp.path(), kAlias, "--flush"},
          {"repair", tmp.path(), kAlias, "--apply", "--continue"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const clitest::Run r = zeltrace(args, lines_of(5, 9));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("a writer has the trace orders open"), std::string::npos) << r.err;
        EXPECT_EQ(clitest::read_file(clitest::trace_path(tmp.path(), kAlias, 1)), before);
    }
}

TEST(CliWrite, TheLastSequenceNumberIsAClearStop) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 2), 1 << 20);
    // Renaming the only file puts the trace at the last number without writing all the files
    // before it.
    ASSERT_EQ(rename(clitest::trace_path(tmp.path(), kAlias, 1).c_str(),
                     clitest::trace_path(tmp.path(), kAlias, TRC_SEQ_LAST).c_str()),
              0);
    const clitest::Run w = zeltrace({"write", tmp.path(), kAlias, "--size", "2K"}, lines_of(3, 9));
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("the trace has reached file 999999, the last sequence number"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("resume from line 1"), std::string::npos) << w.err;
    EXPECT_EQ(numbers(tmp.path()), range(0, 2));
}

// zeltrace write run with a file size limit (a full disk as the writer sees
// it: writes fail with EFBIG once a file would pass it).
clitest::Run write_on_a_small_disk(const std::string &dir, const std::string &input, rlim_t limit,
                                   const std::vector<std::string> &extra) {
    // Input and stderr live in a directory of their own, so they do not mix with the files of the
    // trace.
    zeltest::TempDir io;
    clitest::write_file(io.file("in"), input);
    // Forked by hand because the limit must be set between fork and exec: it then binds the child
    // alone and not the test.
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(io.file("in").c_str(), O_RDONLY);
        const int err = open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(err, 2);
        // By default SIGXFSZ kills the process at the limit. Ignored, which survives exec, it lets
        // the write fail with EFBIG so that the tool can report it.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::vector<const char *> argv{"zeltrace", "write", dir.c_str(), kAlias};
        for (const std::string &e : extra) argv.push_back(e.c_str());
        argv.push_back(nullptr);
        execv(ZELTRACE_PATH, const_cast<char *const *>(argv.data()));
        // Reached only when execv() fails. _exit() skips the exit handlers and buffers copied from
        // the test process, and 127 fails the callers' check for status 1.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    clitest::Run r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after waitpid(), when the child has written all it will. r.out stays empty, as stdout
    // is not captured.
    r.err = clitest::read_file(io.file("err"));
    return r;
}

TEST(CliWrite, AFailureSaysWhereToResume) {
    for (const char *mode : {"", "--flush", "--sync"}) {
        SCOPED_TRACE(*mode ? mode : "buffered");
        zeltest::TempDir tmp;
        const int n = 600;
        // Starting at 1 makes record k input line k, which lets the line numbers in the message be
        // checked against the records stored.
        const clitest::Run w = write_on_a_small_disk(tmp.path(), lines_of(1, n), 30000,
                                                     *mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
        ASSERT_EQ(w.status, 1) << w.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(w.err, m, std::regex("(\\d+) records? of this input (is|are) in the trace "
                                                           "\\(input lines 1 to (\\d+)\\); resume from line (\\d+)")))
            << w.err;
        // Group 2 is the verb, so the numbers are groups 1, 3 and 4: the count, the last line
        // stored and the line to resume from.
        const int in = std::stoi(m[1]), upto = std::stoi(m[3]), next = std::stoi(m[4]);
        // Guards against a failure so early that the checks below would prove little.
        EXPECT_GT(in, 10);
        EXPECT_EQ(upto, in) << "one record per line";
        EXPECT_EQ(next, upto + 1);
        // Must hold in each mode: a buffered record that was counted but lost, or stored but not
        // counted, would make the lists differ.
        EXPECT_EQ(numbers(tmp.path()), range(1, in)) << "exactly the lines it names";
        // Resuming from the line it names completes the trace, each record once.
        const clitest::Run rest = zeltrace({"write", tmp.path(), kAlias, "--size", "20000"}, lines_of(next, n));
        ASSERT_EQ(rest.status, 0) << rest.err;
        EXPECT_EQ(numbers(tmp.path()), range(1, n));
    }
}

} // namespace
