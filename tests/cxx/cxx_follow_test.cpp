// Following a trace from C++: transactions() grouping by tx_index, the
// start of the trace and of a given file, and wait() at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zel/tracing.hpp>

#include "kit.h"

namespace {

using namespace std::chrono_literals;

const char kAlias[] = "orders";

// Record n of a transaction that begins with record `first`.
zel::record part(uint32_t n, uint32_t first) {
    zel::record r;
    r.timestamp = "2026-12-22 18:00:00";
    r.schema = "SALES";
    r.object = "T" + std::to_string(n);
    r.tx_index = static_cast<int16_t>(n - first);
    r.commit_dsn = {0, 0, 100 + first};
    r.tx_id = "TX" + std::to_string(first);
    return r;
}

// Transactions of the given sizes, appended in order; records are numbered
// from 1 across all of them.
void append_transactions(zel::writer &w, const std::vector<uint32_t> &sizes, uint32_t &n) {
    for (uint32_t size : sizes) {
        const uint32_t first = n;
        for (uint32_t i = 0; i < size; ++i) ASSERT_TRUE(w.append(part(n++, first)));
    }
    w.flush();
}

std::vector<size_t> sizes_of(zel::reader &rd, zel::tx_end end) {
    std::vector<size_t> got;
    for (const zel::transaction &tx : rd.transactions(end)) {
        EXPECT_EQ(tx.front().tx_index, 0);
        got.push_back(tx.size());
    }
    return got;
}

struct Follow : ::testing::Test {
    zeltest::TempDir dir;
    zel::writer w{dir.path(), kAlias, {.size = "8K"}};
    uint32_t n = 1;
    void SetUp() override { w.set_extract({0, 0, 1}, "2026-12-22 18:00:00"); }
};

TEST_F(Follow, TransactionsEndAtTheNextFirstRecordOrWhenCaughtUp) {
    append_transactions(w, {3, 1, 2}, n);
    zel::reader rd(dir.path(), kAlias);
    rd.seek_begin();
    // The last transaction stays held until its successor begins ...
    EXPECT_EQ(sizes_of(rd, zel::tx_end::next_first), (std::vector<size_t>{3, 1}));
    append_transactions(w, {4}, n);
    EXPECT_EQ(sizes_of(rd, zel::tx_end::next_first), (std::vector<size_t>{2}));
    // ... or is handed out where the trace has nothing more.
    EXPECT_EQ(sizes_of(rd, zel::tx_end::caught_up), (std::vector<size_t>{4}));
    EXPECT_FALSE(rd.next_transaction(zel::tx_end::caught_up));
}

// Every positioning drops what transactions() held back: the next record is
// the one at the new place, never one read before the move.
TEST_F(Follow, EveryPositioningDropsHeldRecords) {
    append_transactions(w, {2, 2, 2}, n); // T1 T2 | T3 T4 | T5 T6 at 101, 103, 105
    struct Case {
        const char *name;
        void (*move)(zel::reader &);
        const char *next;
    } cases[] = {
        {"seek_dsn", [](zel::reader &r) { r.seek_dsn({0, 0, 103}); }, "T5"},
        {"bisect_dsn", [](zel::reader &r) { r.bisect_dsn({0, 0, 103}); }, "T5"},
        {"bisect_dsn_in_file", [](zel::reader &r) { (void)r.bisect_dsn_in_file({0, 0, 103}); }, "T5"},
        {"search_file then seek", [](zel::reader &r) { r.search_file({0, 0, 103}); r.seek_begin(); }, "T1"},
        {"seek_begin", [](zel::reader &r) { r.seek_begin(); }, "T1"},
    };
    for (const Case &c : cases) {
        zel::reader rd(dir.path(), kAlias);
        rd.seek_begin();
        ASSERT_TRUE(rd.next_transaction()) << c.name; // T3 is held now
        c.move(rd);
        const auto r = rd.next();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->object, c.next) << c.name;
    }
}

TEST_F(Follow, HeldRecordsComeFirstFromNext) {
    append_transactions(w, {2, 2}, n);
    zel::reader rd(dir.path(), kAlias);
    rd.seek_begin();
    ASSERT_TRUE(rd.next_transaction());
    std::vector<std::string> rest;
    while (auto r = rd.next()) rest.push_back(r->object);
    EXPECT_EQ(rest, (std::vector<std::string>{"T3", "T4"}));
}

TEST_F(Follow, SeekBeginAndSeekSequenceAcrossRotations) {
    for (int i = 0; i < 300; ++i) append_transactions(w, {1}, n);
    ASSERT_GT(w.sequence(), 2);
    zel::reader rd(dir.path(), kAlias);
    EXPECT_FALSE(rd.next());
    EXPECT_EQ(rd.seek_begin(), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(rd.sequence(), 1);
    EXPECT_EQ(rd.next()->object, "T1");
    EXPECT_TRUE(rd.seek_sequence(2));
    EXPECT_EQ(rd.sequence(), 2);
    const auto first_of_2 = rd.next();
    ASSERT_TRUE(first_of_2);
    EXPECT_NE(first_of_2->object, "T1");
    EXPECT_FALSE(rd.seek_sequence(w.sequence() + 1));
    EXPECT_EQ(rd.sequence(), 2);
}

TEST_F(Follow, WaitReturnsForAnAppendAndTimesOutOtherwise) {
    append_transactions(w, {1}, n);
    zel::reader rd(dir.path(), kAlias);
    rd.wait(0ms); // sets up the watch
    EXPECT_FALSE(rd.next());
    EXPECT_FALSE(rd.wait(30ms));
    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        append_transactions(w, {1}, n);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(rd.wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    producer.join();
    const auto r = rd.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->object, "T2");
}

} // namespace
