// Positioning: by byte offset, by frame number, by change number, and the
// search for the file that holds a change number.
#include "reader_kit.h"

using namespace loadertest;

namespace {

// A record whose body takes 27 bytes (51-byte frames at 2048, 2099, ...).
Record tiny(uint32_t commit, int16_t tx_index = 0) {
    Record r;
    // A tx_index of 0 marks the first record of a transaction, and seek_scn stops only at such
    // records.
    r.r.header.tx_index = tx_index;
    r.r.transaction.commit_dsn = dsn(commit);
    return r;
}

// 27 bytes of body plus TRC_FRAME_OVERHEAD. Every offset below rests on this sum, so a change to
// the encoding or to tiny() moves them all; ByFrameNumberInTheOpenFile asserts the 27.
constexpr long kFrame = 51;
constexpr long kAt1 = TRC_FIRST_FRAME_OFFSET, kAt2 = kAt1 + kFrame, kAt3 = kAt2 + kFrame,
               kEnd3 = kAt3 + kFrame;

// Closed file 1 [10, 20) with records 11 and 12; current file 2 from 20
// with records 20, 21, 22 (the first with tx_index `first_tx_index`).
struct TwoFiles {
    Trace t;
    explicit TwoFiles(int16_t first_tx_index = 0) {
        t.start(1, dsn(10));
        t.append(1, tiny(11));
        t.append(1, tiny(12));
        t.close(1, dsn(20));
        t.start(2, dsn(20));
        t.append(2, tiny(20, first_tx_index));
        t.append(2, tiny(21));
        t.append(2, tiny(22));
    }
    actloader_t *loader() const { return actloader(t.alias().c_str(), t.dir().c_str(), 0); }
};

// Reads one record and so moves the reader on. 0 stands for "no record came back", which works
// only because no record read through it has commit number 0.
uint32_t commit_of_next(Reader &r) {
    Record got;
    return r.next(&got) > 0 ? got.r.transaction.commit_dsn.base : 0;
}

// A negative offset makes seek_position report the place without moving.
long position(Reader &r) { return r->seek_position(r.get(), -1); }

} // namespace

TEST(LoaderSeek, ByFrameNumberInTheOpenFile) {
    ASSERT_EQ(encode(tiny(20)).size(), 27u);
    // Frame numbers start at 1 and anything lower counts as 1. Past the last frame the seek stops
    // at the end of the file: frame 10 of 3 gives 2048 + 3 * 51 = 2201, where the next read finds
    // nothing.
    const struct {
        long n;
        long at;
        uint32_t next_commit; // 0: nothing to read there
    } cases[] = {{1, kAt1, 20}, {0, kAt1, 20}, {-5, kAt1, 20}, {2, kAt2, 21}, {3, kAt3, 22}, {10, kEnd3, 0}};
    TwoFiles f;
    for (const auto &c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.n));
        // A fresh reader for each case, so that no result depends on where the case before left
        // off.
        Reader r(f.loader());
        ASSERT_NE(r.get(), nullptr);
        EXPECT_EQ(r->seek_record(r.get(), c.n), c.at);
        EXPECT_EQ(r->ts.seqno, 2);
        EXPECT_EQ(commit_of_next(r), c.next_commit);
    }
}

TEST(LoaderSeek, ByFrameNumberCountsOnIntoTheNextFile) {
    TwoFiles f;
    Reader r(f.loader());
    ACDSN in1 = dsn(15);
    // Counting starts in the file the reader stands in, and a new loader stands in file 2. Without
    // this search, frame 4 would lie past the three frames there.
    ASSERT_EQ(r->search_file_scn(r.get(), &in1), 1);
    EXPECT_EQ(r->seek_record(r.get(), 4), kAt2); // 2 frames of file 1, 1 of file 2
    EXPECT_EQ(r->ts.seqno, 2);
    EXPECT_EQ(commit_of_next(r), 21u);
}

