// Creating a writer: a new trace, resuming the newest file of an existing
// one from every state a writer can leave behind, the refusals, and the
// header slots that go with starting a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>

#include "kit.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

// A trace of `n` records in file 1, left current.
void make_trace(const TempDir &dir, uint32_t n, int64_t rotateoffset = 0) {
    // The writer ends with this function without a forced close, so its newest file stays current
    // and can be resumed. With a `rotateoffset` above 0 the records may spread over several files.
    Writer w(dir.path(), "a", rotateoffset);
    ASSERT_TRUE(w);
    w.start(1, "begin");
    for (uint32_t i = 1; i <= n; ++i) {
        Record r = sample_record(i);
        ASSERT_TRUE(w.append(r));
    }
}

TEST(NewTrace, CreatesFileOneEmpty) {
    // The options may change only the mutex and the flush flag; the created file and the starting
    // counters must be the same for all four combinations.
    for (const int options : {0, TRC_OPT_THREADSAFE, TRC_OPT_FLUSH, TRC_OPT_THREADSAFE | TRC_OPT_FLUSH}) {
        SCOPED_TRACE(options);
        TempDir dir;
        Writer w(dir.path(), "ora1", 1 << 20, 0, options);
        ASSERT_TRUE(w);
        const std::string path = trace_path(dir.path(), "ora1", 1);
        EXPECT_EQ(file_size(path), 0);
        EXPECT_EQ(file_mode(path), 0644u);
        EXPECT_STREQ(w->filepath, path.c_str());
        EXPECT_STREQ(w->alias, "ora1");
        EXPECT_STREQ(w->tracedir, dir.path().c_str());
        EXPECT_STREQ(w->fileprefix, "");
        EXPECT_EQ(w->ts.seqno, 1);
        EXPECT_EQ(w->ts.tba, 0u);
        EXPECT_EQ(w->index, 1u);
        EXPECT_EQ(w->rotateoffset, 1u << 20);
        EXPECT_EQ(w->mutex != nullptr, (options & TRC_OPT_THREADSAFE) != 0);
        EXPECT_EQ(w->trcflush, (options & TRC_OPT_FLUSH) != 0);
        // The header image stays blank until set_extract fills it, just as the file stays empty
        // until something is written.
        tracing_file_header zero{};
        EXPECT_EQ(memcmp(&w->header, &zero, sizeof zero), 0);
    }
}

TEST(NewTrace, ALongAliasIsRefusedNotCut) {
    TempDir dir;
    const std::string alias(40, 'k');
    trcerrno = 0;
    EXPECT_EQ(actracer(alias.c_str(), dir.path().c_str(), 0, 0, 0), nullptr);
    EXPECT_EQ(trcerrno, ETRC_ACCESS);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is created for a refused alias";
    // 31 bytes is the longest alias, and two aliases that share them are two traces.
    const std::string longest(31, 'k');
    Writer w(dir.path(), longest);
    ASSERT_TRUE(w);
    EXPECT_EQ(std::string(w->alias), longest);
}

TEST(NewTrace, Refusals) {
    TempDir dir;
    // The alias becomes part of a file name, so one with a separator could lead out of the trace
    // directory, as "../up" would. It is refused before any file is created.
    struct Case {
        std::string alias, dir;
        int code;
    } cases[] = {
        {"a/b", dir.path(), ETRC_ACCESS},
        {"../up", dir.path(), ETRC_ACCESS},
        {"/abs", dir.path(), ETRC_ACCESS},
        {"a", dir.path() + "/missing", ETRC_ACCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alias + " in " + c.dir);
        // Reset for each case, so that a code left by the case before cannot satisfy the check.
        trcerrno = 0;
        EXPECT_EQ(actracer(c.alias.c_str(), c.dir.c_str(), 0, 0, 0), nullptr);
        EXPECT_EQ(trcerrno, c.code);
    }
    EXPECT_EQ(actracer(nullptr, dir.path().c_str(), 0, 0, 0), nullptr);
    EXPECT_EQ(trcerrno, ETRC_ACCESS);
    // Nothing was created on the way.
    EXPECT_EQ(get_last_tracing_seq(dir.path().c_str(), "a"), 0);
}

