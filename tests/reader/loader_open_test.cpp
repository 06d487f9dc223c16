// Creating a loader over a trace directory, loading headers, releasing.
#include <sys/stat.h>

#include "reader_kit.h"

using namespace loadertest;

namespace {

// A failed stat gives 0, which differs from the 0644 the tests expect, so a missing file fails the
// comparison instead of slipping through.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST(LoaderOpen, OnTheNewestFileAtItsEnd) {
    const struct {
        const char *name;
        bool close_newest;
    } cases[] = {{"newest current", false}, {"newest closed", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Trace t;
        for (int seq = 1; seq <= 3; ++seq) {
            t.start(seq, dsn(static_cast<uint32_t>(seq * 10)));
            t.append(seq, Record::numbered(static_cast<uint32_t>(seq)));
            // The closing number equals the next file's starting one: file 1 begins at 10 and
            // closes at 20, where file 2 begins. File 3 is closed only in the second case.
            if (seq < 3 || c.close_newest) t.close(seq, dsn(static_cast<uint32_t>(seq * 10 + 10)));
        }
        // Narrowed before the loader exists, so the 0644 checked below can only come from creating
        // it.
        chmod(t.path(3).c_str(), 0600);
        Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
        ASSERT_NE(r.get(), nullptr);
        EXPECT_EQ(r->ts.seqno, 3);
        EXPECT_EQ(r->ts.tba, static_cast<uint32_t>(size_of(t.path(3))));
        EXPECT_EQ(r->seek_position(r.get(), -1), size_of(t.path(3)));
        EXPECT_EQ(r->is_current, !c.close_newest);
        EXPECT_EQ(r->index, 0u);
        EXPECT_EQ(r->filepath, t.path(3));
        EXPECT_STREQ(r->alias, "a");
        EXPECT_EQ(r->tracedir, t.dir());
        // 3 * 10, the starting number of file 3: the header held is that of the newest file.
        EXPECT_EQ(r->header.extract.begin_commit_dsn.base, 30u);
        EXPECT_EQ(r->mutex, nullptr);
        EXPECT_EQ(mode_of(t.path(3)), 0644u);
        EXPECT_EQ(r.next(), 0); // nothing appended since
    }
}

TEST(LoaderOpen, RefusesWhatItCannotRead) {
    const struct {
        const char *name;
        std::function<void(Trace &)> setup;
        const char *alias;
        bool missing_dir;
        int code;
    } cases[] = {
        {"no file of the alias", [](Trace &t) { t.start(1, dsn(0)); }, "b", false, ETRC_NOFILE},
        {"no directory", [](Trace &) {}, "a", true, ETRC_NOFILE},
        {"alias with a slash", [](Trace &t) {
             // A readable record is in place, so the refusal comes from the alias and not from an
             // empty trace.
             t.start(1, dsn(0));
             t.append(1, Record::numbered(1));
         }, "../a", false, ETRC_NOFILE},
        {"newest file empty", [](Trace &t) {
             // File 1 could be read, yet creation must fail on file 2 instead of falling back to
             // the older one.
             t.start(1, dsn(0));
             t.append(1, Record::numbered(1));
             t.put(2, "");
         }, "a", false, ETRC_BLOCKADDR},
        {"newest file holds its header only", [](Trace &t) { t.start(1, dsn(0)); }, "a", false, ETRC_BLOCKADDR},
        {"newest file's last frame incomplete", [](Trace &t) {
             t.start(1, dsn(0));
             t.append(1, Record::numbered(1));
             // One byte short of a whole frame is enough for a refusal at creation; a loader
             // already open waits for such a frame instead.
             t.cut(1, size_of(t.path(1)) - 1);
         }, "a", false, ETRC_BLOCKADDR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Trace t;
        c.setup(t);
        const std::string dir = c.missing_dir ? t.dir() + "/nowhere" : t.dir();
        // Cleared for each case, so a code left by the previous refusal cannot satisfy the check.
        trcerrno = 0;
        EXPECT_EQ(actloader(c.alias, dir.c_str(), 0), nullptr);
        EXPECT_EQ(trcerrno, c.code);
    }
}

TEST(LoaderOpen, ALongAliasIsRefusedNotCut) {
    const std::string alias(40, 'q');
    // The trace on disk carries exactly the name a silent cut to 31 characters would produce, so a
    // cutting loader would open it and fail the test.
    Trace t(alias.substr(0, 31));
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    trcerrno = 0;
    EXPECT_EQ(actloader(alias.c_str(), t.dir().c_str(), 0), nullptr);
    EXPECT_EQ(trcerrno, ETRC_NOFILE) << "never the trace of the alias's first 31 bytes";
    // The same files open under the 31-character alias, which shows that the refusal above was due
    // to the length alone.
    Reader r(actloader(alias.substr(0, 31).c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    EXPECT_EQ(r->filepath, t.path(1));
}

TEST(LoaderOpen, OnlyTheThreadSafeOptionCreatesALock) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    for (int options : {0, 1, 2, 3}) {
        SCOPED_TRACE("options " + std::to_string(options));
        Reader r(actloader(t.alias().c_str(), t.dir().c_str(), options));
        ASSERT_NE(r.get(), nullptr);
        // The expectation is taken from the option bit, so other bits, alone or combined, must not
        // create a lock.
        EXPECT_EQ(r->mutex != nullptr, (options & TRC_OPT_THREADSAFE) != 0);
    }
}

TEST(LoaderOpen, LoadHeaderKeepsAPlaceAmongTheFrames) {
    Trace t;
    t.start(1, dsn(7));
    for (uint32_t n = 1; n <= 40; ++n) t.append(1, Record::numbered(n));
    ASSERT_GT(size_of(t.path(1)), 5000);
    const struct {
        long from;
        // A place inside the 2048-byte header moves to the first frame (100 and 0 both become
        // 2048); a place at or after it is restored unchanged.
        long after;
    } cases[] = {{5000, 5000}, {100, TRC_FIRST_FRAME_OFFSET}, {2048, 2048}, {0, 2048}};
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from));
        tracing_file_header h{};
        r->seek_position(r.get(), c.from);
        EXPECT_TRUE(r->load_header(r.get(), &h));
        EXPECT_EQ(h.extract.begin_commit_dsn.base, 7u);
        EXPECT_EQ(r->seek_position(r.get(), -1), c.after);
    }

