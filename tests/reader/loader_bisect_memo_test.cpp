// Bisection through the reader's window and what its probes found: one
// reader, many positionings, stands where seek_scn stands every time, also
// when the file grew between two of them, when it moves between files,
// when frames are larger than the first window and when a long damaged span
// or inserted bytes (a shift) lie in the probes' way, the last frame's
// included.
#include <gtest/gtest.h>

#include <vector>

#include "kit.h"
#include "oracle.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

struct Loader {
    actloader_t *l;
    explicit Loader(const std::string &dir) : l(actloader("a", dir.c_str(), 0)) { EXPECT_NE(l, nullptr); }
    ~Loader() {
        if (l) l->tfree(l);
    }
};

// Transactions of one to three records, commit change numbers rising by 2
// from `commit`; every `big`-th record carries three values of 3000 bytes.
uint32_t append_transactions(Writer &w, uint32_t commit, int transactions, int big,
                             std::vector<uint32_t> *commits, uint32_t *n) {
    for (int t = 0; t < transactions; ++t) {
        commit += 2;
        commits->push_back(commit);
        const int records = 1 + t % 3;
        for (int i = 0; i < records; ++i) {
            ++*n;
            Record r = sample_record(*n, 2);
            if (big > 0 && *n % static_cast<uint32_t>(big) == 0)
                for (int16_t c = 3; c <= 5; ++c) r.column(c, std::string(3000, static_cast<char>('a' + c)));
            r.rec.header.tx_index = static_cast<int16_t>(i);
            r.rec.transaction.commit_dsn = ACDSN{0, 0, commit};
            EXPECT_TRUE(w.append(r));
        }
    }
    EXPECT_TRUE(w->tflush(w.w));
    return commit;
}

// Where seek_scn and the bisection stand for `target`, read from file seq
// by two readers; the bisecting one is kept from call to call.
void expect_same_place(actloader_t *linear, actloader_t *bisect, int seq, uint32_t target) {
    ACDSN d{0, 0, target};
    ASSERT_EQ(actloader_seek_sequence(linear, seq), seq);
    ASSERT_EQ(actloader_seek_sequence(bisect, seq), seq);
    const long want = linear->seek_scn(linear, &d);
    const long got = actloader_bisect_dsn(bisect, &d);
    EXPECT_EQ(got, want) << "file " << seq << ", change number " << target;
    EXPECT_EQ(bisect->ts.seqno, linear->ts.seqno) << "change number " << target;
    // And the record read there is the same.
    tracing_record a{}, b{};
    const long pa = linear->get_next_record(linear, &a);
    const long pb = bisect->get_next_record(bisect, &b);
    EXPECT_EQ(pb, pa);
    if (pa > 0 && pb > 0) {
        EXPECT_EQ(a.header.sequence, b.header.sequence);
    }
    free(a.data);
    free(b.data);
}

// Targets near the end first, then back and forth over the whole range.
std::vector<uint32_t> targets_of(const std::vector<uint32_t> &commits) {
    std::vector<uint32_t> t;
    for (size_t i = commits.size(); i-- > commits.size() - std::min<size_t>(commits.size(), 30);)
        t.push_back(commits[i] - (i % 2));
    for (size_t i = 0; i < commits.size(); i += 7) t.push_back(commits[(i * 13) % commits.size()] - (i % 2));
    t.push_back(0);
    t.push_back(commits.back() + 10);
    return t;
}

TEST(LoaderBisectMemo, OneReaderManyLookupsWhileTheFileGrows) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start(1);
    std::vector<uint32_t> commits;
    uint32_t n = 0;
    uint32_t commit = append_transactions(w, 10, 1500, 0, &commits, &n);
    Loader linear(dir.path()), bisect(dir.path());
    ASSERT_TRUE(linear.l && bisect.l);
    for (uint32_t t : targets_of(commits)) expect_same_place(linear.l, bisect.l, 1, t);
    // The file grows: what the probes found before still holds, and the
    // records after it are found too.
    commit = append_transactions(w, commit, 700, 0, &commits, &n);
    for (uint32_t t : targets_of(commits)) expect_same_place(linear.l, bisect.l, 1, t);
    (void)commit;
}

TEST(LoaderBisectMemo, MovingBetweenFiles) {
    TempDir dir;
    Writer w(dir.path(), "a", 64 * 1024);
    ASSERT_TRUE(w);
    w.start(1);
    std::vector<uint32_t> commits;
    uint32_t n = 0;
    append_transactions(w, 10, 1200, 0, &commits, &n);
    int files = 0;
    while (file_exists(trace_path(dir.path(), "a", files + 1))) ++files;
    ASSERT_GE(files, 3);
    Loader linear(dir.path()), bisect(dir.path());
    ASSERT_TRUE(linear.l && bisect.l);
    const std::vector<uint32_t> targets = targets_of(commits);
    for (size_t i = 0; i < targets.size(); ++i)
        expect_same_place(linear.l, bisect.l, 1 + static_cast<int>((i * 5) % static_cast<size_t>(files)), targets[i]);
}

