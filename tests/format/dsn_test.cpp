// Change numbers, database type names and the exported test record.
#include <gtest/gtest.h>

#include <cstring>

#include "tracing.h"

namespace {

// Pins the exact results of change number comparison, the naming of database type codes and the
// all-zero start of the exported record. The comparison tests run dsncmp over tables of word
// triples and check both the result and that the operands stay as they were. The naming test
// passes a marked buffer so that writes past the permitted length show up.
constexpr uint32_t kMax = 0xFFFFFFFFu;

// expected is the exact return value, not just its sign: 3, 2 or 1 names the deciding word (high,
// wrap, base), negative when l is smaller, and 0 means equal.
struct DsnCase {
    ACDSN l, r;
    int expected;
};

TEST(Dsncmp, OrdersWordByWordUnsigned) {
    const DsnCase cases[] = {
        {{0, 0, 0}, {0, 0, 0}, 0},
        {{7, 8, 9}, {7, 8, 9}, 0},
        {{1, 0, 0}, {0, kMax, kMax}, 3},      // high decides whatever follows
        {{0, kMax, kMax}, {1, 0, 0}, -3},
        {{5, 1, 0}, {5, 0, kMax}, 2},         // then wrap
        {{5, 0, kMax}, {5, 1, 0}, -2},
        {{0, 0, 0x80000000u}, {0, 0, 1}, 1},  // words compare unsigned
        {{0, 0, 1}, {0, 0, 0x80000000u}, -1},
        {{0x80000000u, 0, 0}, {0x7FFFFFFFu, 0, 0}, 3},
        {{0, 0x80000000u, 0}, {0, 1, 0}, 2},
        {{kMax, kMax, kMax - 1}, FFPADDING, -1},
    };
    for (const auto &c : cases) {
        // Working copies, so the memcmp checks below can hold them against the untouched table
        // entry.
        ACDSN l = c.l, r = c.r;
        EXPECT_EQ(dsncmp(&l, &r), c.expected)
            << "(" << l.high << "," << l.wrap << "," << l.base << ") vs (" << r.high
            << "," << r.wrap << "," << r.base << ")";
        EXPECT_EQ(memcmp(&l, &c.l, sizeof l), 0) << "left operand modified";
        EXPECT_EQ(memcmp(&r, &c.r, sizeof r), 0) << "right operand modified";
    }
}

TEST(Dsncmp, PaddingIsGreatestAndAllOnes) {
    const unsigned char ones[sizeof(ACDSN)] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(&FFPADDING, ones, sizeof ones), 0);
    EXPECT_EQ(dsncmp(&FFPADDING, &FFPADDING), 0);
    const ACDSN others[] = {{0, 0, 0}, {kMax, kMax, 0}, {kMax, 0, kMax}, {0, kMax, kMax},
                            {1, 2, 3}};
    for (const auto &o : others) {
        // Only the sign matters here; {kMax, kMax, 0} differs from the padding in base alone and
        // must still come out smaller.
        EXPECT_GT(dsncmp(&FFPADDING, &o), 0);
        EXPECT_LT(dsncmp(&o, &FFPADDING), 0);
    }
}

TEST(DatabaseType, NamesEveryCodeIntoTheCallersBuffer) {
    struct {
        unsigned char code;
        const char *name;
    } const cases[] = {
        {8, "ORACLE"},    {53, "SQLServer"}, {55, "Mysql"},      {65, "Altibase"},
        {70, "Cubrid"},   {113, "Tibero"},   {144, "Postgresql"}, {0, "Unknown"},
        {255, "Unknown"}, {9, "Unknown"},    {143, "Unknown"},
    };
    for (const auto &c : cases) {
        char buf[32];
        // A known fill makes each byte the call leaves alone recognisable afterwards.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(get_database_type_to_string(c.code, buf), buf);
        EXPECT_STREQ(buf, c.name) << "code " << int(c.code);
        // The copy is bounded to the 20 bytes a caller provides.
        for (size_t i = 20; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'x');
    }
}

TEST(TestRecord, IsZeroInitialised) {
    // Reads the record as raw bytes, so padding between fields counts too. No test here may write
    // to test_tr, or this one would depend on run order.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&test_tr);
    for (size_t i = 0; i < sizeof test_tr; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
}

} // namespace
