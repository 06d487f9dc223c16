// The C++ writer and reader over real trace files: round trips, rotation,
// frames, positioning, ownership, errors, and a writer in another process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zel/tracing.hpp>

#include "cxx_kit.h"
#include "kit.h"

namespace zel {
// Short failure output: which record, not its 4000-byte values.
void PrintTo(const record &r, std::ostream *os) {
    *os << "{" << r.object << " " << r.commit_dsn.to_string() << " cols=" << r.columns.size() << "}";
}
} // namespace zel

namespace {

// Also the stem of the file names: Trace::file(1) gives orders_000001.trc.
const char kAlias[] = "orders";
const char kStamp[] = "2026-12-22 18:00:00";

// Record i of a test trace: commit change numbers rise with i, and every
// field says which record it came from.
zel::record change(uint32_t i, size_t ncols = 2) {
    zel::record r;
    // The cast wraps at 256, so record 300 carries command 44. Comparisons still hold because the
    // expected records come from this same function.
    r.command = static_cast<uint8_t>(i);
    r.type = 3;
    r.data_length = static_cast<int32_t>(i * 1000);
    r.timestamp = kStamp;
    r.sequence = static_cast<int32_t>(i);
    r.tx_index = 0;
    r.schema = "SALES";
    r.object = "ORDERS_" + std::to_string(i);
    // Column numbers start at 1 but the text counts from 0: change(3) has column 1 with "value
    // 3/0" and column 2 with "value 3/1".
    for (size_t c = 0; c < ncols; ++c)
        r.columns.push_back({static_cast<int16_t>(c + 1), 0, 2, 0,
                             "value " + std::to_string(i) + "/" + std::to_string(c)});
    r.rowid = "ROW" + std::to_string(i);
    // Record 1 gets 101, just above the 100 that Trace::writer() gives as the start of the
    // extract, so a seek to 100 lies before the first record. The thread test subtracts the 100
    // again to get the record number back.
    r.commit_dsn = {0, 0, 100 + i};
    r.tx_id = "TX" + std::to_string(i);
    return r;
}

// A trace directory with verbs on it.
struct Trace {
    zeltest::TempDir dir;

