// Trace directory naming and scanning, and size texts.
#include <gtest/gtest.h>

#include <dirent.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kit.h"
#include "tracing.h"
#include "common/internal.h"

namespace {

// Exercises the naming rule for trace files from both sides, building paths and finding the newest
// number in a directory, along with the scandir callbacks and the parser for size texts. The scan
// tests fill temporary directories with small files and ask for the highest number of an alias.
// The callbacks are first called directly on hand-made entries and then through scandir itself.
// The remaining tests are tables of inputs and exact results.
void touch(const std::string &path) { std::ofstream(path).put('x'); }

// files are created in an empty directory; expected is the highest number that counts for alias,
// or 0 when no name does.
struct ScanCase {
    std::vector<const char *> files;
    const char *alias;
    int expected;
};

TEST(LastTracingSeq, NewestNumberOfTheAlias) {
    const ScanCase cases[] = {
        {{"a_000001.trc", "a_000002.trc", "b_000009.trc"}, "a", 2},
        {{"a_000001.trc", "a_000002.trc", "b_000009.trc"}, "b", 9},
        {{"a_000001.trc", "a_000002.trc", "b_000009.trc"}, "c", 0},
        {{}, "a", 0},
        {{"a_000000.trc"}, "a", 0},
        {{"a_000000.trc", "a_000003.trc"}, "a", 3},
        {{"a_000003.trc", "a_2_000001.trc"}, "a", 3},
        {{"a_000003.trc", "a_2_000001.trc"}, "a_2", 1},
        {{"a_000005x.trc"}, "a", 0},
        {{"a_000005x.trc", "a_000004.trc"}, "a", 4},
        {{"a_000004.trc.bak", "A_000004.TRC", "a_000004"}, "a", 0},
        {{"a_000004.trc.bak", "a_000002.trc"}, "a", 2},
        {{"a_.trc", "a_x.trc", "_000001.trc", "ab_000007.trc"}, "a", 0},
        // Only names the library writes count: exactly six digits.
        {{"a_999999.trc", "a_1000000.trc"}, "a", 999999},
        {{"a_1000000.trc"}, "a", 0},
        {{"a_7.trc", "a_000006.trc"}, "a", 6},
        {{"a_0000001.trc", "a_000002.trc"}, "a", 2},
        {{"a_+00001.trc", "a_-00001.trc", "a_ 00001.trc"}, "a", 0},
        {{"ora.1_000002.trc", "orax1_000005.trc"}, "ora.1", 2}, // alias used literally
        {{"a_000010.trc", "other.txt", "a_000011.log"}, "a", 10},
    };
    for (const auto &c : cases) {
        // A new directory for each case, so files of an earlier one cannot raise the result.
        zeltest::TempDir dir;
        for (const char *f : c.files) touch(dir.file(f));
        EXPECT_EQ(get_last_tracing_seq(dir.path().c_str(), c.alias), c.expected)
            << "alias " << c.alias << ", first file " << (c.files.empty() ? "-" : c.files[0]);
    }
}

TEST(LastTracingSeq, DirectoryThatCannotBeScanned) {
    zeltest::TempDir dir;
    // A directory that cannot be scanned gives 1, unlike the 0 for one that was scanned and held
    // no match. A plain file in place of the directory counts as the same failure.
    EXPECT_EQ(get_last_tracing_seq(dir.file("missing").c_str(), "a"), 1);
    touch(dir.file("plain"));
    EXPECT_EQ(get_last_tracing_seq(dir.file("plain").c_str(), "a"), 1);
}

TEST(LastTracingSeq, FindsFilesNamedByTheRule) {
    zeltest::TempDir dir;
    char path[TRC_PATH_MAX];
    for (int seq : {1, 2, 41}) {
        // The names come from the library's own builder, so this fails if builder and scanner ever
        // disagree on the format.
        zel_trace_path(path, dir.path().c_str(), "ora1", seq);
        touch(path);
    }
    EXPECT_EQ(get_last_tracing_seq(dir.path().c_str(), "ora1"), 41);
}

// Six digits are a minimum, not a limit: 1000000 is written with seven, a name that
// get_last_tracing_seq does not count.
TEST(BuildPath, DirectoryAliasAndSixDigits) {
    struct {
        const char *dir, *alias;
        int seq;
        const char *expected;
    } const cases[] = {
        {"/data/trc", "ora1", 7, "/data/trc/ora1_000007.trc"},
        {"/data/trc", "ora1", 999999, "/data/trc/ora1_999999.trc"},
        {"/data/trc", "ora1", 1000000, "/data/trc/ora1_1000000.trc"},
        {"rel", "a_b", 12, "rel/a_b_000012.trc"},
    };
    for (const auto &c : cases) {
        char out[TRC_PATH_MAX];
        zel_trace_path(out, c.dir, c.alias, c.seq);
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(BuildPath, LongerPathIsCut) {
    // The directory alone fills the limit, so the cut falls inside it and neither alias nor number
    // reaches the output.
    const std::string dir(TRC_PATH_MAX, 'd');
    // The 16 extra bytes lie past the limit and keep their 'z' unless the builder writes too far.
    std::vector<char> out(TRC_PATH_MAX + 16, 'z');
    zel_trace_path(out.data(), dir.c_str(), "a", 1);
    // TRC_PATH_MAX - 1 characters plus the NUL use exactly TRC_PATH_MAX bytes; the next byte must
    // still be 'z'.
    EXPECT_EQ(strlen(out.data()), size_t(TRC_PATH_MAX - 1));
    EXPECT_EQ(out[TRC_PATH_MAX], 'z');
}

// A directory entry as scandir hands it to its callbacks.
struct Entry {
    explicit Entry(const char *name) {
        // The zeroed struct supplies the NUL, since strncpy adds none when the name fills the
        // space it is given.
        memset(&d, 0, sizeof d);
        strncpy(d.d_name, name, sizeof d.d_name - 1);
    }
    struct dirent d;
};

// The match is case-sensitive and concerns the end of the name only: "x.trc.bak" fails, while
// "x.trc.trc" and the bare ".trc" pass.
TEST(TraceFileOnly, AcceptsExactlyTheExtension) {
    struct {
        const char *name;
        int expected;
    } const cases[] = {
        {"a_000001.trc", 1}, {".trc", 1},      {"x.y.trc", 1},     {"x.trc.bak", 0},
        {"x.TRC", 0},        {"x.trcx", 0},    {"x.tr", 0},        {"x.", 0},
        {"xtrc", 0},         {"a_000001", 0},  {".", 0},           {"..", 0},
        {"", 0},             {"trc.", 0},      {"x.trc.trc", 1},   {"x..trc", 1},
    };
    for (const auto &c : cases) {
        Entry e(c.name);
        EXPECT_EQ(trace_file_only(&e.d), c.expected) << "'" << c.name << "'";
    }
}

TEST(AlphasortReverse, ComparesSecondNameWithFirst) {
    // b2 is a separate entry with the same name as b, so a result of 0 shows that names are
    // compared, not addresses.
    Entry a("a_000001.trc"), b("a_000002.trc"), b2("a_000002.trc");
    const struct dirent *pa = &a.d, *pb = &b.d, *pb2 = &b2.d;
    EXPECT_GT(alphasort_reverse(&pa, &pb), 0);
    EXPECT_LT(alphasort_reverse(&pb, &pa), 0);
    EXPECT_EQ(alphasort_reverse(&pb, &pb2), 0);
}

TEST(AlphasortReverse, ScandirListsNewestFirst) {
    zeltest::TempDir dir;
    for (const char *f : {"a_000002.trc", "a_000010.trc", "a_000001.trc", "b_000001.trc",
                          "a_000003.log"})
        touch(dir.file(f));
    struct dirent **list = nullptr;
    // scandir sorts ascending by the callback's result, so the swapped comparison gives descending
    // names. Whole names are compared, so b_000001 comes before a_000010: newest first holds only
    // within one alias. The .log file is filtered out, which leaves four entries.
    const int n = scandir(
        dir.path().c_str(), &list, trace_file_only,
        [](const struct dirent **x, const struct dirent **y) { return alphasort_reverse(x, y); });
    // Must stop here on a failed scan, as the loop and the frees below rely on a filled list.
    ASSERT_EQ(n, 4);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.emplace_back(list[i]->d_name);
        // scandir allocates each entry and the array separately, so both have to be freed.
        free(list[i]);
    }
    free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"b_000001.trc", "a_000010.trc", "a_000002.trc",
                                               "a_000001.trc"}));
}

