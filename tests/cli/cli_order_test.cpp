// zeltrace check on commit change numbers that go backwards from one
// transaction to the next, and the OrderCheck piece behind it.
#include <gtest/gtest.h>

#include "cli_util.h"
#include "order.h"
#include "text.h"
#include "kit.h"

namespace {

using clitest::zeltrace;
using zeltrace::OrderCheck;

// Feeds OrderCheck by hand, one record at a time, and compares the breaks it collects with the
// indexes listed in each case.
TEST(OrderCheck, ReportsEachTransactionThatGoesBackwards) {
    struct Rec {
        uint32_t commit;
        int tx_index;
    };
    // Only a record that begins a transaction is compared, so {5, 1} after {10, 0} is no break.
    // The first record added counts as a beginning even with index 2, which is why 40 after {50,
    // 2} is one.
    struct Case {
        const char *name;
        std::vector<Rec> recs;
        std::vector<size_t> breaks_at; // index of the record that begins the transaction
    } cases[] = {
        {"ascending", {{10, 0}, {10, 1}, {20, 0}, {30, 0}}, {}},
        {"equal numbers", {{10, 0}, {10, 0}, {10, 0}}, {}},
        {"inside a transaction is not looked at", {{10, 0}, {5, 1}, {20, 0}}, {}},
        {"one step back", {{10, 0}, {30, 0}, {20, 0}, {40, 0}}, {2}},
        {"twice", {{50, 0}, {40, 0}, {30, 0}}, {1, 2}},
        {"the first record begins a transaction", {{50, 2}, {40, 0}}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OrderCheck o;
        // Path and offset both carry the index, so a break shows which record caused it: in "one
        // step back" the 20 at index 2 must be reported as f2 at offset 2248.
        for (size_t i = 0; i < c.recs.size(); ++i)
            o.add("f" + std::to_string(i), 2048 + 100 * i, ACDSN{0, 0, c.recs[i].commit}, c.recs[i].tx_index);
        ASSERT_EQ(o.breaks().size(), c.breaks_at.size());
        for (size_t k = 0; k < c.breaks_at.size(); ++k) {
            EXPECT_EQ(o.breaks()[k].at.path, "f" + std::to_string(c.breaks_at[k]));
            EXPECT_EQ(o.breaks()[k].at.offset, 2048 + 100 * c.breaks_at[k]);
        }
    }
    // Word order decides, high word first.
    OrderCheck o;
    o.add("a", 1, ACDSN{1, 0, 0}, 0);
    // 0.9.9 is below 1.0.0 although both of its lower words are larger.
    o.add("a", 2, ACDSN{0, 9, 9}, 0);
    ASSERT_EQ(o.breaks().size(), 1u);
    EXPECT_EQ(OrderCheck::describe(o.breaks()[0]),
              "commit change number goes backwards: a offset 2 begins a transaction at 0.9.9, below 1.0.0 of the "
              "transaction at a offset 1");
}

TEST(CliCheck, CommitNumbersGoingBackwardsAreDamageWithFileAndOffset) {
    zeltest::TempDir tmp;
    // Transactions of three records, then the middle one once more.
    std::vector<zel::record> recs = clitest::numbered_range(0, 8);
    // The range includes both ends, so records 0 to 8 take indexes 0 to 8 and the repeated 3 to 5
    // take 9 to 11.
    for (const zel::record &r : clitest::numbered_range(3, 5)) recs.push_back(r);
    // The large limit keeps everything in one file, so both offsets in the message belong to the
    // same path.
    clitest::write_trace(tmp.path(), "o", recs, 1 << 20);
    const clitest::Run r = zeltrace({"check", tmp.path(), "o"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string f = clitest::trace_path(tmp.path(), "o", 1);
    const std::vector<uint64_t> frames = clitest::frame_offsets(f);
    // One frame per record, 9 + 3, which lets recs[i] and frames[i] be used side by side below.
    ASSERT_EQ(frames.size(), 12u);
    // The repeated transaction begins at index 9 and the one before it at index 6, so these two
    // are named, not the neighbouring record 8.
    const std::string expected = "sequence  DAMAGED: commit change number goes backwards: " + f + " offset " +
                                 std::to_string(frames[9]) + " begins a transaction at " +
                                 zeltrace::dsn_text(recs[9].commit_dsn.c()) + ", below " + zeltrace::dsn_text(recs[6].commit_dsn.c()) +
                                 " of the transaction at " + f + " offset " + std::to_string(frames[6]) + "\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    const clitest::Run j = zeltrace({"check", tmp.path(), "o", "--json"});
    // Records 10 and 11 lie inside the repeated transaction and add no problem of their own.
    EXPECT_EQ(clitest::json_of(j)["sequence"]["problems"].size(), 1u);
}

} // namespace
