// Reading records back: the decoder field by field, following a file that is
// still being written, moving on across files, and frames that reach the
// file only in part.
#include <sys/stat.h>

#include <sstream>

#include "reader_kit.h"

using namespace loadertest;

namespace {

// Turns pairs of hex digits separated by blanks into bytes, so an expected body can be written out
// by hand. A token that is not a number makes std::stoul throw, which fails the test.
Bytes hex(const char *text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
    return out;
}

// The body of a record whose integers are 0, texts empty, no column.
const char *kZeroBody =
    "93 9C 00 00 00 C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00";

// What a record looks like once read back: values end at their first zero.
Record as_read(Record r) {
    // The length stays as it is; only the bytes from the first zero on are cleared, with the one
    // behind the value. For "a\0b" of length 3, k is 1 and bytes 1 to 3 become zero. A value
    // without a zero byte has k equal to n, so just the byte at n is cleared.
    for (tracing_record_data &d : r.cols) {
        const size_t n = d.length;
        const size_t k = strnlen(d.str, n);
        memset(d.str + k, 0, n - k + 1);
    }
    return r;
}

// Creation leaves the place at the end of the newest file, so reading what is already there needs
// the move back to the first frame. On failure the null is passed on, and the caller has to check
// it.
actloader_t *open_at_start(const Trace &t) {
    actloader_t *tl = actloader(t.alias().c_str(), t.dir().c_str(), 0);
    if (tl != nullptr) tl->seek_position(tl, TRC_FIRST_FRAME_OFFSET);
    return tl;
}

// An offset of -1 reports the place without moving it, so it can be checked between reads.
long position(const Reader &r) { return r->seek_position(r.get(), -1); }

} // namespace

TEST(LoaderRead, FirstFrameOfAFile) {
    Trace t;
    t.start(1, dsn(0));
    // The body is given as fixed bytes and does not pass through the test encoder, so an error
    // shared by encoder and decoder could not hide here.
    t.append_body(1, hex(kZeroBody));
    Reader r(open_at_start(t));
    ASSERT_NE(r.get(), nullptr);

    tracing_record tr;
    // A nonzero fill makes a field the decoder forgets to write show up, since the zeros and empty
    // texts expected below could not come from it.
    memset(&tr, 0x55, sizeof tr);
    tracing_record_buffer buf{};
    // 2048 bytes of header, 27 of body and 24 of frame overhead: the result is the offset behind
    // the frame.
    ASSERT_EQ(r->get_next_record_with_buffer(r.get(), &tr, &buf), 2099);
    EXPECT_EQ(r->index, 1u);
    EXPECT_EQ(buf.opener.index, 1);
    EXPECT_EQ(buf.opener.flag, TRC_FLAG_OPENER);
    EXPECT_EQ(buf.opener.length, 27);
    // The opener carries the file offset at which its frame begins, here the first one after the
    // header; the closer carries 0.
    EXPECT_EQ(buf.opener.tba, 2048u);
    EXPECT_EQ(buf.closer.index, 1);
    EXPECT_EQ(buf.closer.flag, TRC_FLAG_CLOSER);
    EXPECT_EQ(buf.closer.length, 27);
    EXPECT_EQ(buf.closer.tba, 0u);
    EXPECT_EQ(Bytes(buf.data, 27), hex(kZeroBody));
    EXPECT_EQ(tr.header.command, 0);
    EXPECT_EQ(tr.header.data_length, 0);
    EXPECT_STREQ(tr.header.timestamp, "");
    EXPECT_EQ(tr.header.col_count, 0);
    EXPECT_STREQ(tr.header.object, "");
    EXPECT_STREQ(tr.transaction.rowid, "");
    const ACDSN zero = dsn(0);
    EXPECT_EQ(dsncmp(&tr.transaction.commit_dsn, &zero), 0);
    EXPECT_NE(tr.data, nullptr); // a fresh array, also for no column
    // Both the column array and the raw body belong to the caller after a successful read, so both
    // are freed here.
    free(tr.data);
    free(buf.data);

    // At the end: nothing, and the caller's record is left alone.
    tracing_record untouched;
    memset(&untouched, 0x33, sizeof untouched);
    tracing_record copy = untouched;
    EXPECT_EQ(r->get_next_record(r.get(), &untouched), 0);
    EXPECT_EQ(memcmp(&copy, &untouched, sizeof copy), 0);
}

