// Positions: the loader's position after each record, standing exactly
// after a saved one, identity checks that report a rewritten file, and the
// text form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "consumers_kit.h"
#include "kit.h"
#include "tracing.h"

using consumertest::rec;
using consumertest::write_records;

namespace {

// Checks that a saved position brings a reader back to exactly the next record, or is refused with
// a status that says why. The tests write traces with the shared kit, read some records, keep what
// position() returns, and then seek with it, often in a fresh reader so that no state carries
// over. Since the kit numbers its records from 1 in the sequence field, the next record read shows
// where a reader stands. A position names a file, an offset and a frame index, and carries the
// commit change number and tx_index by which the frame is recognised.
std::vector<int> read_rest(zel::reader &r) {
    std::vector<int> out;
    while (auto x = r.next()) out.push_back(x->sequence);
    return out;
}

// The small size limit forces rotations, so some positions stand at the end of one file while the
// next record is in another.
TEST(Position, EveryPositionResumesAtTheNextRecordAcrossFiles) {
    zeltest::TempDir d;
    write_records(d.path(), "t", 1, 60, 1024);
    zel::reader r(d.path(), "t");
    ASSERT_EQ(r.seek_begin(), TRC_FIRST_FRAME_OFFSET);
    std::vector<zel::position> after;
    std::vector<int> seqs;
    // With this entry after[i] is the position once i records have been read. Seeking to it must
    // leave 60 - i records, the first being seqs[i]; after[60] leaves none.
    after.push_back(*r.position()); // the start of file 1
    EXPECT_EQ(after[0].index, 0);
    while (auto x = r.next()) {
        seqs.push_back(x->sequence);
        const std::optional<zel::position> p = r.position();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->commit_dsn, x->commit_dsn);
        EXPECT_EQ(p->tx_index, x->tx_index);
        after.push_back(*p);
    }
    ASSERT_EQ(seqs.size(), 60u);
    EXPECT_GT(after.back().seq, 3); // several files
    for (size_t i = 0; i < after.size(); ++i) {
        zel::reader q(d.path(), "t");
        ASSERT_EQ(q.seek(after[i]), zel::position_status::ok) << after[i].to_string();
        const std::vector<int> rest = read_rest(q);
        ASSERT_EQ(rest.size(), seqs.size() - i) << after[i].to_string();
        if (!rest.empty()) {
            EXPECT_EQ(rest.front(), seqs[i]);
        }
        // The text form names the same frame.
        EXPECT_EQ(zel::position::parse(after[i].to_string()), after[i]);
    }
}

TEST(Position, AMovedLoaderNamesTheFrameThatEndsWhereItStands) {
    zeltest::TempDir d;
    // With limit 0 the test counts on all ten records sharing file 1, so that frame 4 holds record
    // 4.
    write_records(d.path(), "t", 1, 10, 0);
    zel::reader r(d.path(), "t"); // at the end of the newest file
    const std::optional<zel::position> end = r.position();
    ASSERT_TRUE(end);
    // Records 9 and 10 form one transaction, so both carry 10 * ((10 + 1) / 2) = 50.
    EXPECT_EQ(end->commit_dsn, rec(10).commit_dsn);
    r.seek_record(4); // before frame 4: after frame 3
    const std::optional<zel::position> p = r.position();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->index, 3);
    EXPECT_EQ(read_rest(r).front(), 4);
    r.seek_offset(TRC_FIRST_FRAME_OFFSET + 5); // inside a frame: no frame ends there
    tracing_position c;
    EXPECT_EQ(actloader_get_position(r.native(), &c), TRC_POS_NOFRAME);
}

TEST(Position, APositionThatDoesNotHoldIsReportedAndTheReaderStays) {
    zeltest::TempDir d;
    write_records(d.path(), "t", 1, 10, 0);
    zel::reader r(d.path(), "t");
    r.seek_begin();
    r.next();
    r.next();
    // good stands after record 2 and here after record 3. The two must differ, or a failed seek
    // that moved the reader to good would go unnoticed.
    const zel::position good = *r.position();
    r.next();
    const zel::position here = *r.position();
    struct Case {
        const char *what;
        zel::position p;
        zel::position_status want;
    };
    // Each copy of good gets one field changed, so each status can be traced to that field alone.
    zel::position other_index = good, other_dsn = good, other_tx = good, off = good, gone = good, bad = good;
    other_index.index += 7;
    other_dsn.commit_dsn.base += 1;
    other_tx.tx_index = static_cast<int16_t>(other_tx.tx_index + 1);
    off.offset += 3;
    gone.seq = 9;
    bad.seq = 0;
    const std::vector<Case> cases = {
        {"another index", other_index, zel::position_status::mismatch},
        {"another change number", other_dsn, zel::position_status::mismatch},
        {"another tx_index", other_tx, zel::position_status::mismatch},
        {"not a frame's offset", off, zel::position_status::no_frame},
        {"a file that is not there", gone, zel::position_status::no_file},
        {"malformed", bad, zel::position_status::invalid},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(r.seek(c.p), c.want) << c.what;
        // Checked after every refusal, because each case relies on the reader still standing where
        // the one before left it.
        EXPECT_EQ(*r.position(), here) << c.what << ": the reader stays";
    }
    EXPECT_EQ(r.seek(good), zel::position_status::ok);
    EXPECT_EQ(r.next()->sequence, 3);
}