// ---- resuming -------------------------------------------------------------

// Damage done to a finished trace of three records before resuming it.
struct ResumeRefusal {
    // Becomes part of the generated test name, so it must be unique and use only letters, digits
    // and underscores.
    const char *name;
    // Gets the path of a complete, current file and spoils it in place, so the code that comes
    // back can be traced to that one change.
    std::function<void(const std::string &path)> damage;
    // ETRC_BLOCKADDR is expected when the last frame is not whole or the file is too short for a
    // header, ETRC_NOTCURRENT when the header is closed or does not match its checksum.
    int code;
};

void append_bytes(const std::string &path, const Bytes &b) { write_file(path, read_bytes(path) + b); }

void finalise(const std::string &path) {
    Bytes f = read_bytes(path);
    tracing_file_header h = header_of(f);
    // Only the end number changes; end_timestamp keeps its FF bytes. The number alone is enough to
    // make the file count as closed.
    h.extract.end_commit_dsn = ACDSN{0, 0, 9};
    // The checksum is taken over the header with this field at zero, so it must be cleared first.
    // Otherwise the old value would enter the hash, and the file would be refused for a bad
    // checksum instead of for being closed.
    h.meta.cksum = 0;
    h.meta.cksum = qhash(h);
    memcpy(f.data(), &h, sizeof h);
    write_file(path, f);
}

const ResumeRefusal kRefusals[] = {
    {"torn_last_frame", [](const std::string &p) { append_bytes(p, hex("01 00 00 00 28 00 40 00")); },
     ETRC_BLOCKADDR},
    {"frame_without_closer",
     [](const std::string &p) {
         const Bytes f = read_bytes(p);
         // The last 12 bytes are the closing bracket of the third frame, which leaves its opener
         // and record without an end.
         write_file(p, Bytes(f.begin(), f.end() - 12));
     },
     ETRC_BLOCKADDR},
    {"short_garbage", [](const std::string &p) { write_file(p, repeat(0x41, 1000)); }, ETRC_BLOCKADDR},
    {"closed", finalise, ETRC_NOTCURRENT},
    {"bad_checksum",
     [](const std::string &p) {
         Bytes f = read_bytes(p);
         // One flipped bit without a new checksum: the frames stay whole and the end fields still
         // say current, so only the checksum can give the file away.
         f[offsetof(tracing_file_header, os) + offsetof(tracing_os, hostname)] ^= 1;
         write_file(p, f);
     },
     ETRC_NOTCURRENT},
    {"header_only_closed",
     [](const std::string &p) {
         const Bytes f = read_bytes(p);
         // With the frames cut off there is no last frame to judge, so the refusal has to come
         // from the header itself.
         write_file(p, Bytes(f.begin(), f.begin() + TRC_HEADER_SIZE));
         finalise(p);
     },
     ETRC_NOTCURRENT},
    {"header_only_bad_checksum",
     [](const std::string &p) {
         Bytes f = read_bytes(p);
         f.resize(TRC_HEADER_SIZE);
         f[offsetof(tracing_file_header, db)] ^= 1;
         write_file(p, f);
     },
     ETRC_NOTCURRENT},
};

void PrintTo(const ResumeRefusal &c, std::ostream *os) { *os << c.name; }

class ResumeRefused : public ::testing::TestWithParam<ResumeRefusal> {};

TEST_P(ResumeRefused, Newest) {
    const ResumeRefusal &c = GetParam();
    TempDir dir;
    make_trace(dir, 3);
    const std::string path = trace_path(dir.path(), "a", 1);
    c.damage(path);
    // Taken after the damage, so the comparison below shows whether the refused call truncated,
    // repaired or extended the file.
    const Bytes before = read_bytes(path);
    trcerrno = 0;
    EXPECT_EQ(actracer("a", dir.path().c_str(), 0, 0, TRC_OPT_THREADSAFE), nullptr);
    EXPECT_EQ(trcerrno, c.code);
    EXPECT_EQ(read_bytes(path), before) << "a refused file is left alone";
}

