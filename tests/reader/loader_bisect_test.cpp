// Positioning by change number by bisection (actloader_bisect_dsn) against
// seek_scn, which reads every frame: on traces whose commit change numbers
// never go back both stand at the same place, for every change number and
// from every file; where the numbers go back the bisection says so.
#include <gtest/gtest.h>

#include <vector>

#include <zel/tracing.hpp>

#include "kit.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

struct Place {
    long pos;
    int seqno;
    bool operator==(const Place &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Place &p) {
    return os << "file " << p.seqno << " offset " << p.pos;
}

// A reader of the trace in dir, standing on file `seq`.
struct Loader {
    actloader_t *l;
    Loader(const std::string &dir, int seq) : l(actloader("a", dir.c_str(), 0)) {
        EXPECT_NE(l, nullptr);
        if (l) {
            EXPECT_EQ(actloader_seek_sequence(l, seq), seq);
        }
    }
    ~Loader() {
        if (l) l->tfree(l);
    }
};

// Transactions of one to four records (tx_index 0, 1, ...), all of one
// commit change number; the numbers rise by 1 to 3 from one transaction to
// the next.  Returns every commit change number used.
std::vector<uint32_t> write_transactions(const std::string &dir, int64_t rotate, int transactions) {
    Writer w(dir, "a", rotate);
    EXPECT_TRUE(w);
    w.start(1);
    std::vector<uint32_t> commits;
    uint32_t commit = 10, n = 0;
    for (int t = 0; t < transactions; ++t) {
        commit += 1 + static_cast<uint32_t>(t % 3);
        commits.push_back(commit);
        const int records = 1 + (t * 7) % 4;
        for (int i = 0; i < records; ++i) {
            ++n;
            Record r = sample_record(n, 1 + static_cast<int>(n % 3));
            r.rec.header.tx_index = static_cast<int16_t>(i);
            r.rec.transaction.commit_dsn = ACDSN{0, 0, commit};
            EXPECT_TRUE(w.append(r));
        }
    }
    EXPECT_TRUE(w->tflush(w.w));
    return commits;
}

// Both positionings from every file, for change numbers before, at and
// between every commit change number and beyond the last.
void expect_bisection_matches_seek_scn(const std::string &dir, const std::vector<uint32_t> &commits, int files) {
    std::vector<uint32_t> targets = {0};
    for (uint32_t c : commits) {
        targets.push_back(c - 1);
        targets.push_back(c);
    }
    targets.push_back(commits.back() + 5);
    for (int seq = 1; seq <= files; ++seq) {
        Loader linear(dir, seq), bisect(dir, seq);
        ASSERT_TRUE(linear.l && bisect.l);
        for (uint32_t target : targets) {
            ACDSN d{0, 0, target};
            ASSERT_EQ(actloader_seek_sequence(linear.l, seq), seq);
            ASSERT_EQ(actloader_seek_sequence(bisect.l, seq), seq);
            Place want{linear.l->seek_scn(linear.l, &d), 0};
            want.seqno = linear.l->ts.seqno;
            Place got{actloader_bisect_dsn(bisect.l, &d), 0};
            got.seqno = bisect.l->ts.seqno;
            ASSERT_EQ(got, want) << "from file " << seq << ", change number " << target;
        }
    }
}

TEST(LoaderBisect, StandsWhereSeekScnStandsOnEveryChangeNumber) {
    TempDir dir;
    const std::vector<uint32_t> commits = write_transactions(dir.path(), 24 * 1024, 420);
    int files = 0;
    while (file_exists(trace_path(dir.path(), "a", files + 1))) ++files;
    ASSERT_GE(files, 3);
    expect_bisection_matches_seek_scn(dir.path(), commits, files);
}

TEST(LoaderBisect, StandsWhereSeekScnStandsOverDamage) {
    TempDir dir;
    const std::vector<uint32_t> commits = write_transactions(dir.path(), 24 * 1024, 420);
    // One frame's opener in the middle of file 2 and the closer of another
    // near its end broken: both positionings pass over them.
    const std::string path = trace_path(dir.path(), "a", 2);
    const TraceFile t = parse_trace(path);
    ASSERT_GT(t.frames.size(), 20u);
    Bytes f = read_bytes(path);
    f[t.frames[t.frames.size() / 2].offset + 4] = 'x';
    const Frame &late = t.frames[t.frames.size() - 3];
    f[late.offset + TRC_FRAME_OVERHEAD + late.opener.length - 8] = 'y';
    write_file(path, f);
    expect_bisection_matches_seek_scn(dir.path(), commits, 3);
}

TEST(LoaderBisect, ReaderBisectDsnStandsWhereSeekDsnStands) {
    TempDir dir;
    const std::vector<uint32_t> commits = write_transactions(dir.path(), 24 * 1024, 420);
    zel::reader linear(dir.path(), "a"), bisect(dir.path(), "a");
    for (size_t i = 0; i < commits.size(); i += 37) {
        const zel::dsn d = zel::dsn::from_c(ACDSN{0, 0, commits[i]});
        EXPECT_EQ(bisect.bisect_dsn(d), linear.seek_dsn(d)) << commits[i];
        EXPECT_EQ(bisect.sequence(), linear.sequence()) << commits[i];
        EXPECT_EQ(bisect.bisect_dsn_in_file(d), linear.seek_dsn_in_file(d)) << commits[i];
    }
}

TEST(LoaderBisect, SaysSoWhereChangeNumbersGoBack) {
    TempDir dir;
    {
        Writer w(dir.path());
        ASSERT_TRUE(w);
        w.start(1);
        // 1000..1499, then 1..499.
        for (uint32_t i = 0; i < 1000; ++i) {
            Record r = sample_record(i + 1, 2);
            r.rec.header.tx_index = 0;
            r.rec.transaction.commit_dsn = ACDSN{0, 0, i < 500 ? 1000 + i : i - 499};
            ASSERT_TRUE(w.append(r));
        }
        ASSERT_TRUE(w->tflush(w.w));
    }
    Loader r(dir.path(), 1);
    ACDSN d{0, 0, 1200};
    EXPECT_EQ(actloader_bisect_dsn(r.l, &d), TRC_SEEK_UNORDERED);
    EXPECT_EQ(r.l->ts.seqno, 1);
    EXPECT_EQ(r.l->seek_position(r.l, -1), TRC_FIRST_FRAME_OFFSET) << "at the first frame, where seek_scn starts";
    // Where the file's first record already qualifies, the place is known
    // whatever follows it.
    ACDSN early{0, 0, 700};
    EXPECT_EQ(actloader_bisect_dsn(r.l, &early), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(actloader_bisect_dsn(nullptr, &early), -1);
    EXPECT_EQ(actloader_bisect_dsn(r.l, nullptr), -1);
    EXPECT_EQ(actloader_bisect_scn(r.l, &early), TRC_FIRST_FRAME_OFFSET) << "the first name of the call";

    zel::reader cxx(dir.path(), "a");
    EXPECT_EQ(cxx.bisect_dsn_in_file(zel::dsn::from_c(d)), std::nullopt);
    EXPECT_EQ(cxx.bisect_dsn(zel::dsn::from_c(d)), cxx.seek_dsn(zel::dsn::from_c(d))) << "falls back to reading in order";
}

} // namespace
