// Appending records: the first frame's layout, rotation by size and time,
// what a rotation leaves in both files' headers, forced close, and the
// writer shared between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kit.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

// `base` only tells records apart. The encoding stays at 27 bytes for the values used here, so
// offsets can be worked out by hand: one frame takes 12 + 27 + 12 = 51 bytes.
Record zero_record(uint32_t base = 0) {
    Record r;
    r.rec.transaction.commit_dsn = ACDSN{0, 0, base};
    return r;
}

TEST(FirstAppend, HeaderThenFrameAtOffset2048) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start(5, "2024-01-01 00:00:00");
    const std::string path = trace_path(dir.path(), "a", 1);
    // Starting fills in the extract in memory only. The file exists but stays empty until the
    // first append writes the 2048-byte header and the frame behind it.
    EXPECT_EQ(file_size(path), 0);

    Record r = zero_record();
    ASSERT_TRUE(w.append(r));
    EXPECT_EQ(w->ts.tba, 2099u); // 2048 + 12 + 27 + 12
    // `index` is the number the next frame will get, so it runs one ahead of the frame just
    // written.
    EXPECT_EQ(w->index, 2u);
    // Unless TRC_OPT_FLUSH is set, the frame may still wait in the stream although ts.tba already
    // counts it. parse_trace reads the file, so the flush has to come first.
    ASSERT_TRUE(w->tflush(w.w));

    const TraceFile t = parse_trace(path);
    EXPECT_EQ(t.size, 2099u);
    ASSERT_EQ(t.frames.size(), 1u);
    const Frame &f = t.frames[0];
    EXPECT_EQ(f.offset, 2048u);
    EXPECT_EQ(f.opener.index, 1);
    // The length covers only the bytes between the two brackets, while tba is the frame's own
    // start offset. A second frame in this file would carry 2099.
    EXPECT_EQ(f.opener.length, 27);
    EXPECT_EQ(f.opener.tba, 2048u);
    EXPECT_EQ(f.closer.index, 1);
    EXPECT_EQ(f.closer.tba, 0u);

    // The header on disk is the instance's image with its checksum.
    EXPECT_EQ(memcmp(&t.header, &w->header, sizeof t.header), 0);
    EXPECT_TRUE(checksum_header(&t.header));
    EXPECT_TRUE(is_current(t.header));
    EXPECT_EQ(t.header.extract.begin_commit_dsn.base, 5u);
    EXPECT_STREQ(t.header.extract.begin_timestamp, "2024-01-01 00:00:00");
    EXPECT_STREQ(t.header.extract.alias, "a");
    EXPECT_STREQ(t.header.extract.version, "1.0.0.3");
    EXPECT_STREQ(t.header.meta.filename, path.c_str());
    EXPECT_TRUE(all_ff(t.header.extract.end_timestamp, sizeof t.header.extract.end_timestamp));
    EXPECT_EQ(check_tracing(path.c_str()), 0);
    EXPECT_EQ(check_header(path.c_str()), 0);
}

// Whether the second 27-byte record rotates: 2099 + 27 against the limit.
struct SizeBoundary {
    // The check adds the record's 27 bytes but not its 24 bytes of brackets. With 2126 the sum is
    // not above the limit, so the record stays and its frame ends at 2150; with 2125 it is above
    // and the record opens file 2. Zero and negative values mean no limit.
    int64_t rotateoffset;
    bool rotates;
};

// gtest finds this through the namespace of its argument, so it has to stay in the same namespace
// as the struct.
void PrintTo(const SizeBoundary &c, std::ostream *os) { *os << "limit " << c.rotateoffset; }

class SizeRotation : public ::testing::TestWithParam<SizeBoundary> {};

TEST_P(SizeRotation, SecondRecordAgainstTheLimit) {
    const SizeBoundary c = GetParam();
    TempDir dir;
    Writer w(dir.path(), "a", c.rotateoffset);
    ASSERT_TRUE(w);
    w.start();
    // Even the strictest positive limit lets the first record in, since 2048 + 27 = 2075 is below
    // 2125. Only the second one can cause a switch.
    Record r1 = zero_record(1), r2 = zero_record(2);
    ASSERT_TRUE(w.append(r1));
    ASSERT_TRUE(w.append(r2));
    EXPECT_EQ(w->ts.seqno, c.rotates ? 2 : 1);
    w.close();
    const TraceFile f1 = parse_trace(trace_path(dir.path(), "a", 1));
    EXPECT_EQ(f1.frames.size(), c.rotates ? 1u : 2u);
    EXPECT_EQ(file_exists(trace_path(dir.path(), "a", 2)), c.rotates);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SizeRotation,
                         ::testing::Values(SizeBoundary{2126, false}, SizeBoundary{2125, true},
                                           SizeBoundary{0, false}, SizeBoundary{-1, false}));

