// Only the names the library writes are trace files: ALIAS_, exactly six
// digits, .trc.  A copy of file 1 named with seven digits, names with a
// sign, a directory of a trace file's name: the reader, the scanner and
// every tool ignore them, and ls and check say so.  A file that is wrong
// (a FIFO where the next file would be) is named by every message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cli_util.h"
#include "kit.h"
#include "tracing.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 60;

struct Trace {
    zeltest::TempDir tmp;
    std::string dir = tmp.path();
    int files = 0;
    Trace() {
        write_trace(dir, "a", numbered_range(1, kRecords), 2800);
        while (fs::exists(trace_path(dir, "a", files + 1))) ++files;
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

int dump_count(const clitest::Run &r) {
    int n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
}

TEST(StrayNames, AreIgnoredByEveryReaderAndNamedByLsAndCheck) {
    Trace t;
    ASSERT_GE(t.files, 4);
    const std::string strays[] = {"a_0000001.trc", "a_+00002.trc", "a_00003.trc", "a_0000099.trc"};
    for (const std::string &s : strays) fs::copy_file(trace_path(t.dir, "a", 1), t.at(s));
    const std::string dir_name = "a_" + std::string(6 - std::to_string(t.files + 2).size(), '0') +
                                 std::to_string(t.files + 2) + ".trc";
    fs::create_directory(t.at(dir_name));

    EXPECT_EQ(get_last_tracing_seq(t.dir.c_str(), "a"), t.files);
    EXPECT_EQ(tracing_file_seq("a_0000001.trc", "a"), 0);
    EXPECT_EQ(tracing_file_seq("a_000001.trc", "a"), 1);

    // The C++ reader from file 1: every record once, no gap.
    zel::reader r(t.dir, "a");
    ASSERT_TRUE(r.seek_sequence(1));
    int records = 0, gaps = 0;
    for (zel::read_result got; (got = r.read()).what != zel::read_result::kind::nothing_new &&
                               got.what != zel::read_result::kind::end_of_trace;) {
        if (got.what == zel::read_result::kind::record) ++records;
        if (got.what == zel::read_result::kind::gap) ++gaps;
    }
    EXPECT_EQ(records, kRecords);
    EXPECT_EQ(gaps, 0);

    int frames = 0;
    for (const zel::scan_item &it : zel::scanner::trace(t.dir, "a"))
        if (it.what == zel::scan_item::kind::frame) ++frames;
    EXPECT_EQ(frames, kRecords);

    const clitest::Run dump = zeltrace({"dump", "--format", "jsonl", t.dir, "a"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump_count(dump), kRecords);
    const clitest::Run stats = zeltrace({"stats", "--format", "json", t.dir, "a"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    const clitest::Run check = zeltrace({"check", t.dir, "a"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const clitest::Run ls = zeltrace({"ls", t.dir, "a"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    for (const clitest::Run *run : {&check, &ls}) {
        for (const std::string &s : strays)
            EXPECT_NE(run->err.find(s + ": a stray file, not a file of the trace"), std::string::npos) << run->err;
        EXPECT_NE(run->err.find(dir_name + ": a directory, not a file of the trace; ignored"), std::string::npos)
            << run->err;
    }
    EXPECT_EQ(ls.out.find("a_0000001.trc"), std::string::npos);
}

TEST(WrongFiles, AreNamedThemselves) {
    Trace t;
    const std::string next = trace_path(t.dir, "a", t.files + 1);
    const std::string last = trace_path(t.dir, "a", t.files);
    ASSERT_EQ(mkfifo(next.c_str(), 0644), 0);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"repair", t.dir, "a"}, {"stats", t.dir, "a"}, {"check", t.dir, "a"}, {"ls", t.dir, "a"}}) {
        SCOPED_TRACE(args[0]);
        const clitest::Run r = zeltrace(args);
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find(fs::path(next).filename().string()), std::string::npos) << all;
        EXPECT_NE(all.find("not a regular file"), std::string::npos) << all;
        EXPECT_EQ(r.err.find(last + ": unreadable"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(last + ": not a regular file"), std::string::npos) << r.err;
    }
}

} // namespace
