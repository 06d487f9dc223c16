// The backward search for the file that holds a change number, over files
// whose headers change or break after the loader was made: each header is
// judged as it is when the search reaches it, the stream stands at the
// first frame of the file found, and the files left behind get the trace
// files' mode while the one found keeps its own.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "reader_kit.h"

using namespace loadertest;

namespace {

Record one(uint32_t commit) {
    Record r;
    r.r.transaction.commit_dsn = dsn(commit);
    return r;
}

unsigned mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Files 1 to 5, file k holding [10k, 10k + 10) with one record at 10k; file
// 5 is current.
struct FiveFiles {
    Trace t;
    FiveFiles() {
        for (int seq = 1; seq <= 5; ++seq) {
            const uint32_t begin = static_cast<uint32_t>(seq * 10);
            t.start(seq, dsn(begin));
            t.append(seq, one(begin));
            if (seq < 5) t.close(seq, dsn(begin + 10));
        }
    }
};

TEST(LoaderSearchHeaders, EachHeaderIsJudgedAsItIsWhenReached) {
    const struct {
        const char *name;
        std::function<void(Trace &)> after_open; // done once the loader stands on file 5
        uint32_t target;
        int seq;
    } cases[] = {
        {"untouched", [](Trace &) {}, 25, 2},
        {"in the open file", [](Trace &) {}, 57, 5},
        {"before every file", [](Trace &) {}, 3, 1},
        {"a damaged header is passed over", [](Trace &t) { t.corrupt_byte(3, 100); }, 15, 1},
        {"a damaged header holds nothing", [](Trace &t) { t.corrupt_byte(3, 100); }, 35, 1},
        {"a cut header holds nothing", [](Trace &t) { t.cut(2, 100); }, 25, 1},
        {"the open file closed since", [](Trace &t) { t.close(5, dsn(60)); }, 65, 1},
        {"the open file closed since, still holding", [](Trace &t) { t.close(5, dsn(60)); }, 55, 5},
        {"a newer file appeared", [](Trace &t) {
             t.close(5, dsn(60));
             t.start(6, dsn(60));
             t.append(6, one(60));
         }, 65, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FiveFiles f;
        Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
        ASSERT_NE(r.get(), nullptr);
        c.after_open(f.t);
        for (int seq = 1; seq <= 6; ++seq) chmod(f.t.path(seq).c_str(), 0600);

        ACDSN target = dsn(c.target);
        ASSERT_EQ(r->search_file_scn(r.get(), &target), c.seq);
        EXPECT_EQ(r->filepath, f.t.path(c.seq));
        // Every file the search left has the trace mode: the open file 5
        // when a newer one appeared, and each file after the one found.
        // The one it stands on, and those it never reached, keep theirs.
        const int newest = size_of(f.t.path(6)) > 0 ? 6 : 5;
        for (int seq = 1; seq <= newest; ++seq) {
            const bool left = seq > c.seq || (seq == 5 && newest == 6);
            EXPECT_EQ(mode_of(f.t.path(seq)), left ? 0644u : 0600u) << "file " << seq;
        }

        // A file entered by the search is read from its first frame; the
        // open file, kept, from where the loader stood.
        Record got;
        const long end = r.next(&got);
        if (c.seq == 5) {
            EXPECT_EQ(end, 0);
        } else {
            EXPECT_EQ(got.r.transaction.commit_dsn.base, static_cast<uint32_t>(c.seq * 10));
            EXPECT_EQ(end, size_of(f.t.path(c.seq))); // its one frame
            EXPECT_EQ(r->seek_position(r.get(), -1), end);
        }
    }
}

// Reading writes nothing where the modes are right: a search over every
// file, a read through all of them and a seek leave each 0644 file's inode
// change time as it was; only the file with other bits is changed.
TEST(LoaderSearchHeaders, FilesWithTheTraceModeKeepTheirChangeTime) {
    FiveFiles f;
    for (int seq = 1; seq <= 5; ++seq) chmod(f.t.path(seq).c_str(), seq == 3 ? 0600 : 0644);
    auto ctime_of = [&](int seq) {
        struct stat st;
        EXPECT_EQ(stat(f.t.path(seq).c_str(), &st), 0);
        return std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    };
    std::chrono::nanoseconds before[6];
    for (int seq = 1; seq <= 5; ++seq) before[seq] = ctime_of(seq);
    // Past the file system's clock step, so that a write would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN first = dsn(10);
    ASSERT_EQ(r->search_file_scn(r.get(), &first), 1);
    for (int n = 0; n < 5; ++n) EXPECT_GT(r.next(), 0) << "record " << n;
    EXPECT_EQ(r->seek_scn(r.get(), &first), TRC_FIRST_FRAME_OFFSET);

    for (int seq = 1; seq <= 5; ++seq) {
        EXPECT_EQ(mode_of(f.t.path(seq)), 0644u) << "file " << seq;
        if (seq == 3)
            EXPECT_NE(ctime_of(seq), before[seq]) << "file 3 had other bits and was changed";
        else
            EXPECT_EQ(ctime_of(seq), before[seq]) << "file " << seq;
    }
}

} // namespace