// A trace cut into several files: every frame whole, each file's frames
// indexed from 1, consecutive files meeting at one change number, closed
// files finalised and the last one current.
TEST(SizeRotation, FilesChainAtOneChangeNumber) {
    TempDir dir;
    Writer w(dir.path(), "a", 2400);
    ASSERT_TRUE(w);
    w.start(1, "start");
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 20; ++i) recs.push_back(sample_record(i));
    for (auto &r : recs) ASSERT_TRUE(w.append(r));
    const int last = w->ts.seqno;
    // At least four files are wanted, so that the loop below sees a first file, several in the
    // middle and a last one.
    ASSERT_GT(last, 3);
    // Closing this way does not finalise: the last file keeps its FF end fields, which the final
    // branch of the loop relies on. Only a rotation or force_close writes an end.
    w.close();

    // Runs through `recs` across all files without being reset, so a record lost or written twice
    // at a switch shifts every later comparison.
    size_t next = 0;
    for (int seq = 1; seq <= last; ++seq) {
        const std::string path = trace_path(dir.path(), "a", seq);
        SCOPED_TRACE(path);
        const TraceFile t = parse_trace(path);
        ASSERT_FALSE(t.frames.empty());
        EXPECT_TRUE(checksum_header(&t.header));
        EXPECT_STREQ(t.header.meta.filename, path.c_str());
        for (size_t i = 0; i < t.frames.size(); ++i) {
            EXPECT_EQ(t.frames[i].opener.index, static_cast<int32_t>(i + 1));
            ASSERT_LT(next, recs.size());
            EXPECT_EQ(t.frames[i].record, expected(recs[next].rec));
            ++next;
        }
        // `next` has already moved past this file's frames, so stepping back by their count gives
        // the file's first record. If file 1 held 3 frames, `next` would be 3: recs[0] opened that
        // file and recs[3] opens file 2.
        const tracing_record &first = recs[next - t.frames.size()].rec;
        if (seq > 1) {
            // Opened by its first record.
            EXPECT_EQ(dsncmp(&t.header.extract.begin_commit_dsn, &first.transaction.commit_dsn), 0);
            EXPECT_STREQ(t.header.extract.begin_timestamp, first.header.timestamp);
        }
        if (seq < last) {
            // Closed by the next file's first record.
            const tracing_record &closer = recs[next].rec;
            EXPECT_EQ(dsncmp(&t.header.extract.end_commit_dsn, &closer.transaction.commit_dsn), 0);
            EXPECT_STREQ(t.header.extract.end_timestamp, closer.header.timestamp);
            // check_header answers -5 for a file whose end has been filled in and 0 for one that
            // is still current.
            EXPECT_EQ(check_header(path.c_str()), -5);
            EXPECT_EQ(file_mode(path), 0644u);
        } else {
            EXPECT_TRUE(is_current(t.header));
            EXPECT_TRUE(all_ff(t.header.extract.end_timestamp, 24));
        }
        // Each file stays within the limit plus one frame's brackets, unless
        // it holds a single record.
        if (t.frames.size() > 1) {
            // A record is let in while ts.tba plus its length is at most 2400, and the brackets
            // come on top of that. A lone record is exempt because it is written whatever its
            // size.
            EXPECT_LE(t.size, 2400u + TRC_FRAME_OVERHEAD);
        }
    }
    EXPECT_EQ(next, recs.size());
}

TEST(SizeRotation, RecordLargerThanTheLimitIsNotSplit) {
    TempDir dir;
    Writer w(dir.path(), "a", 3000);
    ASSERT_TRUE(w);
    w.start();
    Record small = sample_record(1);
    Record big = sample_record(2, 0);
    // This column alone breaks the limit even in a fresh file, as 2048 + 4000 is above 3000. The
    // writer must switch once and then write the record whole, not go on rotating in search of
    // room.
    big.column(1, std::string(4000, 'b'));
    ASSERT_TRUE(w.append(small));
    ASSERT_TRUE(w.append(big));
    EXPECT_EQ(w->ts.seqno, 2);
    w.close();
    const TraceFile t = parse_trace(trace_path(dir.path(), "a", 2));
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.frames[0].record, expected(big.rec));
}

