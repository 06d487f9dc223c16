// The reader tells damage from "nothing new": its reporter hears of every
// span it passes over, a caller may stop before one, a damaged frame in a
// file that is still written waits for what follows, and the C++ reader
// gives every outcome a result of its own.
#include <zel/tracing.hpp>

#include "reader_kit.h"

using namespace loadertest;

namespace {

struct Heard {
    std::vector<tracing_damage_report> reports;
    std::vector<std::string> reasons;
    int stop = 0; // the reporter's answer
};

int hear(void *ctx, const tracing_damage_report *r) {
    auto *h = static_cast<Heard *>(ctx);
    h->reports.push_back(*r);
    h->reasons.emplace_back(r->reason);
    return h->stop;
}

// File 1: records 1, 2, 3 with record 2's closer flag broken.
struct OneBadFrame {
    Trace t;
    long bad = 0, after = 0;
    explicit OneBadFrame(bool close) {
        t.start(1, dsn(0));
        t.append(1, Record::numbered(1));
        bad = t.append(1, Record::numbered(2));
        after = size_of(t.path(1));
        t.append(1, Record::numbered(3));
        t.corrupt_byte(1, after - TRC_BRACKET_SIZE + 4);
        if (close) t.close(1, dsn(9));
    }
};

} // namespace

TEST(LoaderReport, EverySpanPassedOverIsReportedOnceWithItsPlace) {
    OneBadFrame f(true);
    Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    Heard h;
    ASSERT_TRUE(actloader_set_reporter(r.get(), hear, &h));
    EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_NONE);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);

    EXPECT_EQ(r.next(), f.bad);
    EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_RECORD);
    EXPECT_EQ(r.next(), 0); // the damaged frame costs one call, as a rejected frame always has
    EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_DAMAGE);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].offset, f.bad);
    EXPECT_EQ(h.reports[0].length, f.after - f.bad);
    EXPECT_EQ(h.reports[0].verdict, TRC_FRAME_NO_CLOSER);
    EXPECT_EQ(h.reports[0].seqno, 1);
    EXPECT_EQ(std::string(h.reports[0].path), f.t.path(1));
    EXPECT_NE(h.reasons[0].find("closer"), std::string::npos) << h.reasons[0];

    Record got;
    EXPECT_GT(r.next(&got), 0);
    expect_same(Record::numbered(3), got);
    EXPECT_EQ(r.next(), 0);
    EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_END); // closed, no next file
    EXPECT_EQ(h.reports.size(), 1u);
}

TEST(LoaderReport, ACallerMayStopBeforeDamageAndKeepItsPlace) {
    OneBadFrame f(true);
    Reader r(actloader(f.t.alias().c_str(), f.t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    Heard h;
    h.stop = 1;
    actloader_set_reporter(r.get(), hear, &h);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(r.next(), f.bad);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.next(), 0);
        EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_DAMAGE);
        EXPECT_EQ(r->seek_position(r.get(), -1), f.bad) << "stands before the damage";
    }
    EXPECT_EQ(h.reports.size(), 3u); // met, and reported, each time
    h.stop = 0;
    EXPECT_EQ(r.next(), 0); // passes it now
    EXPECT_GT(r.next(), 0);
    // Without a reporter nothing is heard and reading passes over damage.
    actloader_set_reporter(r.get(), nullptr, nullptr);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
    EXPECT_EQ(r.drain().size(), 1u);
    EXPECT_EQ(r.drain().size(), 1u);
    EXPECT_EQ(h.reports.size(), 4u);
    EXPECT_FALSE(actloader_set_reporter(nullptr, hear, &h));
    EXPECT_EQ(actloader_read_status(nullptr), TRC_READ_NONE);
}

TEST(LoaderReport, DamageInAFileStillWrittenWaitsForWhatFollows) {
    // A bad frame at the end of a current file: the writer may still be
    // appending what follows it, so nothing is reported and nothing read
    // until a good frame follows or the file is closed.
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    const long bad = t.append(1, Record::numbered(2));
    t.corrupt_byte(1, bad + 4); // the opener's flag
    const long third = t.append(1, Record::numbered(3));
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    Heard h;
    actloader_set_reporter(r.get(), hear, &h);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
    EXPECT_GT(r.next(), 0);
    EXPECT_EQ(r.next(), 0); // the bad frame, then record 3 whole after it
    EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_DAMAGE);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].offset, bad);
    EXPECT_EQ(h.reports[0].length, third - bad);
    EXPECT_GT(r.next(), 0);

    // Now a bad frame with nothing after it yet.
    const long tail = size_of(t.path(1));
    Bytes next = frame(encode(Record::numbered(4)), 10, static_cast<uint32_t>(tail));
    next[4] = 'X';
    t.add(1, next);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.next(), 0);
        EXPECT_EQ(actloader_read_status(r.get()), TRC_READ_NOT_YET);
        EXPECT_EQ(r->seek_position(r.get(), -1), tail);
    }
    EXPECT_EQ(h.reports.size(), 1u);
    // The writer appends behind it: the span ends where the new frame starts.
    const long fifth = t.append(1, Record::numbered(5));
    EXPECT_EQ(r.next(), 0);
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_EQ(h.reports[1].offset, tail);
    EXPECT_EQ(h.reports[1].length, fifth - tail);
    Record got;
    EXPECT_GT(r.next(&got), 0);
    expect_same(Record::numbered(5), got);
}