INSTANTIATE_TEST_SUITE_P(States, ResumeRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// The newest file as a writer leaves it; resumption continues it, keeping
// its header and frames, and appends from index 1 again.
TEST(Resume, FileWithFramesKeepsHeaderAndFrames) {
    TempDir dir;
    make_trace(dir, 3);
    const std::string path = trace_path(dir.path(), "a", 1);
    const tracing_file_header stored = header_of(path);
    Writer w(dir.path());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ts.seqno, 1);
    // ts.tba restarts at 0 although the file already holds three frames; the first append must
    // still land behind them and not at the front.
    EXPECT_EQ(w->ts.tba, 0u);
    EXPECT_EQ(w->index, 1u);
    EXPECT_EQ(memcmp(&w->header, &stored, sizeof stored), 0) << "the image is the file's header";
    EXPECT_TRUE(w->load_header(w.w, nullptr)); // harmless
    Record r = sample_record(4);
    ASSERT_TRUE(w.append(r)); // without load_header the stored header survives
    w.close();
    const TraceFile t = parse_trace(path);
    EXPECT_EQ(memcmp(&t.header, &stored, sizeof stored), 0);
    ASSERT_EQ(t.frames.size(), 4u);
    // Indices count from each opening of the file, so the frame added after resuming is 1 again.
    // They are not unique within a resumed file.
    const int32_t indices[] = {1, 2, 3, 1};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t.frames[i].opener.index, indices[i]);
    EXPECT_EQ(t.frames[3].record, expected(r.rec));
}

TEST(Resume, HeaderOnlyFile) {
    TempDir dir;
    {
        Writer w(dir.path());
        ASSERT_TRUE(w);
        w.start(7, "only a header");
        // save_header puts its 2048 bytes into the file without any append, which gives the state
        // between the header and the first frame.
        ASSERT_TRUE(w->save_header(w.w, &w->header));
    }
    const std::string path = trace_path(dir.path(), "a", 1);
    ASSERT_EQ(file_size(path), TRC_HEADER_SIZE);
    const tracing_file_header stored = header_of(path);
    Writer w(dir.path());
    ASSERT_TRUE(w) << trcerrno;
    EXPECT_EQ(memcmp(&w->header, &stored, sizeof stored), 0);
    Record r = sample_record(8);
    ASSERT_TRUE(w.append(r));
    w.close();
    const TraceFile t = parse_trace(path);
    EXPECT_EQ(memcmp(&t.header, &stored, sizeof stored), 0);
    ASSERT_EQ(t.frames.size(), 1u);
    // The frame sits directly behind the stored header, so resuming did not add a second one in
    // front of it.
    EXPECT_EQ(t.frames[0].offset, 2048u);
}

TEST(Resume, EmptyFirstFile) {
    TempDir dir;
    { Writer w(dir.path()); }
    const std::string path = trace_path(dir.path(), "a", 1);
    ASSERT_EQ(file_size(path), 0);
    Writer w(dir.path());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ts.seqno, 1);
    tracing_file_header zero{};
    // An empty file 1 has no header to read and no earlier file to take one from, so the image
    // stays blank until the caller starts it.
    EXPECT_EQ(memcmp(&w->header, &zero, sizeof zero), 0);
    w.start(3, "late start");
    Record r = sample_record(3);
    ASSERT_TRUE(w.append(r));
    w.close();
    const TraceFile t = parse_trace(path);
    EXPECT_EQ(t.header.extract.begin_commit_dsn.base, 3u);
    EXPECT_TRUE(is_current(t.header));
    EXPECT_EQ(t.frames.size(), 1u);
}