TEST(TimeRotation, DeadlineInThePastRotatesAtOnce) {
    TempDir dir;
    // The size limit is 0, so a switch in this test can only come from the deadline.
    Writer w(dir.path(), "a", 0, 3600);
    ASSERT_TRUE(w);
    ASSERT_GT(w->nextrotate, 0);
    w.start();
    Record r1 = sample_record(1), r2 = sample_record(2), r3 = sample_record(3);
    ASSERT_TRUE(w.append(r1));
    EXPECT_EQ(w->ts.seqno, 1);
    // One second after the epoch is long past, which saves waiting for the hour. The append
    // switches before it writes, so r2 becomes the first frame of file 2 and r3 joins it under the
    // new deadline.
    w->nextrotate = 1;
    ASSERT_TRUE(w.append(r2));
    EXPECT_EQ(w->ts.seqno, 2);
    EXPECT_GT(w->nextrotate, 1) << "the new file gets a fresh deadline";
    ASSERT_TRUE(w.append(r3));
    EXPECT_EQ(w->ts.seqno, 2);
    w.close();
    EXPECT_EQ(parse_trace(trace_path(dir.path(), "a", 1)).frames.size(), 1u);
    const TraceFile t2 = parse_trace(trace_path(dir.path(), "a", 2));
    ASSERT_EQ(t2.frames.size(), 2u);
    EXPECT_EQ(t2.frames[0].record, expected(r2.rec));
}

TEST(TimeRotation, NoIntervalNeverRotatesByTime) {
    TempDir dir;
    Writer w(dir.path(), "a", 0, -5);
    ASSERT_TRUE(w);
    // A negative interval is stored as 0. A nextrotate of 0 has to mean no deadline: taken as a
    // time it would be long past, and each append would rotate.
    EXPECT_EQ(w->rotateinterval, 0);
    EXPECT_EQ(w->nextrotate, 0);
    EXPECT_EQ(w->rotateoffset, 0u);
    w.start();
    for (uint32_t i = 1; i <= 5; ++i) {
        Record r = sample_record(i);
        ASSERT_TRUE(w.append(r));
    }
    EXPECT_EQ(w->ts.seqno, 1);
}

// A rotation whose next file cannot be opened: the current file stays open
// and current, and the record goes into it.
TEST(Rotation, FailedSwitchKeepsTheCurrentFile) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start();
    Record r1 = sample_record(1), r2 = sample_record(2), r3 = sample_record(3);
    ASSERT_TRUE(w.append(r1));
    ASSERT_TRUE(w->tflush(w.w));
    w->rotateoffset = w->ts.tba; // the next record goes past it
    const std::string p1 = trace_path(dir.path(), "a", 1);
    const Bytes before = read_bytes(p1);
    ASSERT_EQ(mkdir(trace_path(dir.path(), "a", 2).c_str(), 0755), 0); // blocks the next file
    const int32_t nextrotate = w->nextrotate;
    const uint32_t index = w->index;

    EXPECT_TRUE(w.append(r2));
    EXPECT_EQ(w->ts.seqno, 1);
    EXPECT_EQ(w->index, index + 1);
    // The failed attempt must leave number, path and deadline as they were, because the writer
    // carries on in file 1 and tries again at the next append.
    EXPECT_EQ(w->nextrotate, nextrotate);
    EXPECT_STREQ(w->filepath, p1.c_str());
    EXPECT_TRUE(is_current(w->header));
    ASSERT_TRUE(w->tflush(w.w));
    EXPECT_EQ(check_header(p1.c_str()), 0);
    const Bytes after = read_bytes(p1);
    ASSERT_GT(after.size(), before.size());
    // The old bytes include the header, so an end stamped there during the attempted switch must
    // not remain on disk.
    EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<long>(before.size())), before);
    EXPECT_EQ(check_tracing(p1.c_str()), 0);

    ASSERT_EQ(rmdir(trace_path(dir.path(), "a", 2).c_str()), 0);
    EXPECT_TRUE(w.append(r3)); // the next try rotates
    EXPECT_EQ(w->ts.seqno, 2);
}

TEST(ForceClose, FinalisesTheFileForGood) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start();
    Record r = sample_record(1);
    ASSERT_TRUE(w.append(r));
    ACDSN end{1, 2, 3};
    char ts[] = "2024-12-31 23:59:59.123456789"; // longer than the field
    // The field holds 23 characters and a terminator, so the 29 characters of `ts` lose their last
    // six.
    EXPECT_TRUE(w->force_close(w.w, &end, ts));
    EXPECT_EQ(w->fp, nullptr);

    const std::string path = trace_path(dir.path(), "a", 1);
    const TraceFile t = parse_trace(path);
    EXPECT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(dsncmp(&t.header.extract.end_commit_dsn, &end), 0);
    EXPECT_STREQ(t.header.extract.end_timestamp, "2024-12-31 23:59:59.123");
    EXPECT_EQ(check_header(path.c_str()), -5);
    // check_tracing still returns 0 for a finalised file; it is check_header that tells closed
    // from current.
    EXPECT_EQ(check_tracing(path.c_str()), 0);
    EXPECT_EQ(file_mode(path), 0644u);

    // Nothing reaches a closed writer.
    EXPECT_FALSE(w->force_close(w.w, &end, ts));
    const uint32_t tba = w->ts.tba, index = w->index;
    EXPECT_FALSE(w.append(r));
    EXPECT_EQ(w->ts.tba, tba);
    EXPECT_EQ(w->index, index);
    tracing_file_header h{};
    // A successful save_header stamps the checksum into the caller's record. If 77 is still there,
    // the refusal came before the record was touched.
    h.meta.cksum = 77;
    EXPECT_FALSE(w->save_header(w.w, &h));
    EXPECT_EQ(h.meta.cksum, 77u);
    EXPECT_FALSE(w->load_header(w.w, &h));
    EXPECT_TRUE(w->tflush(w.w)); // nothing to flush
}