TEST(Position, ARewrittenFileIsReportedNotTrusted) {
    zeltest::TempDir d;
    write_records(d.path(), "t", 1, 10, 0);
    zel::reader r(d.path(), "t");
    r.seek_begin();
    for (int i = 0; i < 5; ++i) r.next();
    const zel::position p = *r.position();
    // The same frames again, but other records: a file rewritten in place.
    zeltest::TempDir e;
    {
        zel::writer w(e.path(), "t");
        for (int n = 1; n <= 10; ++n) {
            zel::record x = rec(n);
            // Record 5 carried 30 and now carries 31. Offset and index still fit a frame, so only
            // the change number can give the rewrite away.
            x.commit_dsn.base += 1; // the same encoded length: the same offsets
            w.append(x);
        }
    }
    // The writer is gone by now, its scope having ended, so the file is moved only once its
    // writing is over.
    std::rename(zeltest::trace_path(e.path(), "t", 1).c_str(), zeltest::trace_path(d.path(), "t", 1).c_str());
    zel::reader q(d.path(), "t");
    EXPECT_EQ(q.seek(p), zel::position_status::mismatch);
}

TEST(Position, TextForms) {
    struct Case {
        const char *text;
        bool ok;
    };
    // The fields are file, offset, index, change number and tx_index. Index 0 stands for a file's
    // start and goes with a zero change number, so 0.0.1 is refused there. 4294967296 is one more
    // than 32 bits hold, and 40000 does not fit the 16 bits of tx_index. Spaces, a plus sign and a
    // missing field are refused too.
    const std::vector<Case> cases = {
        {"3:2099:2:0.0.120:0", true},     {"1:2048:0:0.0.0:0", true},    {"7:5000:1:1.2.3:-4", true},
        {"1:2048:0:0.0.1:0", false},      {"0:2048:1:0.0.1:0", false},   {"3:100:2:0.0.120:0", false},
        {"3:2099:2:0.0.120", false},      {"3:2099:2:0.0.120:0 ", false}, {" 3:2099:2:0.0.120:0", false},
        {"3:2099:2:0.0.4294967296:0", false}, {"3:2099:2:0.0.120:40000", false}, {"+3:2099:2:0.0.1:0", false},
        {"", false},
    };
    for (const Case &c : cases) {
        tracing_position p;
        ASSERT_EQ(tracing_position_parse(c.text, &p), c.ok) << c.text;
        // p has no initial value, so nothing may be read from it after a refusal.
        if (!c.ok) continue;
        char buf[96];
        ASSERT_GT(tracing_position_format(&p, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(tracing_position_format(nullptr, nullptr, 0), -1);
    EXPECT_EQ(actloader_get_position(nullptr, nullptr), TRC_POS_INVALID);
    EXPECT_EQ(actloader_set_position(nullptr, nullptr), TRC_POS_INVALID);
}

TEST(Position, TransactionsHeldBackAreNotCommittedPast) {
    zeltest::TempDir d;
    write_records(d.path(), "t", 1, 9, 0); // transactions {1, 2}, {3, 4}, ...
    zel::reader r(d.path(), "t");
    r.seek_begin();
    const std::optional<zel::transaction> t1 = r.next_transaction();
    ASSERT_TRUE(t1);
    const std::optional<zel::transaction> t2 = r.next_transaction();
    ASSERT_TRUE(t2);
    ASSERT_EQ(t2->back().sequence, 4);
    // Whatever the reader had to read past record 4 to see that the second transaction was over,
    // the saved position must stand right after record 4. Otherwise record 5 would be lost to the
    // consumer that resumes.
    r.commit("tx");
    zel::reader q(d.path(), "t");
    ASSERT_EQ(q.resume("tx"), zel::position_status::ok);
    EXPECT_EQ(q.next()->sequence, 5);
}

} // namespace