// A rotation that stopped right after creating the next file: the empty
// file gets the header that rotation would have written.
TEST(Resume, EmptyFileAfterRotation) {
    TempDir dir;
    // The limit leaves 252 bytes behind each header, few enough for six records to need more than
    // one file.
    make_trace(dir, 6, 2300);
    const int newest = get_last_tracing_seq(dir.path().c_str(), "a");
    ASSERT_GE(newest, 2);
    const std::string path = trace_path(dir.path(), "a", newest);
    const Bytes written = read_bytes(path);
    const Bytes rotation_header(written.begin(), written.begin() + TRC_HEADER_SIZE);
    // Emptying the file recreates the state between creating it and writing its header. The header
    // that rotation wrote was copied first, as the value to compare with.
    write_file(path, Bytes{});

    // No start follows here: the header has to come from the file before, whose end number and
    // timestamp are this file's beginning. Record 50 is not the one that first opened the file, so
    // a header built from the appended record would fail the comparison.
    Writer w(dir.path());
    ASSERT_TRUE(w) << trcerrno;
    EXPECT_EQ(w->ts.seqno, newest);
    Record r = sample_record(50);
    ASSERT_TRUE(w.append(r));
    w.close();
    const Bytes now = read_bytes(path);
    EXPECT_EQ(Bytes(now.begin(), now.begin() + TRC_HEADER_SIZE), rotation_header);
    EXPECT_EQ(parse_trace(path).frames.size(), 1u);
}

// A writer killed at any moment, with TRC_OPT_FLUSH, leaves whole frames;
// the next process resumes and continues.
TEST(Resume, AfterTheWriterProcessWasKilled) {
    TempDir dir;
    const int status = run_in_child([&] {
        actracer_t *w = actracer("a", dir.path().c_str(), 2600, 0, TRC_OPT_FLUSH);
        if (w == nullptr) return 1;
        ACDSN dsn{0, 0, 1};
        char ts[] = "child";
        w->set_extract(w, &dsn, ts);
        for (uint32_t i = 1; i <= 12; ++i) {
            Record r = sample_record(i);
            if (!w->append_record(w, r.get())) return 2;
        }
        // SIGKILL cannot be caught, so no destructor runs and no stream buffer is written out.
        // What the parent finds is just what each append had already flushed.
        raise(SIGKILL);
        return 3;
    });
    ASSERT_EQ(status, -1) << "the child dies by its signal";
    // Every record reached its file whole before the kill.
    const int newest = get_last_tracing_seq(dir.path().c_str(), "a");
    ASSERT_GE(newest, 2);
    // Counts on across the files, so the records must follow each other from 1 to 12 with nothing
    // missing at a switch.
    uint32_t n = 0;
    for (int seq = 1; seq <= newest; ++seq) {
        for (const Frame &f : parse_trace(trace_path(dir.path(), "a", seq)).frames) {
            Record r = sample_record(++n);
            EXPECT_EQ(f.record, expected(r.rec));
        }
    }
    EXPECT_EQ(n, 12u);
    const std::string path = trace_path(dir.path(), "a", newest);
    const size_t had = parse_trace(path).frames.size();

    // Resumed without a size limit, so record 13 cannot rotate and has to join the frames in the
    // newest file.
    Writer w(dir.path());
    ASSERT_TRUE(w) << trcerrno;
    EXPECT_EQ(w->ts.seqno, newest);
    const tracing_file_header stored = header_of(path);
    EXPECT_EQ(memcmp(&w->header, &stored, sizeof stored), 0);
    Record r = sample_record(13);
    ASSERT_TRUE(w.append(r));
    ASSERT_EQ(w->ts.seqno, newest);
    w.close();
    const TraceFile t = parse_trace(path);
    ASSERT_EQ(t.frames.size(), had + 1);
    EXPECT_EQ(t.frames.back().opener.index, 1);
    EXPECT_EQ(t.frames.back().record, expected(r.rec));
}