TEST(ForceClose, WithFFPaddingLeavesTheFileCurrent) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start();
    Record r = sample_record(1);
    ASSERT_TRUE(w.append(r));
    // This is the end number set_extract gives an open file, so a file closed with it still passes
    // check_header as current.
    ACDSN end = FFPADDING;
    char ts[] = "x";
    EXPECT_TRUE(w->force_close(w.w, &end, ts));
    EXPECT_EQ(check_header(trace_path(dir.path(), "a", 1).c_str()), 0);
}

// Flushing: with TRC_OPT_FLUSH every frame is in the file when append
// returns; without it frames wait in the stream until tflush.
TEST(Flush, FrameReachesTheFileWithTheOptionOrTflush) {
    for (const int options : {0, TRC_OPT_FLUSH}) {
        SCOPED_TRACE(options);
        TempDir dir;
        Writer w(dir.path(), "a", 0, 0, options);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->trcflush, options == TRC_OPT_FLUSH);
        w.start();
        const std::string path = trace_path(dir.path(), "a", 1);
        Record r = sample_record(1);
        ASSERT_TRUE(w.append(r));
        // The header is in the file after the first append in both modes. Without the option only
        // the frame waits in the stream, so ts.tba is ahead of the file size until tflush.
        EXPECT_EQ(file_size(path), options ? static_cast<off_t>(w->ts.tba) : TRC_HEADER_SIZE);
        EXPECT_TRUE(w->tflush(w.w));
        EXPECT_EQ(file_size(path), static_cast<off_t>(w->ts.tba));
        EXPECT_EQ(check_tracing(path.c_str()), 0);
    }
}

TEST(Flush, NullInstance) {
    actracer_t *w = nullptr;
    TempDir dir;
    Writer real(dir.path());
    ASSERT_TRUE(real);
    // A null instance has no function pointers to call through, so another one lends its own. What
    // counts is the instance passed as the argument.
    EXPECT_FALSE(real->tflush(w));
    real->tfree(w); // does nothing
    EXPECT_FALSE(real->save_header(w, &real->header));
    EXPECT_FALSE(real->load_header(w, nullptr));
    EXPECT_FALSE(real->append_record(w, nullptr));
}

// Eight threads append through one writer: every frame whole, the indices
// 1..N once each, ts.tba the file size.
TEST(Threads, EightAppendersOneWriter) {
    constexpr int kThreads = 8, kEach = 200;
    TempDir dir;
    Writer w(dir.path(), "a", 0, 0, TRC_OPT_THREADSAFE);
    ASSERT_TRUE(w);
    ASSERT_NE(w->mutex, nullptr);
    w.start();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The numbers run from 0 to 1599 without repeats: thread 2, for example, starts at
                // 400. A lost or doubled record therefore shows in the set of sequences.
                Record r = sample_record(static_cast<uint32_t>(t * kEach + i), i % 4);
                if (!w.append(r)) ++failures;
                // Flushes at 0, 50, 100 and 150, so that tflush also competes with the appends of
                // other threads.
                if (i % 50 == 0 && !w->tflush(w.w)) ++failures;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(w->tflush(w.w));
    const std::string path = trace_path(dir.path(), "a", 1);
    EXPECT_EQ(static_cast<off_t>(w->ts.tba), file_size(path));

    const TraceFile t = parse_trace(path);
    ASSERT_EQ(t.frames.size(), static_cast<size_t>(kThreads * kEach));
    std::set<int32_t> indices;
    std::set<int64_t> sequences;
    for (const Frame &f : t.frames) {
        indices.insert(f.opener.index);
        sequences.insert(f.record.sequence);
    }
    // As many distinct indices as frames, with 1 the smallest and 1600 the largest, leave no room
    // for a gap or a repeat.
    EXPECT_EQ(indices.size(), t.frames.size());
    EXPECT_EQ(*indices.begin(), 1);
    EXPECT_EQ(*indices.rbegin(), kThreads * kEach);
    EXPECT_EQ(sequences.size(), t.frames.size());
}

} // namespace