TEST(LoaderSeek, ByFrameNumberPassesAFileWithoutFrames) {
    Trace t;
    t.start(1, dsn(10));
    t.close(1, dsn(20));
    t.start(2, dsn(20));
    for (uint32_t c = 20; c < 23; ++c) t.append(2, tiny(c));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN in1 = dsn(15);
    ASSERT_EQ(r->search_file_scn(r.get(), &in1), 1);
    // File 1 adds nothing to the count, so frame 2 is the second frame of file 2, at 2099.
    EXPECT_EQ(r->seek_record(r.get(), 2), kAt2);
    EXPECT_EQ(r->ts.seqno, 2);
}

TEST(LoaderSeek, ByByteOffset) {
    TwoFiles f;
    Reader r(f.loader());
    EXPECT_EQ(r->seek_position(r.get(), kAt2), kAt2);
    EXPECT_EQ(commit_of_next(r), 21u);
    EXPECT_EQ(r->seek_position(r.get(), -7), kAt3); // a negative offset moves nothing
    // An offset past the end is taken as given, not cut back to the file's 2201 bytes; only the
    // read that follows shows that nothing is there.
    EXPECT_EQ(r->seek_position(r.get(), 100000), 100000);
    EXPECT_EQ(r.next(), 0);
}

TEST(LoaderSeek, ByChangeNumberInTheOpenFile) {
    // The seek stops at the first transaction start whose commit number is greater than the
    // target. Target 21 passes records 20 and 21 and stops at 22. With first_tx_index 1, target 5
    // passes record 20 although 20 > 5, because it does not start a transaction, and stops at 21.
    const struct {
        const char *name;
        int16_t first_tx_index;
        uint32_t target;
        long at;
        uint32_t next_commit;
    } cases[] = {
        {"below every record", 0, 5, kAt1, 20},
        {"below every record, first not a transaction start", 1, 5, kAt2, 21},
        {"equal to the second record", 0, 21, kAt3, 22},
        {"at or beyond every record", 0, 22, kEnd3, 0},
        {"far beyond", 0, 1000, kEnd3, 0},
    };
    TwoFiles f0, f1(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.first_tx_index == 0 ? f0.loader() : f1.loader());
        ACDSN target = dsn(c.target);
        EXPECT_EQ(r->seek_scn(r.get(), &target), c.at);
        EXPECT_EQ(r->ts.seqno, 2);
        EXPECT_EQ(commit_of_next(r), c.next_commit);
    }
}

TEST(LoaderSeek, ByChangeNumberFollowsIntoTheNextFile) {
    TwoFiles f;
    Reader r(f.loader());
    ACDSN last_of_1 = dsn(12);
    ASSERT_EQ(r->search_file_scn(r.get(), &last_of_1), 1);
    // No record in file 1 is greater than 12, so the seek goes on into file 2. The returned offset
    // counts within that file and equals the first frame's offset in file 1 too; only the sequence
    // number tells them apart.
    EXPECT_EQ(r->seek_scn(r.get(), &last_of_1), kAt1);
    EXPECT_EQ(r->ts.seqno, 2);
    EXPECT_EQ(commit_of_next(r), 20u);
}

TEST(LoaderSeek, ByChangeNumberPassesDamage) {
    Trace t;
    t.start(1, dsn(10));
    t.append(1, tiny(11));
    t.append_body(1, "\x93\x90\x90"); // not a record
    t.append(1, tiny(13));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN target = dsn(11);
    // The frame that is no record takes 3 bytes of body plus the overhead. The seek steps over it
    // and stands at record 13, not at the frame it could not decode.
    EXPECT_EQ(r->seek_scn(r.get(), &target), kAt2 + 3 + TRC_FRAME_OVERHEAD);
    EXPECT_EQ(commit_of_next(r), 13u);
}

// Files 1 [10, 20), 2 [20, 30) closed, 3 current from 30; two records each.
struct ThreeFiles {
    Trace t;
    ThreeFiles() {
        for (int seq = 1; seq <= 3; ++seq) {
            // File k holds commits 10k and 10k + 5. Its closing number equals the next file's
            // starting number, so the ranges leave no hole.
            const uint32_t begin = static_cast<uint32_t>(seq * 10);
            t.start(seq, dsn(begin));
            t.append(seq, tiny(begin));
            t.append(seq, tiny(begin + 5));
            if (seq < 3) t.close(seq, dsn(begin + 10));
        }
    }
};