// Resume and create refusals that need a directory the process cannot write.
TEST(Resume, DirectoryNotWritable) {
    TempDir dir;
    make_trace(dir, 1);
    TempDir empty;
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    ASSERT_EQ(chmod(empty.path().c_str(), 0555), 0);
    // Dropping root cannot be undone, so it happens in a child process. The group goes first,
    // because after setuid the process would no longer be allowed to change it.
    const int status = run_in_child([&] {
        // Root writes everywhere; run as nobody to let the bits count.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        trcerrno = 0;
        if (actracer("a", dir.path().c_str(), 0, 0, 0) != nullptr) return 1;
        // With a trace already in the directory the code is ETRC_ACCESS; when file 1 would have to
        // be created in an empty one it is ETRC_OPEN.
        if (trcerrno != ETRC_ACCESS) return 2;
        trcerrno = 0;
        if (actracer("a", empty.path().c_str(), 0, 0, 0) != nullptr) return 3;
        if (trcerrno != ETRC_OPEN) return 4;
        return 0;
    });
    // The write bits come back before the status is checked, so the directories can be removed
    // whatever the child returned.
    chmod(dir.path().c_str(), 0755);
    chmod(empty.path().c_str(), 0755);
    EXPECT_EQ(status, 0);
}

// ---- header slots -----------------------------------------------------------

TEST(HeaderSlots, SaveHeaderStampsTheChecksumIntoTheCallersRecord) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    tracing_file_header h{};
    strcpy(h.db.db_name, "orcl");
    // An arbitrary old value that must be replaced and must not enter the new checksum.
    h.meta.cksum = 0xDEADBEEF;
    ASSERT_TRUE(w->save_header(w.w, &h));
    EXPECT_TRUE(checksum_header(&h));
    const std::string path = trace_path(dir.path(), "a", 1);
    const Bytes first = read_bytes(path);
    ASSERT_EQ(first.size(), TRC_HEADER_SIZE);
    EXPECT_EQ(memcmp(first.data(), &h, sizeof h), 0);
    // Saving again starts from a record that already carries its checksum. The same bytes come out
    // only if the field is left out of the hash.
    ASSERT_TRUE(w->save_header(w.w, &h));
    EXPECT_EQ(read_bytes(path), first);
}

TEST(HeaderSlots, LoadHeaderTargets) {
    TempDir dir;
    make_trace(dir, 1);
    const std::string path = trace_path(dir.path(), "a", 1);
    const tracing_file_header stored = header_of(path);
    Writer w(dir.path());
    ASSERT_TRUE(w);
    // The image is wiped so that it shows which of the two calls below writes to it: a null target
    // means the image, any other target leaves it alone.
    memset(&w->header, 0, sizeof w->header);

    tracing_file_header mine{};
    EXPECT_TRUE(w->load_header(w.w, &mine));
    EXPECT_EQ(memcmp(&mine, &stored, sizeof mine), 0);
    tracing_file_header zero{};
    EXPECT_EQ(memcmp(&w->header, &zero, sizeof zero), 0) << "a caller's target leaves the image alone";
    EXPECT_TRUE(w->load_header(w.w, nullptr));
    EXPECT_EQ(memcmp(&w->header, &stored, sizeof stored), 0);
}

TEST(HeaderSlots, LoadHeaderFailures) {
    {
        TempDir dir;
        Writer w(dir.path()); // file 1 is empty
        ASSERT_TRUE(w);
        tracing_file_header h;
        // A recognisable fill, so that even a partial write to the target would show when the read
        // finds no header.
        memset(&h, 0x5A, sizeof h);
        const tracing_file_header before = h;
        EXPECT_FALSE(w->load_header(w.w, &h));
        EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    }
    {
        TempDir dir;
        Writer w(dir.path());
        ASSERT_TRUE(w);
        w.start();
        Record r = sample_record(1);
        ASSERT_TRUE(w.append(r));
        ASSERT_TRUE(w->tflush(w.w));
        const std::string path = trace_path(dir.path(), "a", 1);
        Bytes f = read_bytes(path);
        // Changes the header on disk without a new checksum. Unlike the empty file above, the
        // header can be read here, so the target is filled before the call reports false.
        f[offsetof(tracing_file_header, db) + offsetof(tracing_database, banner)] = 'X';
        write_file(path, f);
        tracing_file_header h{};
        EXPECT_FALSE(w->load_header(w.w, &h));
        EXPECT_EQ(memcmp(&h, f.data(), sizeof h), 0) << "the target holds the bytes read";
    }
}