TEST(LoaderBisectMemo, FramesLargerThanTheFirstWindow) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start(1);
    std::vector<uint32_t> commits;
    uint32_t n = 0;
    append_transactions(w, 10, 900, 3, &commits, &n);
    Loader linear(dir.path()), bisect(dir.path());
    ASSERT_TRUE(linear.l && bisect.l);
    for (uint32_t t : targets_of(commits)) expect_same_place(linear.l, bisect.l, 1, t);
}

TEST(LoaderBisectMemo, LongDamageAndInsertedBytes) {
    TempDir dir;
    std::vector<uint32_t> commits;
    {
        // Two files: the newest one whole, as a reader's constructor wants.
        Writer w(dir.path(), "a", 512 * 1024);
        ASSERT_TRUE(w);
        w.start(1);
        uint32_t n = 0;
        append_transactions(w, 10, 3000, 0, &commits, &n);
    }
    ASSERT_TRUE(file_exists(trace_path(dir.path(), "a", 2)));
    const std::string path = trace_path(dir.path(), "a", 1);
    const TraceFile t = parse_trace(path);
    ASSERT_GT(t.frames.size(), 2000u);
    Bytes f = read_bytes(path);
    // 100 KiB of frames overwritten with zero bytes a third of the way in,
    // and 777 bytes inserted at two thirds: frames after them lie away from
    // the offsets their openers hold.
    const size_t third = static_cast<size_t>(t.frames[t.frames.size() / 3].offset);
    for (size_t i = 0; i < 100 * 1024; ++i) f[third + i] = 0;
    const size_t two_thirds = static_cast<size_t>(t.frames[2 * t.frames.size() / 3].offset);
    f.insert(f.begin() + static_cast<long>(two_thirds), 777, static_cast<uint8_t>(0x28));
    write_file(path, f);
    Loader linear(dir.path()), bisect(dir.path());
    ASSERT_TRUE(linear.l && bisect.l);
    for (uint32_t target : targets_of(commits)) expect_same_place(linear.l, bisect.l, 1, target);
}

// Bytes inserted before the last frame of a closed file, or into the frame
// before it: no frame follows the last one to bear its new shift out, its
// closer ending the file does, as for the reader reading on.
TEST(LoaderBisectMemo, ShiftedLastFrame) {
    struct Case {
        bool into_previous; // into the middle of the next-to-last frame, else right before the last
        size_t bytes;
    };
    for (const Case c : {Case{false, 1}, Case{false, 7}, Case{true, 5}, Case{true, 40}}) {
        SCOPED_TRACE(std::string(c.into_previous ? "into the next-to-last frame, " : "before the last frame, ") +
                     std::to_string(c.bytes) + " bytes");
        TempDir dir;
        std::vector<uint32_t> commits;
        {
            // Several files (the newest one whole, as a reader's constructor
            // wants); transactions of one record, so that file 1 ends with
            // a tx_index 0 record.
            Writer w(dir.path(), "a", 64 * 1024);
            ASSERT_TRUE(w);
            w.start(1);
            for (uint32_t n = 1; n <= 600; ++n) {
                Record r = sample_record(n, 2);
                r.rec.header.tx_index = 0;
                r.rec.transaction.commit_dsn = ACDSN{0, 0, 10 + 2 * n};
                commits.push_back(10 + 2 * n);
                ASSERT_TRUE(w.append(r));
            }
        }
        ASSERT_TRUE(file_exists(trace_path(dir.path(), "a", 2)));
        const std::string path = trace_path(dir.path(), "a", 1);
        const TraceFile t = parse_trace(path);
        ASSERT_GT(t.frames.size(), 3u);
        const auto &last = t.frames[t.frames.size() - 1], &before = t.frames[t.frames.size() - 2];
        const size_t at = c.into_previous ? static_cast<size_t>(before.offset + 20) : static_cast<size_t>(last.offset);
        Bytes f = read_bytes(path);
        f.insert(f.begin() + static_cast<long>(at), c.bytes, static_cast<uint8_t>(0x28));
        write_file(path, f);
        Loader linear(dir.path()), bisect(dir.path());
        ASSERT_TRUE(linear.l && bisect.l);
        for (uint32_t target : targets_of(commits)) expect_same_place(linear.l, bisect.l, 1, target);
    }
}

} // namespace