// Suffixes multiply by powers of 1024: "4k" is 4 * 1024 = 4096. A product that does not fit 64
// bits gives 0: 18014398509481983K is 2^64 - 1024 and fits, one more does not. 0 also stands for
// unusable text, so a caller cannot tell it from a real "0".
TEST(HumanToBytes, SizeTexts) {
    struct {
        const char *text;
        unsigned long expected;
    } const cases[] = {
        {"", 0},
        {"0", 0},
        {"512", 512},
        {"4k", 4096},
        {"4K", 4096},
        {"10KB", 10240}, // only the letter after the number is looked at
        {"10 K", 0},
        {"3m", 3145728},
        {"3M", 3145728},
        {"1G", 1073741824},
        {"1g", 1073741824},
        {"12X", 0},
        {"12T", 0},
        {"G", 0},
        {"k", 0},
        {"18446744073709551615", 18446744073709551615ul},
        {"18446744073709551616", 0},
        {"99999999999999999999", 0},
        {"18014398509481983K", 18446744073709550592ul}, // 2^54 - 1
        {"18014398509481984K", 0},
        {"17592186044415M", 18446744073708503040ul}, // 2^44 - 1
        {"17592186044416M", 0},
        {"17179869183G", 18446744072635809792ul}, // 2^34 - 1
        {"17179869184G", 0},
        {"-1", 0}, // not wrapped to 2^64 - 1
        {" -1", 0},
        {"\t-1", 0},
        {"-1K", 0},
        {" 7k", 7168}, // leading blanks are skipped as strtoul does
        {"+7", 7},
        {"007", 7},
    };
    for (const auto &c : cases) {
        // A separate copy is passed so that a parser writing into its input would be noticed.
        std::string copy = c.text;
        EXPECT_EQ(getHumanToBytes(copy.c_str()), c.expected) << "'" << c.text << "'";
        EXPECT_EQ(copy, c.text) << "text modified";
    }
    EXPECT_EQ(getHumanToBytes(nullptr), 0ul);
}

} // namespace