    // A checksum that does not hold: false, with the bytes read.
    t.corrupt_byte(1, 700);
    tracing_file_header h{};
    // Byte 700 lies inside the header, and the loader read this header successfully before: false
    // here shows that the file is read anew.
    EXPECT_FALSE(r->load_header(r.get(), &h));
    EXPECT_EQ(memcmp(&h, read_all(t.path(1)).data(), sizeof h), 0);

    // Without a record: into the instance's own copy.
    t.start(1, dsn(9)); // header rewritten, frames gone
    EXPECT_TRUE(r->load_header(r.get(), nullptr));
    EXPECT_EQ(r->header.extract.begin_commit_dsn.base, 9u);
    // The function pointer comes from a live loader, but the instance passed is null: the call
    // must return false and not use it.
    EXPECT_FALSE(r->load_header(nullptr, &h));
}

TEST(LoaderOpen, FreeAcceptsNull) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    // Held as a raw pointer because the test releases the loader itself; the lock option makes the
    // release cover the mutex too.
    actloader_t *tl = actloader(t.alias().c_str(), t.dir().c_str(), TRC_OPT_THREADSAFE);
    ASSERT_NE(tl, nullptr);
    tl->tfree(nullptr);
    tl->tfree(tl);
}

TEST(LoaderOpen, TheNextFileIsTriedAgainUntilItExists) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    t.close(1, dsn(10));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    // A copy taken before the failed attempts, to show that looking for file 2 does not disturb
    // the header held for file 1.
    const tracing_file_header before = r->header;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.next(), 0);
    EXPECT_EQ(r->ts.seqno, 1);
    EXPECT_EQ(r->filepath, t.path(1));
    EXPECT_EQ(memcmp(&before, &r->header, sizeof before), 0);
    EXPECT_FALSE(r->is_current);

    // Creation has already set the mode once, so it is narrowed again: the 0644 at the end must
    // come from leaving the file.
    chmod(t.path(1).c_str(), 0600);
    t.start(2, dsn(10));
    t.append(2, Record::numbered(2));
    // One call both switches to file 2 and reads its first record. The result is the offset just
    // behind that frame: header, body and frame overhead.
    EXPECT_EQ(r.next(), TRC_FIRST_FRAME_OFFSET + static_cast<long>(encode(Record::numbered(2)).size()) +
                            TRC_FRAME_OVERHEAD);
    EXPECT_EQ(r->ts.seqno, 2);
    EXPECT_EQ(r->header.extract.begin_commit_dsn.base, 10u);
    EXPECT_EQ(mode_of(t.path(1)), 0644u);
}