TEST(LoaderSearch, FindsTheFileThatHoldsAChangeNumber) {
    const struct {
        uint32_t target;
        long seq;
        long at; // where the stream stands afterwards
        bool is_current;
    } cases[] = {
        {25, 2, kAt1, false},
        {20, 2, kAt1, false},
        {30, 3, kAt3, true}, // the boundary belongs to the later file
        {35, 3, kAt3, true}, // the open file is kept where it was: its end
        {5, 1, kAt1, false},
        {10, 1, kAt1, false},
    };
    ThreeFiles f;
    for (const auto &c : cases) {
        SCOPED_TRACE("change number " + std::to_string(c.target));
        Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
        ASSERT_NE(r.get(), nullptr);
        // With two frames in file 3, kAt3 is the end of the file, not a third frame: a new loader
        // stands behind the last record. The cases that keep the open file expect this same
        // offset.
        ASSERT_EQ(r->seek_position(r.get(), -1), kAt3);
        ACDSN target = dsn(c.target);
        EXPECT_EQ(r->search_file_scn(r.get(), &target), c.seq);
        EXPECT_EQ(r->ts.seqno, c.seq);
        EXPECT_EQ(r->filepath, f.t.path(static_cast<int>(c.seq)));
        EXPECT_EQ(position(r), c.at);
        EXPECT_EQ(r->is_current, c.is_current);
    }
}

TEST(LoaderSearch, StartsFromTheNewestFile) {
    ThreeFiles f;
    Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
    ACDSN old = dsn(1), late = dsn(31);
    ASSERT_EQ(r->search_file_scn(r.get(), &old), 1);
    EXPECT_EQ(r->search_file_scn(r.get(), &late), 3);
    // File 3 was left for file 1 and is entered anew, so the reader stands at its first frame and
    // not at the end where the loader first stood.
    EXPECT_EQ(position(r), kAt1);
}

TEST(LoaderSearch, EndsOnTheOldestFileLeft) {
    Trace t;
    for (int seq = 5; seq <= 9; ++seq) {
        t.start(seq, dsn(static_cast<uint32_t>(seq * 10)));
        t.append(seq, tiny(static_cast<uint32_t>(seq * 10)));
        if (seq < 9) t.close(seq, dsn(static_cast<uint32_t>(seq * 10 + 10)));
    }
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    // Lower than anything in the trace. The walk back ends at file 5, the oldest there is, and
    // does not need the numbering to start at 1.
    ACDSN old = dsn(1);
    EXPECT_EQ(r->search_file_scn(r.get(), &old), 5);
    EXPECT_EQ(r->filepath, t.path(5));
}

// search_file_scn then seek_scn with the same change number: exactly the
// records committed after it, across files.
TEST(LoaderSearch, ThenSeekReadsExactlyWhatFollows) {
    ThreeFiles f;
    const std::vector<uint32_t> all = {10, 15, 20, 25, 30, 35};
    for (uint32_t target : {0u, 10u, 12u, 15u, 20u, 29u, 30u, 35u, 99u}) {
        SCOPED_TRACE("change number " + std::to_string(target));
        Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
        ACDSN d = dsn(target);
        // The search must come first, since seek_scn does not go back to earlier files. For target
        // 30 the search keeps file 3 at its end, and seek_scn still finds record 35 before that
        // place. For 29 it picks file 2, which has nothing greater, and the seek goes on to record
        // 30 in file 3.
        r->search_file_scn(r.get(), &d);
        r->seek_scn(r.get(), &d);
        std::vector<uint32_t> got, want;
        for (const Record &rec : r.drain()) got.push_back(rec.r.transaction.commit_dsn.base);
        // Strictly greater: target 20 wants 25, 30 and 35, while 35 and 99 want nothing.
        for (uint32_t c : all)
            if (c > target) want.push_back(c);
        EXPECT_EQ(got, want);
    }
}
