// search_file_scn walks back from the newest file of the trace.  A reader
// keeps what its last directory scan found while the directory is unchanged;
// a file created since, at once or a while after the scan, is found.
#include <gtest/gtest.h>

#include <unistd.h>

#include "reader_kit.h"

namespace {

using namespace loadertest;

void search_finds_new_files(useconds_t pause) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    t.close(1, dsn(100));
    t.start(2, dsn(100));
    t.append(2, Record::numbered(11));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN in_two = dsn(150);
    EXPECT_EQ(r->search_file_scn(r.get(), &in_two), 2);
    EXPECT_EQ(r->search_file_scn(r.get(), &in_two), 2);
    for (int seq = 3; seq <= 5; ++seq) {
        if (pause > 0) usleep(pause);
        t.close(seq - 1, dsn(static_cast<uint32_t>(100 * seq)));
        t.start(seq, dsn(static_cast<uint32_t>(100 * seq)));
        t.append(seq, Record::numbered(static_cast<uint32_t>(10 * seq + 1)));
        ACDSN in_new = dsn(static_cast<uint32_t>(100 * seq + 50));
        EXPECT_EQ(r->search_file_scn(r.get(), &in_new), seq) << "pause " << pause;
        EXPECT_EQ(r->search_file_scn(r.get(), &in_two), 2);
    }
    // A newest file removed is no longer the start of the walk.
    ASSERT_EQ(unlink(t.path(5).c_str()), 0);
    ACDSN in_four = dsn(450);
    EXPECT_EQ(r->search_file_scn(r.get(), &in_four), 4);
}

TEST(LoaderSearchNewest, FilesCreatedRightAfterAScan) { search_finds_new_files(0); }

TEST(LoaderSearchNewest, FilesCreatedAWhileAfterAScan) { search_finds_new_files(150 * 1000); }

} // namespace