TEST(LoaderRead, RecordsComeBackFieldByField) {
    struct Case {
        const char *name;
        Record rec;
    };
    // Takes the record by value, so a case changes its own copy and the shared base stays as it
    // was for the next one.
    auto with = [](Record r, auto change) {
        change(r);
        return r;
    };
    const Record base = Record::numbered(7, 3);
    const std::vector<Case> cases = {
        {"numbered", base},
        {"no column", Record::numbered(8, 0)},
        {"sixteen full columns", with(Record::numbered(9, 16), [](Record &r) {
             // 16 * 3999 gives 63984 bytes of values in one record, far more than the other cases
             // hold.
             for (auto &c : r.cols) {
                 memset(c.str, 'v', 3999);
                 c.length = 3999;
             }
         })},
        {"value abc", with(base, [](Record &r) {
             memcpy(r.cols[0].str, "abc", 3);
             r.cols[0].length = 3;
         })},
        {"value with a zero byte", with(base, [](Record &r) {
             // The zero byte is counted in the length of 3, but the value read back ends at it:
             // as_read clears the 'b' in the expected record.
             memcpy(r.cols[0].str, "a\0b", 3);
             r.cols[0].length = 3;
         })},
        {"null column, no bytes", with(base, [](Record &r) {
             r.cols[1].is_null = 1;
             r.cols[1].length = 0;
         })},
        {"23-character time stamp", with(base, [](Record &r) {
             memset(r.r.header.timestamp, 't', 23);
             r.r.header.timestamp[23] = 0;
         })},
        {"longest texts", with(base, [](Record &r) {
             memset(r.r.header.schema, 's', 29);
             memset(r.r.header.object, 'o', 127);
             memset(r.r.transaction.rowid, 'r', 23);
             memset(r.r.transaction.tx_id, 'x', 19);
         })},
        {"end-of-file change number", with(base, [](Record &r) {
             r.r.transaction.commit_dsn = FFPADDING;
         })},
        {"words of 2^31", with(base, [](Record &r) {
             // Only the top bit of each word is set, the smallest value that a signed 32-bit
             // reading would turn negative.
             r.r.transaction.commit_dsn = ACDSN{0x80000000u, 0x80000000u, 0x80000000u};
         })},
        {"wide unsigned bytes", with(base, [](Record &r) {
             // Values above 127 would come back negative if a byte were taken as signed: 200 as
             // -56 and 255 as -1.
             r.r.header.command = 200;
             r.r.header.type = 255;
             r.r.header.tx_continue = 200;
             r.cols[0].flag = 200;
             r.cols[0].is_null = 255;
         })},
        {"extreme integers", with(base, [](Record &r) {
             r.r.header.data_length = -1;
             r.r.header.sequence = INT32_MAX;
             r.r.header.block = INT32_MIN;
             // More than 16 bits can hold: cut to 16 bits, 70000 would come back as 4464.
             r.r.header.offset = 70000;
             r.r.header.tx_index = -32768;
             r.cols[0].colno = -1;
             r.cols[0].type = 32767;
         })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Trace t;
        t.start(1, dsn(0));
        t.append(1, c.rec);
        Reader r(open_at_start(t));
        ASSERT_NE(r.get(), nullptr);
        Record got;
        EXPECT_GT(r.next(&got), 0);
        expect_same(as_read(c.rec), got);
        // A second read finds nothing, so the first one consumed the whole frame.
        EXPECT_EQ(r.next(), 0);
    }
}

TEST(LoaderRead, WithAndWithoutBufferReadTheSame) {
    Trace t;
    t.start(1, dsn(0));
    for (uint32_t n = 1; n <= 2; ++n) t.append(1, Record::numbered(n));
    // Two loaders over one file, so both start at the same frame and neither moves the other's
    // place.
    Reader a(open_at_start(t)), b(open_at_start(t));
    tracing_record ra{}, rb{};
    tracing_record_buffer buf{};
    const long pa = a->get_next_record(a.get(), &ra);
    // A null buffer is allowed: the record is read as usual and the raw body is not handed out.
    const long pb = b->get_next_record_with_buffer(b.get(), &rb, nullptr);
    EXPECT_GT(pa, 0);
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(memcmp(&ra.header, &rb.header, sizeof ra.header), 0);
    EXPECT_EQ(memcmp(&ra.transaction, &rb.transaction, sizeof ra.transaction), 0);
    free(ra.data);
    free(rb.data);
    // The struct is used again only after its array was freed, as the read puts a new one in its
    // place. A larger result shows that the loader moved on to the second frame.
    EXPECT_GT(b->get_next_record_with_buffer(b.get(), &rb, &buf), pb);
    // The buffer holds the body without its brackets, and the opener's length says how many bytes
    // are valid.
    EXPECT_EQ(Bytes(buf.data, buf.opener.length), encode(Record::numbered(2)));
    free(rb.data);
    free(buf.data);
}

TEST(LoaderRead, WhatTheWriterAppendsComesBackAcrossItsFiles) {
    zeltest::TempDir dir;
    actracer_t *w = actracer("w", dir.path().c_str(), 4096, 0, 0);
    ASSERT_NE(w, nullptr);
    ACDSN begin = dsn(1);
    char stamp[] = "2026-12-22 00:00:00";
    w->set_extract(w, &begin, stamp);
    std::vector<Record> written;
    for (uint32_t n = 1; n <= 120; ++n) {
        // Between 0 and 4 columns in turn, so the frames differ in length and files do not all end
        // after the same number of records.
        written.push_back(Record::numbered(n, static_cast<int>(n % 5)));
        ASSERT_TRUE(w->append_record(w, written.back().get()));
    }
    ACDSN end = dsn(99999);
    // Closes the last file as well, which is why the loader must report at the end that it is not
    // on a current file.
    ASSERT_TRUE(w->force_close(w, &end, stamp));
    // Taken before the release, because the writer must not be used after tfree.
    const int files = w->ts.seqno;
    w->tfree(w);
    // Guards the test itself: with too few files the reading below would hardly cross a file
    // boundary.
    ASSERT_GE(files, 4);

    Reader r(actloader("w", dir.path().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN first = dsn(0);
    // A new loader stands at the end of the newest file. Searching for 0, below the writer's
    // starting number of 1, brings it back to the first file, so no record is passed over.
    ASSERT_EQ(r->search_file_scn(r.get(), &first), 1);
    r->seek_scn(r.get(), &first);
    std::vector<Record> got = r.drain();
    ASSERT_EQ(got.size(), written.size());
    for (size_t i = 0; i < got.size(); ++i) expect_same(written[i], got[i]);
    EXPECT_EQ(r->ts.seqno, files);
    EXPECT_FALSE(r->is_current);
}

// A loader following the current file, while "the writer" (the test) adds
// frames, closes the file and starts the next one.
TEST(LoaderFollow, WaitsAtTheEndThenReadsWhatArrives) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    EXPECT_TRUE(r->is_current);
    EXPECT_EQ(r.next(), 0); // created at the end: only what comes later
    EXPECT_EQ(r.next(), 0);

    t.append(1, Record::numbered(2));
    Record got;
    // The record ends the file, so the offset returned equals the file size.
    EXPECT_EQ(r.next(&got), size_of(t.path(1)));
    expect_same(Record::numbered(2), got);
    EXPECT_EQ(r.next(), 0);

    // Rotation: the old file's header is closed, then the next file begins.
    t.close(1, dsn(30));
    // The loader meets the end of the file again, and this time the header is closed: it stops
    // being current, but keeps its file until a next one can be opened.
    EXPECT_EQ(r.next(), 0); // closed, next file not there yet
    EXPECT_EQ(r->ts.seqno, 1);
    EXPECT_FALSE(r->is_current);
    t.start(2, dsn(30));
    // A next file with no frame yet is accepted when the loader moves on to it, whereas creating a
    // loader on such a file is refused.
    EXPECT_EQ(r.next(), 0); // switched: the new file holds its header only
    EXPECT_EQ(r->ts.seqno, 2);
    EXPECT_EQ(position(r), TRC_FIRST_FRAME_OFFSET);
    t.append(2, Record::numbered(3));
    t.append(2, Record::numbered(4));
    EXPECT_EQ(r.next(&got), 2048 + 24 + static_cast<long>(encode(Record::numbered(3)).size()));
    expect_same(Record::numbered(3), got);
    EXPECT_EQ(r->ts.seqno, 2);
    EXPECT_TRUE(r->is_current);
    EXPECT_EQ(r->filepath, t.path(2));
    EXPECT_GT(r.next(&got), 0);
    expect_same(Record::numbered(4), got);
    EXPECT_EQ(r.next(), 0);
}

TEST(LoaderFollow, ANextFileWithoutItsWholeHeaderIsWaitedFor) {
    struct Case {
        const char *name;
        std::function<void(Trace &)> early; // the next file as first seen
    };
    const std::vector<Case> cases = {
        {"empty", [](Trace &t) { t.put(2, ""); }},
        {"part of the header", [](Trace &t) { t.put(2, bytes_of(header(dsn(20))).substr(0, 1000)); }},
        {"header with a bad checksum", [](Trace &t) {
             tracing_file_header h = header(dsn(20));
             // Flipping one bit of the stored checksum leaves a header of full length, so only the
             // checksum can give it away.
             h.meta.cksum ^= 1;
             t.put(2, bytes_of(h));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Trace t;
        t.start(1, dsn(0));
        t.append(1, Record::numbered(1));
        Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
        ASSERT_NE(r.get(), nullptr);
        // Closing file 1 is what sends the loader looking for file 2; while its file is current,
        // it waits at the end instead.
        t.close(1, dsn(20));
        c.early(t);
        // Repeated, because a failed attempt must not leave a state behind that changes the next
        // one.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.next(), 0);
        EXPECT_EQ(r->ts.seqno, 1);
        EXPECT_EQ(r->filepath, t.path(1));

        // Writes file 2 afresh with a whole header. The next call must switch and return the
        // record at once, without help from the caller.
        t.start(2, dsn(20));
        t.append(2, Record::numbered(2));
        Record got;
        EXPECT_GT(r.next(&got), 0);
        expect_same(Record::numbered(2), got);
        EXPECT_EQ(r->ts.seqno, 2);
    }
}

TEST(LoaderFollow, CatchesUpThroughClosedFiles) {
    Trace t;
    uint32_t n = 0;
    for (int seq = 1; seq <= 4; ++seq) {
        // Uses the count before this file's records are added: file 1 spans 10 to 40, file 2 is
        // empty and spans 40 to 40, file 3 spans 40 to 70, and file 4 begins at 70.
        t.start(seq, dsn(n * 10 + 10));
        if (seq != 2) // file 2 holds its header only
            for (int k = 0; k < 3; ++k) t.append(seq, Record::numbered(++n));
        if (seq < 4) t.close(seq, dsn(n * 10 + 10));
    }
    // File 4 is the one opened at creation, so the mode of file 1 is still 0600 when reading
    // starts and can only be set by passing through it.
    chmod(t.path(1).c_str(), 0600);
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN first = dsn(0);
    ASSERT_EQ(r->search_file_scn(r.get(), &first), 1);
    std::vector<Record> got = r.drain();
    // Three records from each of files 1, 3 and 4: the empty file 2 neither ends the reading nor
    // disturbs the order.
    ASSERT_EQ(got.size(), 9u);
    for (uint32_t i = 0; i < 9; ++i) expect_same(Record::numbered(i + 1), got[i]);
    EXPECT_EQ(r->ts.seqno, 4);
    struct stat st;
    ASSERT_EQ(stat(t.path(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // left files get the trace mode
}

TEST(LoaderFollow, AClosedLastFileEndsTheTraceUntilANextOneAppears) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    t.close(1, dsn(99));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    EXPECT_FALSE(r->is_current);
    // Asking again at the end of a closed trace is harmless and does not finish the loader: it
    // still picks up file 2 below.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.next(), 0);
    t.start(2, dsn(99));
    t.append(2, Record::numbered(2));
    EXPECT_GT(r.next(), 0);
    EXPECT_EQ(r->ts.seqno, 2);
}

// A frame at the end of a followed file that has reached the file only in
// part never costs the loader its place: cut at every byte inside it.
TEST(LoaderPartialFrame, EveryCutIsWaitedForAndReadOnceComplete) {
    const Record second = Record::numbered(2, 2);
    const Bytes body = encode(second);
    // From one byte present to one byte missing, so the cuts fall in the opener, the body and the
    // closer in turn.
    for (size_t cut = 1; cut < body.size() + TRC_FRAME_OVERHEAD; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        Trace t;
        t.start(1, dsn(0));
        t.append(1, Record::numbered(1));
        // Created while the file still ends in a whole frame, since creation refuses a file whose
        // last frame is incomplete.
        Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
        ASSERT_NE(r.get(), nullptr);
        const long start = size_of(t.path(1));
        // The frame carries its index and its file offset, so it must be built for the very place
        // where it will be added.
        const Bytes whole = frame(body, 2, static_cast<uint32_t>(start));

        t.add(1, whole.substr(0, cut));
        EXPECT_EQ(r.next(), 0);
        EXPECT_EQ(r.next(), 0);
        // Two fruitless calls leave the place at the start of the frame, so the later read takes
        // it from its first byte.
        EXPECT_EQ(position(r), start);

        t.add(1, whole.substr(cut));
        Record got;
        EXPECT_EQ(r.next(&got), start + static_cast<long>(whole.size()));
        expect_same(second, got);
        EXPECT_EQ(r.next(), 0);
    }
}

TEST(LoaderPartialFrame, CompletedThenClosedIsReadBeforeTheNextFile) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    const Bytes whole = frame(encode(Record::numbered(2)), 2, static_cast<uint32_t>(size_of(t.path(1))));
    // Fewer bytes than the 24 of frame overhead alone, so the frame cannot be complete whatever
    // its body.
    t.add(1, whole.substr(0, 20));
    EXPECT_EQ(r.next(), 0);
    t.add(1, whole.substr(20));
    // The rest of the frame, the closing and the next file all arrive between two calls. The
    // loader must look for more frames before it acts on the closed header, or record 2 would be
    // lost.
    t.close(1, dsn(30));
    t.start(2, dsn(30));
    t.append(2, Record::numbered(3));
    std::vector<Record> got = r.drain();
    // Record 1 lies before the place at which the loader was created, so only records 2 and 3 are
    // returned.
    ASSERT_EQ(got.size(), 2u);
    expect_same(Record::numbered(2), got[0]);
    expect_same(Record::numbered(3), got[1]);
}

TEST(LoaderPartialFrame, ACutTailOfAClosedFileIsSkipped) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    const Bytes whole = frame(encode(Record::numbered(2)), 2, static_cast<uint32_t>(size_of(t.path(1))));
    t.add(1, whole.substr(0, whole.size() / 2)); // a write that never completed
    t.close(1, dsn(30));
    t.start(2, dsn(30));
    t.append(2, Record::numbered(3));
    // Creation succeeds despite the cut tail, because only the newest file, number 2, must end in
    // a whole frame.
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    ACDSN first = dsn(0);
    ASSERT_EQ(r->search_file_scn(r.get(), &first), 1);

    Record got;
    EXPECT_GT(r.next(&got), 0);
    expect_same(Record::numbered(1), got);
    // The wait for a partial frame ends once the file is closed, as nothing more will arrive. A
    // result of 0 is therefore not the end of the trace: the next call returns record 3.
    EXPECT_EQ(r.next(), 0); // the cut tail: consumed, no record
    // The frame is built here only for its size; the offset of 0 passed to it does not matter.
    EXPECT_EQ(r.next(&got), 2048 + static_cast<long>(frame(encode(Record::numbered(3)), 1, 0).size()));
    expect_same(Record::numbered(3), got);
    EXPECT_EQ(r->ts.seqno, 2);
}