TEST(LoaderReport, TheWriterResumesAFileWithDamageAndWhatItAppendsIsRead) {
    zeltest::TempDir dir;
    zel::record rec;
    rec.schema = "S";
    rec.object = "T";
    {
        zel::writer w(dir.path(), "a");
        w.set_extract(zel::dsn{0, 0, 1}, "2026-12-24 10:00:00");
        for (int i = 0; i < 10; ++i) {
            rec.rowid = std::to_string(i);
            ASSERT_TRUE(w.append(rec));
        }
    }
    // Damage inside the file: frame 4's length one off.
    const std::string path = dir.file("a_000001.trc");
    std::vector<long> offsets;
    for (const zel::scan_item &it : zel::scanner::file(path))
        if (it.what == zel::scan_item::kind::frame) offsets.push_back(it.offset);
    ASSERT_EQ(offsets.size(), 10u);
    {
        Bytes b = read_all(path);
        b[static_cast<size_t>(offsets[3]) + 6] ^= 1;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
    }
    {
        zel::writer w(dir.path(), "a"); // its last frame is whole: the writer goes on
        for (int i = 10; i < 15; ++i) {
            rec.rowid = std::to_string(i);
            ASSERT_TRUE(w.append(rec));
        }
    }
    zel::reader rd(dir.path(), "a");
    ASSERT_TRUE(rd.seek_sequence(1));
    std::vector<std::string> rows;
    std::vector<zel::damage> damage;
    for (;;) {
        zel::read_result got = rd.read();
        if (got.what == zel::read_result::kind::record) {
            rows.push_back(got.rec->rowid);
        } else if (got.what == zel::read_result::kind::damage) {
            damage.push_back(got.damage);
        } else {
            EXPECT_EQ(got.what, zel::read_result::kind::nothing_new);
            break;
        }
    }
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows.front(), "0");
    EXPECT_EQ(rows[3], "4");
    EXPECT_EQ(rows.back(), "14");
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].offset, offsets[3]);
    EXPECT_EQ(damage[0].length, offsets[4] - offsets[3]);
    EXPECT_LT(damage[0].verdict, 0);
}

TEST(LoaderReport, TheCxxReaderTellsEveryOutcomeApart) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    t.close(1, dsn(5));
    // File 2 is missing: file 3 follows a gap.
    t.start(3, dsn(7));
    t.append(3, Record::numbered(3));
    t.close(3, dsn(9));

    zel::reader rd(t.dir(), t.alias());
    ASSERT_TRUE(rd.seek_sequence(1));
    using K = zel::read_result::kind;
    zel::read_result got = rd.read();
    ASSERT_EQ(got.what, K::record);
    got = rd.read();
    ASSERT_EQ(got.what, K::gap);
    EXPECT_EQ(got.gap.after, 1);
    EXPECT_EQ(got.gap.next, 3);
    EXPECT_EQ(rd.read().what, K::gap); // the reader stays until told to go on
    EXPECT_EQ(rd.pass_gap(), 3);
    got = rd.read_frame();
    ASSERT_EQ(got.what, K::record);
    ASSERT_TRUE(got.frame);
    EXPECT_EQ(got.frame->opener.tba, static_cast<uint32_t>(TRC_FIRST_FRAME_OFFSET));
    EXPECT_EQ(rd.read().what, K::end_of_trace);
    EXPECT_EQ(rd.pass_gap(), 0);

    // Stopping at damage keeps the reader before it.
    t.start(4, dsn(9));
    const long bad = t.append(4, Record::numbered(4));
    t.corrupt_byte(4, bad + TRC_BRACKET_SIZE);
    t.append(4, Record::numbered(5));
    rd.stop_at_damage(true);
    EXPECT_EQ(rd.read().what, K::damage); // the file switch, then the bad body
    EXPECT_EQ(rd.seek_offset(-1), bad);
    got = rd.read();
    EXPECT_EQ(got.what, K::damage);
    EXPECT_EQ(got.damage.verdict, TRC_FRAME_BAD_BODY);
    EXPECT_EQ(got.damage.seq, 4);
    rd.stop_at_damage(false);
    EXPECT_EQ(rd.read().what, K::damage);
    got = rd.read();
    ASSERT_EQ(got.what, K::record);
    EXPECT_EQ(rd.read().what, K::nothing_new);
}