TEST(HeaderSlots, SetExtractOnFirstAndLaterFiles) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    tracing_os os;
    // Each block gets its own fill byte, so a block stored in the wrong slot or copied only in
    // part fails the comparison.
    memset(&os, 0x11, sizeof os);
    tracing_database db;
    memset(&db, 0x22, sizeof db);
    w->set_os(w.w, &os);
    w->set_db(w.w, &db);
    ACDSN dsn{1, 2, 3};
    char ts[] = "2024-01-01 00:00:00.000000"; // 26 characters: cut to 23
    w->set_extract(w.w, &dsn, ts);
    const tracing_extract &x = w->header.extract;
    EXPECT_STREQ(x.alias, "a");
    EXPECT_STREQ(x.version, "1.0.0.3");
    EXPECT_EQ(dsncmp(&x.begin_commit_dsn, &dsn), 0);
    EXPECT_STREQ(x.begin_timestamp, "2024-01-01 00:00:00.000");
    EXPECT_EQ(dsncmp(&x.end_commit_dsn, &FFPADDING), 0);
    EXPECT_TRUE(all_ff(x.end_timestamp, sizeof x.end_timestamp));
    EXPECT_STREQ(w->header.meta.filename, w->filepath);
    EXPECT_EQ(memcmp(&w->header.os, &os, sizeof os), 0);
    EXPECT_EQ(memcmp(&w->header.db, &db, sizeof db), 0);

    Record r = sample_record(1);
    ASSERT_TRUE(w.append(r));
    // The counter must have moved off 0 first, or the reset checked below would prove nothing.
    ASSERT_NE(w->ts.tba, 0u);
    // On file 1 set_extract makes the next append rewrite the header.
    memset(&os, 0x33, sizeof os);
    w->set_os(w.w, &os);
    w->set_extract(w.w, &dsn, ts);
    EXPECT_EQ(w->ts.tba, 0u);
    ASSERT_TRUE(w.append(r));
    ASSERT_TRUE(w->tflush(w.w));
    const TraceFile t = parse_trace(trace_path(dir.path(), "a", 1));
    EXPECT_EQ(memcmp(&t.header.os, &os, sizeof os), 0);
    // Only the header was replaced: the first frame is still there and the second append went
    // behind it, although ts.tba had been set back to 0.
    EXPECT_EQ(t.frames.size(), 2u);

    // On a later file only alias and version change.
    w->rotateoffset = 1;
    Record r2 = sample_record(2);
    // A limit of one byte is passed by any record, so this append opens file 2.
    ASSERT_TRUE(w.append(r2));
    ASSERT_EQ(w->ts.seqno, 2);
    const tracing_file_header before = w->header;
    const uint32_t tba = w->ts.tba;
    ACDSN other{9, 9, 9};
    char other_ts[] = "other";
    // Cleared so that the comparison below holds only if set_extract puts the alias back. It must
    // also ignore the new number and timestamp, because rotation has already fixed where a later
    // file begins.
    memset(w->header.extract.alias, 0, sizeof w->header.extract.alias);
    w->set_extract(w.w, &other, other_ts);
    EXPECT_EQ(memcmp(&w->header, &before, sizeof before), 0);
    EXPECT_EQ(w->ts.tba, tba);
}

TEST(Lifecycle, FreeAfterForceClose) {
    TempDir dir;
    actracer_t *w = actracer("a", dir.path().c_str(), 0, 0, TRC_OPT_THREADSAFE);
    ASSERT_NE(w, nullptr);
    ACDSN end{0, 0, 1};
    char ts[] = "end";
    // Works even though nothing was appended and no extract was set. The instance outlives its
    // file, so tfree is still owed.
    EXPECT_TRUE(w->force_close(w, &end, ts));
    w->tfree(w); // closes nothing, releases lock and instance
}

} // namespace