    zel::writer writer(zel::writer_options o = {}) {
        zel::writer w(dir.path(), kAlias, o);
        // load_header() fails on a fresh directory, and only then is the extract start set. On a
        // directory that already has a trace, the writer keeps the stored header and goes on after
        // the last record.
        if (!w.load_header()) w.set_extract({0, 0, 100}, kStamp);
        return w;
    }
    // Appends records first..last and lets the writer go (flushing it).
    void write(uint32_t first, uint32_t last, zel::writer_options o = {}) {
        // The writer's destructor at the end of this function flushes the buffered frames, so a
        // reader opened after write() finds them in the file. A failed ASSERT_TRUE leaves this
        // function only; the calling test runs on.
        zel::writer w = writer(o);
        for (uint32_t i = first; i <= last; ++i) ASSERT_TRUE(w.append(change(i)));
    }
    zel::reader reader() { return zel::reader(dir.path(), kAlias); }
    std::string file(int seq) const {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%06d.trc", kAlias, seq);
        return dir.file(name);
    }
    void poke(int seq, long at, char byte) {
        // Opening with both in and out keeps the existing content, so a single byte is replaced
        // and the file length stays the same. The file must already exist.
        std::fstream f(file(seq), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.put(byte);
    }
    long size(int seq) const {
        // Opened at its end, the file gives its size as the read position. A missing file gives
        // -1, so a check such as size(3) > 0 also proves that file 3 exists.
        std::ifstream f(file(seq), std::ios::binary | std::ios::ate);
        return f ? static_cast<long>(f.tellg()) : -1;
    }
};

// Everything records() yields now.
std::vector<zel::record> drain(zel::reader &r) {
    std::vector<zel::record> out;
    // The range hands out non-const references, so records are moved rather than copied. The loop
    // ends where the trace has nothing more for now, and a later call on the same reader goes on
    // from there.
    for (zel::record &rec : r.records()) out.push_back(std::move(rec));
    return out;
}

// Both ends are included, and first > last gives an empty list.
std::vector<zel::record> changes(uint32_t first, uint32_t last) {
    std::vector<zel::record> out;
    for (uint32_t i = first; i <= last; ++i) out.push_back(change(i));
    return out;
}

using cxxtest::thrown_by;

// ---- round trips ---------------------------------------------------------------

TEST(CxxRoundTrip, RecordsComeBackFieldForFieldAcrossRotation) {
    Trace t;
    // Four records of about 120 bytes per file of 2048 + 512 bytes.
    t.write(1, 20, {.size_limit = TRC_HEADER_SIZE + 512});
    ASSERT_GT(t.size(3), 0) << "the writer did not rotate";

    zel::reader r = t.reader();
    const int newest = r.sequence();
    // seek_record() counts within the file that is open, so the reader stays in the newest one.
    // Reaching record 1 of the whole trace takes search_file() first, then seek_record(1).
    r.seek_record(1);
    EXPECT_EQ(r.sequence(), newest);
    // From the start of file 1 the reader runs through every closed file.
    r.search_file({0, 0, 0});
    EXPECT_EQ(r.sequence(), 1);
    r.seek_record(1);
    EXPECT_EQ(drain(r), changes(1, 20));
    EXPECT_EQ(r.sequence(), newest);
    EXPECT_TRUE(r.is_current());
}

// Records at the edges of every field: widths, signs, shortest forms.
std::vector<zel::record> awkward() {
    std::vector<zel::record> cases;
    cases.push_back(zel::record{});  // the smallest body
    // Starts without columns; the text fields below get the longest text that still leaves room
    // for the terminating NUL in the C record.
    zel::record r = change(1, 0);
    r.command = 255;
    r.data_length = -1;
    r.tx_index = 7;
    r.tx_continue = 200;
    r.timestamp = std::string(TRC_TIMESTAMP_LEN - 1, '9');
    r.schema = std::string(TRC_SCHEMA_LEN - 1, 'S');
    r.object = std::string(TRC_OBJECT_LEN - 1, 'O');
    r.rowid = std::string(TRC_ROWID_LEN - 1, 'R');
    r.tx_id = std::string(TRC_TXID_LEN - 1, 'X');
    r.commit_dsn = zel::dsn::unset();
    // Column numbers at both ends of int16_t, an empty value, and a value of 3999 bytes, the
    // longest a reader returns.
    r.columns = {{-1, 255, -2, 1, ""}, {32767, 1, 1, 0, std::string(3999, 'v')},
                 {-32768, 128, 300, 200, "x"}};
    cases.push_back(r);
    zel::record wide = change(2, 0);
    // 16 values of 3999 bytes make 63984 bytes before any overhead. One more such column is
    // refused, as the value tests check.
    wide.columns.assign(16, {1, 0, 0, 0, std::string(3999, 'w')});  // near the largest body
    cases.push_back(wide);
    zel::record many = change(3, 0);
    // Many columns instead of long ones: each takes 11 bytes in the body, so 3000 of them take
    // 33000.
    many.columns.assign(3000, {9, 0, 0, 0, "abc"});
    cases.push_back(many);
    // These integers stand at the borders between encoded widths: -32 still fits in one byte and
    // -33 does not, 127 does and 128 does not, -128 is the last value of a signed byte and -129
    // needs two, and 65536 no longer fits in 16 bits. An encoder that picks a width one step too
    // small would lose the value here.
    zel::record ints = change(4, 2);
    ints.data_length = 70000;
    ints.sequence = -128;
    ints.columns[0].colno = -33;
    ints.columns[0].type = -129;
    ints.columns[1].colno = -32;
    ints.columns[1].type = 128;
    ints.block = -129;
    ints.offset = 65536;
    ints.tx_index = -32768;
    ints.commit_dsn = {0x80000000u, 127, 128};
    cases.push_back(ints);
    return cases;
}

TEST(CxxRoundTrip, AwkwardRecordsSurviveTheFile) {
    const std::vector<zel::record> cases = awkward();

    Trace t;
    {
        // The inner scope releases the writer, which flushes its frames before the reader opens
        // the trace.
        zel::writer w = t.writer();
        for (const zel::record &c : cases) ASSERT_TRUE(w.append(c));
    }
    zel::reader rd = t.reader();
    rd.seek_record(1);
    EXPECT_EQ(drain(rd), cases);
}

TEST(CxxRoundTrip, FramesCarryBracketsBodyAndPredictedSize) {
    Trace t;
    std::vector<zel::record> recs = {zel::record{}, change(1), change(2, 16)};
    // awkward() returns a new vector that lives as long as the loop, so its records can be moved
    // out.
    for (zel::record &r : awkward()) recs.push_back(std::move(r));
    {
        zel::writer w = t.writer();
        for (const auto &r : recs) w.append(r);
    }
    zel::reader rd = t.reader();
    rd.seek_record(1);
    // Predicted file offset of the next frame. It starts behind the header and grows by
    // body_size() plus the fixed frame overhead, so a wrong size prediction for one record shows
    // up in the offsets of the frames after it.
    long at = TRC_FIRST_FRAME_OFFSET;
    for (size_t i = 0; i < recs.size(); ++i) {
        std::optional<zel::frame> f = rd.next_frame();
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->rec, recs[i]);
        EXPECT_EQ(f->opener.flag, TRC_FLAG_OPENER);
        EXPECT_EQ(f->closer.flag, TRC_FLAG_CLOSER);
        // Frame indexes count from 1, while i counts from 0.
        EXPECT_EQ(f->opener.index, static_cast<int32_t>(i + 1));
        EXPECT_EQ(f->closer.index, f->opener.index);
        // In the opener, tba holds the file offset of the frame itself; in the closer, the same
        // field holds the CRC-32C of the body.
        EXPECT_EQ(f->opener.tba, static_cast<uint32_t>(at));
        // The C++ writer checksums its frames unless asked not to.
        EXPECT_EQ(f->opener.unused, 1u);
        EXPECT_EQ(f->closer.unused, 1u);
        EXPECT_EQ(f->closer.tba, tracing_crc32c(0, f->body.data(), f->body.size()));
        EXPECT_EQ(f->opener.length, recs[i].body_size()) << i;
        EXPECT_EQ(f->body.size(), recs[i].body_size());
        at += static_cast<long>(recs[i].body_size()) + TRC_FRAME_OVERHEAD;
        EXPECT_EQ(f->end, at);
        EXPECT_EQ(rd.last_index(), i + 1);
    }
    EXPECT_FALSE(rd.next_frame());
    // The smallest body, byte for byte.
    rd.seek_record(1);
    // The explicit length is needed because the body contains NUL bytes; without it the string
    // would end after the first two bytes.
    const std::string empty_body("\x93\x9C\x00\x00\x00\xC4\x00\x00\x00\x00\x00\x00\x00"
                                 "\xC4\x00\xC4\x00\x90\x93\xC4\x00\x93\x00\x00\x00\xC4\x00",
                                 27);
    EXPECT_EQ(rd.next_frame()->body, empty_body);
}

// ---- following and positioning ---------------------------------------------------

TEST(CxxReader, RecordsEndsAtTheEndAndResumesWhenMoreArrives) {
    Trace t;
    // flush_each puts each frame in the file at once. With a buffered writer the reader might see
    // nothing until the writer is released.
    zel::writer w = t.writer({.flush_each = true});
    w.append(change(1));
    zel::reader r = t.reader();  // stands at the end
    EXPECT_TRUE(drain(r).empty());
    EXPECT_FALSE(r.next());

    for (uint32_t i = 2; i <= 4; ++i) w.append(change(i));
    // Reaching the end earlier did not finish the reader: the same object picks up records 2 to 4,
    // and record 1 stays out because it was there before the reader opened.
    EXPECT_EQ(drain(r), changes(2, 4));
    EXPECT_TRUE(drain(r).empty());
    w.append(change(5));
    EXPECT_EQ(r.next(), change(5));
}

TEST(CxxReader, FollowsTheWriterIntoTheNextFile) {
    Trace t;
    // Room for about two records of 120 bytes behind the header, so twelve records go through
    // several files.
    zel::writer w = t.writer({.size_limit = TRC_HEADER_SIZE + 300, .flush_each = true});
    w.append(change(1));
    zel::reader r = t.reader();
    ASSERT_EQ(r.sequence(), 1);
    std::vector<zel::record> got;
    for (uint32_t i = 2; i <= 12; ++i) {
        // Reading after each append leaves the reader at the end of a file when the writer
        // rotates, so it has to notice the new file from there and must neither skip nor repeat a
        // record.
        w.append(change(i));
        for (zel::record &rec : r.records()) got.push_back(std::move(rec));
    }
    EXPECT_EQ(got, changes(2, 12));
    EXPECT_EQ(r.sequence(), w.sequence());
    EXPECT_GT(w.sequence(), 2);
}

TEST(CxxReader, SeeksByRecordOffsetAndChangeNumber) {
    Trace t;
    t.write(1, 12, {.size_limit = TRC_HEADER_SIZE + 512});  // several files
    zel::reader r = t.reader();

    // Seeking to a change number places the reader behind that change: 104 belongs to record 4, so
    // record 5 comes next. 100 lies before the first record and gives record 1. With about four
    // records per file, the pairs for 4 and 5 lie around the first file boundary.
    const struct {
        uint32_t after;  // change(after) applied: resume after it
        uint32_t next;   // first record read then
    } by_dsn[] = {{0, 1}, {1, 2}, {4, 5}, {5, 6}, {11, 12}};
    for (const auto &c : by_dsn) {
        r.seek_dsn({0, 0, 100 + c.after});
        EXPECT_EQ(r.next(), change(c.next)) << "after " << c.after;
    }
    r.seek_dsn({0, 0, 112});
    EXPECT_FALSE(r.next()) << "nothing after the last change";

    r.search_file({0, 0, 0});
    ASSERT_EQ(r.sequence(), 1);
    EXPECT_EQ(r.seek_record(1), TRC_FIRST_FRAME_OFFSET);
    std::optional<zel::frame> first = r.next_frame();
    ASSERT_TRUE(first);
    // The end of one frame is the start of the next, so this offset and seek_record(2) must lead
    // to the same record.
    const long second_at = first->end;
    r.seek_record(2);
    EXPECT_EQ(r.next(), change(2));
    EXPECT_EQ(r.seek_offset(second_at), second_at);
    EXPECT_EQ(r.next(), change(2));
    EXPECT_EQ(r.seek_offset(TRC_FIRST_FRAME_OFFSET), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(r.next(), change(1));
}

TEST(CxxReader, SeesHeadersAndClosedFiles) {
    Trace t;
    {
        zel::writer w = t.writer();
        w.append(change(1));
        EXPECT_EQ(w.sequence(), 1);
        EXPECT_EQ(w.path(), t.file(1));
        EXPECT_GT(w.end_offset(), uint32_t(TRC_HEADER_SIZE));
        // Closing records the end change number and timestamp in the header, which the reader
        // checks below. The file is then no longer current, and a second close() returns false
        // instead of throwing.
        EXPECT_TRUE(w.close({0, 0, 200}, "2026-12-22 19:00:00"));
        EXPECT_FALSE(w.close({0, 0, 201}, kStamp)) << "no file open any more";
    }
    zel::reader r = t.reader();
    EXPECT_FALSE(r.is_current());
    EXPECT_EQ(r.path(), t.file(1));
    const tracing_extract &x = r.header().extract;
    EXPECT_EQ(zel::dsn::from_c(x.begin_commit_dsn), (zel::dsn{0, 0, 100}));
    EXPECT_EQ(zel::dsn::from_c(x.end_commit_dsn), (zel::dsn{0, 0, 200}));
    EXPECT_STREQ(x.end_timestamp, "2026-12-22 19:00:00");
    EXPECT_STREQ(x.alias, kAlias);
    EXPECT_TRUE(r.load_header());
}

TEST(CxxWriter, HeaderBlocksReachTheFile) {
    Trace t;
    {
        // Built directly, because Trace::writer() would call set_extract() before the system and
        // database blocks are filled in.
        zel::writer w(t.dir.path(), kAlias);
        tracing_os os{};
        std::snprintf(os.hostname, sizeof os.hostname, "host-a");
        tracing_database db{};
        db.type = 144;
        std::snprintf(db.db_name, sizeof db.db_name, "sales");
        w.set_os(os);
        w.set_db(db);
        w.set_extract({0, 0, 100}, kStamp);
        // header() gives write access to the header in memory. This change comes after
        // set_extract(), yet the checksum tested below must cover it.
        w.header().meta.version = 3;
        w.append(change(1));
    }
    zel::reader r = t.reader();
    EXPECT_STREQ(r.header().os.hostname, "host-a");
    EXPECT_STREQ(r.header().db.db_name, "sales");
    EXPECT_EQ(r.header().db.type, 144);
    EXPECT_EQ(r.header().meta.version, 3);
    EXPECT_TRUE(checksum_header(&r.header()));

    // A resumed writer that loads the header keeps it and goes on.
    {
        zel::writer w(t.dir.path(), kAlias);
        ASSERT_TRUE(w.load_header());
        EXPECT_STREQ(w.header().os.hostname, "host-a");
        w.append(change(2));
    }
    zel::reader again = t.reader();
    EXPECT_STREQ(again.header().os.hostname, "host-a");
    again.seek_record(1);
    EXPECT_EQ(drain(again), changes(1, 2));
}

// ---- ownership -------------------------------------------------------------------

TEST(CxxOwnership, MovesTransferTheInstanceAndReleaseItOnce) {
    Trace t;
    zel::writer a = t.writer();  // buffered: frames reach the file on release
    a.append(change(1));
    zel::writer b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    b.append(change(2));
    {
        // Taking over the instance in an inner scope ends its life at the closing brace, while a
        // and b still exist but own nothing. If a moved-from writer released it again, this would
        // be a double release.
        zel::writer gone = std::move(b);
    }  // released here, flushing both frames
    zel::reader r = t.reader();
    r.seek_record(1);
    EXPECT_EQ(drain(r), changes(1, 2));

    // Assigning over a live writer releases the instance it held.
    zel::writer c = t.writer();
    c.append(change(3));
    zeltest::TempDir other;
    // The old instance still holds record 3 in its buffer. Assigning must release it with a flush;
    // dropping the handle without that would lose the record, and the reader below would find two
    // records instead of three.
    c = zel::writer(other.path(), kAlias);
    zel::reader r2 = t.reader();
    r2.seek_record(1);
    EXPECT_EQ(drain(r2), changes(1, 3));

    zel::reader moved = std::move(r2);
    EXPECT_FALSE(r2);
    moved.seek_record(3);
    EXPECT_EQ(moved.next(), change(3));
    r2 = std::move(moved);
    // Writing r2 = std::move(r2) directly can draw a self-move warning; the reference performs the
    // same assignment.
    zel::reader &same = r2;
    r2 = std::move(same);  // self-move keeps the instance
    EXPECT_TRUE(r2);
    r2.seek_record(1);
    EXPECT_EQ(r2.next(), change(1));
}

TEST(CxxOwnership, MovedFromOwnersRefuseToWork) {
    Trace t;
    t.write(1, 1);
    zel::writer w = t.writer();
    zel::writer w2 = std::move(w);
    zel::reader r = t.reader();
    zel::reader r2 = std::move(r);
    // The calls go to w and r, which no longer own an instance; w2 and r2 hold the live ones. Each
    // call must throw EINVAL instead of reaching through an empty handle.
    const std::vector<std::function<void()>> calls = {
        [&] { w.append(change(1)); },
        [&] { w.flush(); },
        [&] { (void)w.sequence(); },
        [&] { (void)r.next(); },
        [&] { r.seek_record(1); },
        [&] { (void)r.path(); },
    };
    for (const auto &call : calls) EXPECT_EQ(thrown_by(call).code(), EINVAL);
}

TEST(CxxOwnership, ThreadSafeWriterTakesAppendsFromSeveralThreads) {
    Trace t;
    constexpr uint32_t kThreads = 4, kEach = 50;
    {
        zel::writer w = t.writer({.size_limit = TRC_HEADER_SIZE + 2048, .thread_safe = true});
        std::vector<std::thread> threads;
        for (uint32_t n = 0; n < kThreads; ++n)
            threads.emplace_back([&w, n] {
                // Number and shape of a record both name its thread: thread 2 at i = 7 writes
                // record 2007 with commit number 2107 and three columns. A record mixed from two
                // threads would not match any change(id, 1 + n). The small size limit makes the
                // file rotate while the threads append.
                for (uint32_t i = 0; i < kEach; ++i) w.append(change(n * 1000 + i, 1 + n));
            });
        for (std::thread &th : threads) th.join();
    }
    zel::reader r = t.reader();
    r.search_file({0, 0, 0});
    r.seek_record(1);
    std::vector<uint32_t> last(kThreads, 0);
    std::set<uint32_t> seen;
    for (const zel::record &rec : r.records()) {
        // Reverses the numbering of the writing threads: commit number 2107 gives id 2007 and
        // thread 2.
        const uint32_t id = rec.commit_dsn.base - 100, n = id / 1000;
        ASSERT_LT(n, kThreads);
        EXPECT_EQ(rec, change(id, 1 + n));  // never a mix of two records
        EXPECT_TRUE(seen.insert(id).second);
        // The first record of a thread has no predecessor. Order is checked within each thread
        // only, since records of different threads may interleave in any way.
        if (id % 1000 > 0) {
            EXPECT_EQ(last[n], id - 1) << "thread " << n << " out of order";
        }
        last[n] = id;
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

// ---- errors ------------------------------------------------------------------------

TEST(CxxErrors, OpeningFailuresCarryTheLibraryCodeAndText) {
    using Setup = void (*)(Trace &);
    // Each setup runs on its own fresh Trace and leaves it in a state the constructor must refuse.
    // The lambdas capture nothing, so they convert to plain function pointers.
    const struct {
        const char *name;
        bool writer;
        Setup setup;
        int code;
        const char *text;
    } cases[] = {
        {"reader, empty directory", false, [](Trace &) {}, ETRC_NOFILE,
         "No such trace file or directory"},
        // A newest file whose last frame is damaged opens (the records
        // before it are read): see cli/cli_damaged_tail_test.
        {"writer, resuming a damaged file", true,
         [](Trace &t) {
             t.write(1, 2);
             // The file ends with the closing bracket of its last frame; this overwrites the fifth
             // byte of that bracket.
             t.poke(1, t.size(1) - TRC_BRACKET_SIZE + 4, 'X');
         },
         ETRC_BLOCKADDR, "Wrong trace file block address"},
        {"writer, newest file closed", true,
         [](Trace &t) {
             zel::writer w = t.writer();
             w.append(change(1));
             w.close({0, 0, 200}, kStamp);
         },
         ETRC_NOTCURRENT, "Trace file is not current file"},
        {"writer, header checksum wrong", true,
         [](Trace &t) {
             t.write(1, 1);
             // Changes one byte of the header without recomputing its checksum.
             t.poke(1, offsetof(tracing_file_header, os) + offsetof(tracing_os, hostname), 'Z');
         },
         ETRC_NOTCURRENT, "Trace file is not current file"},
    };
    for (const auto &c : cases) {
        Trace t;
        c.setup(t);
        const zel::error e = thrown_by([&] {
            if (c.writer) {
                zel::writer w(t.dir.path(), kAlias);
            } else {
                zel::reader r(t.dir.path(), kAlias);
            }
        });
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_EQ(e.message(), c.text) << c.name;
        // what() must hold both the library's text and the directory, while message() above is the
        // text alone.
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name;
        EXPECT_NE(std::string(e.what()).find(t.dir.path()), std::string::npos) << c.name;
    }

    const zel::error missing = thrown_by([] { zel::writer w("/nonexistent/zel/dir", kAlias); });
    EXPECT_EQ(missing.code(), ETRC_ACCESS);
    EXPECT_EQ(missing.message(), "Trace file access fail");
}

TEST(CxxErrors, RefusedRecordsLeaveTheTraceUntouched) {
    Trace t;
    zel::writer w = t.writer({.flush_each = true});
    w.append(change(1));
    // Remembered to show that none of the refused calls below moves the end of the trace.
    const uint32_t end = w.end_offset();
    zel::record bad = change(2);
    bad.schema.assign(31, 's');
    EXPECT_EQ(thrown_by([&] { w.append(bad); }).code(), EINVAL);
    bad = change(2);
    bad.columns.assign(1, {1, 0, 0, 0, std::string(4001, 'v')});
    EXPECT_EQ(thrown_by([&] { w.append(bad); }).code(), EMSGSIZE);
    // A timestamp holds 23 characters at most, so 24 are refused. The refused close() must leave
    // the file open as well, or the append of record 3 would fail.
    EXPECT_EQ(thrown_by([&] { w.close({}, std::string(24, 't')); }).code(), EINVAL);
    EXPECT_EQ(w.end_offset(), end);
    w.append(change(3));
    zel::reader r = t.reader();
    r.seek_record(1);
    std::vector<zel::record> want = {change(1), change(3)};
    EXPECT_EQ(drain(r), want);
}

// ---- across processes --------------------------------------------------------------

// A child process writes the trace (rotating) while this process follows
// it; every record arrives once, in order, however the two interleave.
TEST(CxxProcesses, FollowerSeesEveryRecordOfAWriterInAnotherProcess) {
    Trace t;
    t.write(1, 1, {.flush_each = true});  // the trace exists before the reader
    zel::reader r = t.reader();
    r.seek_record(1);

    constexpr uint32_t kLast = 300;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = 0;
        try {
            zel::writer w(t.dir.path(), kAlias,
                          {.size_limit = TRC_HEADER_SIZE + 4096, .flush_each = true});
            w.load_header();
            // Record 1 is already in the trace, so the child goes on with 2. An exit status of 1
            // means an append returned false, 2 means an exception.
            for (uint32_t i = 2; i <= kLast; ++i)
                if (!w.append(change(i))) rc = 1;
        } catch (...) {
            rc = 2;
        }
        // _exit() ends the child without running exit handlers or flushing stdio, so it neither
        // goes on as a second test program nor prints buffered output again. The writer was
        // already released at the end of the try block.
        _exit(rc);
    }

    std::vector<zel::record> got;
    int status = 0;
    bool exited = false;
    while (got.size() < kLast) {
        const size_t before = got.size();
        for (zel::record &rec : r.records()) got.push_back(std::move(rec));
        // While records keep coming, the loop goes straight on and neither asks for the child nor
        // sleeps.
        if (got.size() != before) continue;
        if (exited) break;  // a last pass after the writer ended found nothing
        // With WNOHANG, waitpid() returns 0 while the child still runs. Once it has ended, the
        // loop makes another pass, because the child may have written between the last read and
        // its exit.
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) usleep(1000);
    }
    // All records can arrive before the child's exit was noticed; this waits for it so that status
    // is set before it is examined.
    if (!exited) waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, changes(1, kLast));
    EXPECT_GT(r.sequence(), 1);
}

// A process forked while a reader has a file open shares that file's
// descriptor offset with it.  A child that ends through exit() moves the
// offset back by the bytes its copy of the reader's stream held unread
// (fcloseall() below is that step of exit(), without the test program's
// own exit handlers).  The reader, which stands in a file it read only
// partly when the child was made, still reads every record after that, of
// this file and the next ones: whether they were there before the fork or
// the child wrote them.
TEST(CxxProcesses, ReaderReadsOnAfterAForkedChildSyncedItsCopyOfTheStream) {
    struct Case {
        const char *name;
        uint32_t before;   // records written before the fork
        uint32_t in_child; // records the child appends after them
    };
    // At 4096 bytes per file, about 34 records fit in one. Both cases therefore end in a third
    // file or later, as the last sequence check requires, but in the second the later files appear
    // after the fork.
    const Case cases[] = {
        {"files closed before the fork", 90, 0},
        {"the child writes on and rotates", 3, 90},
    };
    const zel::writer_options o = {.size_limit = TRC_HEADER_SIZE + 4096, .flush_each = true};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Trace t;
        t.write(1, c.before, o);
        zel::reader r = t.reader();
        ASSERT_TRUE(r.seek_sequence(1));
        // The stream now buffers the first frames of file 1; one is read.
        std::optional<zel::record> first = r.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, change(1));

        // Empties the output buffers before they are copied into the child; otherwise its
        // fcloseall() would write the same output a second time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                if (c.in_child > 0) {
                    zel::writer w(t.dir.path(), kAlias, o);
                    w.load_header();
                    for (uint32_t i = c.before + 1; i <= c.before + c.in_child; ++i)
                        if (!w.append(change(i))) rc = 1;
                }
            } catch (...) {
                rc = 2;
            }
            fcloseall();
            _exit(rc);
        }
        int status = 0;
        // Waiting for the child before reading on makes the outcome independent of timing: by now
        // its records are in the files and it has closed its copy of the stream.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        EXPECT_EQ(drain(r), changes(2, c.before + c.in_child));
        EXPECT_GT(r.sequence(), 2);
        const zel::read_result end = r.read();
        // At the end, read() has to report that there is nothing new, not an error left over from
        // the moved offset.
        EXPECT_EQ(end.what, zel::read_result::kind::nothing_new);
    }
}

} // namespace
