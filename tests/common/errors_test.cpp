// Error numbers and their texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "tracing.h"

namespace {

// Numbers from three groups are checked: ETRC_ codes with the library's own texts, errno values
// that defer to strerror, and numbers in neither group, which are spelled out as unknown, negative
// and extreme values included.
TEST(Trcstrerror, TextForEveryKindOfNumber) {
    struct {
        int errnum;
        // A std::string copies each strerror result while the table is built, since strerror may
        // reuse its buffer, and makes EXPECT_EQ compare contents instead of addresses.
        std::string text;
    } const cases[] = {
        {ETRC_ACCESS, "Trace file access fail"},
        {ETRC_OPEN, "Trace status open fail"},
        {ETRC_BLOCKADDR, "Wrong trace file block address"},
        {ETRC_NOENT, "No such trace file or directory"},
        {ETRC_NOFILE, "No such trace file or directory"},
        {ETRC_PERM, "Trace operation not permitted"},
        {ETRC_HEADER, "Wrong trace file header block"},
        {ETRC_NOTCURRENT, "Trace file is not current file"},
        {ETRC_SUCCESS, "unknown error (1000)"}, // entry 0 is never returned
        {1009, "unknown error (1009)"},
        {0, "unknown error (0)"},
        {-5, "unknown error (-5)"},
        {1000000, "unknown error (1000000)"},
        {INT_MIN, "unknown error (" + std::to_string(INT_MIN) + ")"},
        {INT_MAX, "unknown error (" + std::to_string(INT_MAX) + ")"},
        {ENOMEM, strerror(ENOMEM)},
        {1, strerror(1)},
        {999, strerror(999)},
    };
    for (const auto &c : cases) EXPECT_EQ(trcstrerror(c.errnum), c.text) << c.errnum;
}

TEST(Trcstrerror, OneBufferOverwrittenByEachCall) {
    char *first = trcstrerror(ETRC_OPEN);
    // Copied before the second call, which overwrites what first points to.
    const std::string first_text = first;
    char *second = trcstrerror(ETRC_NOTCURRENT);
    EXPECT_EQ(first, second);
    EXPECT_NE(std::string(first), first_text);
    EXPECT_STREQ(first, "Trace file is not current file");
}

TEST(ErrorTable, NineEntriesInCodeOrder) {
    ASSERT_EQ(trc_nerr, 9);
    EXPECT_STREQ(trc_errlist[0], "no error (operation succeeded)");
    // Starts at 1 because trcstrerror does not return entry 0. With ETRC_SUCCESS at 1000, i runs
    // from 1 to 8 and covers numbers 1001 to 1008.
    for (int i = 1; i < trc_nerr; ++i)
        EXPECT_STREQ(trc_errlist[i], trcstrerror(ETRC_SUCCESS + i)) << i;
    EXPECT_EQ(ETRC_NOTCURRENT - ETRC_SUCCESS + 1, trc_nerr);
}

TEST(Trcerrno, ZeroAtStartAndNotTouchedByUtilities) {
    // Holds only while nothing earlier in this process has set trcerrno.
    EXPECT_EQ(trcerrno, 0);
    trcstrerror(ETRC_OPEN);
    check_header("/nonexistent/a_000001.trc");
    get_last_tracing_seq("/nonexistent", "a");
    EXPECT_EQ(trcerrno, 0);
}

} // namespace
