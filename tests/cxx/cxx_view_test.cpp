// zel::reader::read_view(): the record as it lies in the reader's buffer.
// Its owning copy equals what read() gives for every shape of record the
// reader accepts (writer-made records and bodies in other encodings), its
// damage, gap, end and "nothing new" results are read()'s, and a view is
// dated: it stops being live at the next read or positioning.
#include <gtest/gtest.h>

#include <msgpack.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "reader_kit.h"
#include <zel/tracing.hpp>

namespace {

using loadertest::Bytes;
using loadertest::Record;
using loadertest::Trace;
using loadertest::dsn;

// A body of the record's shape, field by field, in encodings the writer may
// not choose (wide integers, bin 16, array 16) and with texts and values a
// writer refuses (too long, a zero byte inside, a length unlike the value's).
struct Shape {
    std::string name;
    std::string timestamp = "2026-01-02 03:04:05";
    std::string schema = "S";
    std::string object = "T";
    struct Col {
        std::string value;
        // Set apart from value.size() so that a case can store a length that disagrees with the
        // bytes; col() makes the two agree.
        int64_t length; // as stored
        // Affects this value only, whereas wide_ints and array16 below switch the encoding of the
        // whole body.
        bool bin16 = false;
    };
    std::vector<Col> cols;
    std::string rowid = "AAAR01";
    std::string tx_id = "1.2.3";
    bool wide_ints = false;
    bool array16 = false;
    int16_t tx_index = 0;
    // Packed as the last of the three integers of the commit dsn.
    uint32_t base = 7;

    // Packs one array of three: a 12-value header, the columns, and a trailer of rowid, dsn triple
    // and tx_id. A msgpack array states only its element count, so each array(n) must match the
    // number of values packed after it; adding a field means raising that count too.
    Bytes body() const {
        zeltest::Packer p;
        msgpack_packer *pk = &p.pk;
        // msgpack_pack_int64 picks the shortest encoding that holds the value, so 17 takes one
        // byte; the fix variant spends nine bytes on any value.
        auto integer = [&](int64_t v) {
            if (wide_ints) msgpack_pack_fix_int64(pk, v);
            else msgpack_pack_int64(pk, v);
        };
        // The bin 16 form is written by hand: the byte 0xc5, then the size as two big-endian
        // bytes, so 11 bytes of text start with c5 00 0b. The size must stay below 65536, as
        // higher bits are dropped.
        auto bin = [&](const std::string &s, bool b16 = false) {
            if (b16) {
                const uint8_t head[3] = {0xc5, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
                msgpack_sbuffer_write(&p.sb, reinterpret_cast<const char *>(head), 3);
                msgpack_sbuffer_write(&p.sb, s.data(), s.size());
            } else {
                p.bin(s.data(), s.size());
            }
        };
        // The array 16 form is 0xdc and a two-byte big-endian count: 3 becomes dc 00 03 instead of
        // the single byte 93.
        auto array = [&](uint32_t n) {
            if (array16) {
                const uint8_t head[3] = {0xdc, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
                msgpack_sbuffer_write(&p.sb, reinterpret_cast<const char *>(head), 3);
            } else {
                msgpack_pack_array(pk, n);
            }
        };
        array(3);
        array(12);
        integer(17);  // command
        integer(201); // type
        integer(-70000);
        bin(timestamp);
        integer(123456789);
        integer(-5);
        integer(300);
        integer(tx_index);
        integer(1);
        // The column count is stored twice, here and as the length of the columns array below.
        // Both come from cols.size(), so they agree in every shape.
        integer(static_cast<int64_t>(cols.size()));
        bin(schema);
        bin(object);
        array(static_cast<uint32_t>(cols.size()));
        for (size_t i = 0; i < cols.size(); ++i) {
            array(6);
            integer(static_cast<int64_t>(i + 1));
            integer(static_cast<int64_t>(i * 40));
            integer(static_cast<int64_t>(i + 2));
            // Columns at odd indexes get 1 and the others 0, so a shape with two or more columns
            // covers both. The value is packed either way.
            integer(i % 2 == 1);
            integer(cols[i].length);
            bin(cols[i].value, cols[i].bin16);
        }
        array(3);
        bin(rowid);
        array(3);
        integer(0);
        integer(1);
        integer(base);
        bin(tx_id);
        return p.bytes();
    }
};

Shape::Col col(std::string v) {
    // The size is taken before the move; reading it from v after std::move in the initializer
    // below would see a moved-from string.
    const auto n = static_cast<int64_t>(v.size());
    return Shape::Col{std::move(v), n};
}

// The second and third cases build on the shape before them; each later case starts again from
// Shape{} so that no long text or odd length carries over. The name labels failures through
// SCOPED_TRACE.
std::vector<Shape> shapes() {
    std::vector<Shape> out;
    Shape s;
    s.name = "no column";
    out.push_back(s);
    s.name = "two short columns";
    s.cols = {col("hello"), col("")};
    out.push_back(s);
    s.name = "forty columns";
    s.cols.clear();
    // The values run from "v0" to "v1521". Forty columns also exceed the 15 elements a one-byte
    // msgpack array header can state.
    for (int i = 0; i < 40; ++i) s.cols.push_back(col("v" + std::to_string(i * i)));
    out.push_back(s);
    s = Shape{};
    s.name = "longest value and texts";
    s.cols = {col(std::string(TRC_VALUE_LEN - 1, 'x'))};
    s.timestamp = std::string(TRC_TIMESTAMP_LEN - 1, 't');
    s.schema = std::string(TRC_SCHEMA_LEN - 1, 's');
    s.object = std::string(TRC_OBJECT_LEN - 1, 'o');
    s.rowid = std::string(TRC_ROWID_LEN - 1, 'r');
    s.tx_id = std::string(TRC_TXID_LEN - 1, 'i');
    out.push_back(s);
    s = Shape{};
    s.name = "texts longer than their fields";
    // These sizes are plain numbers, unlike those of the case above, so they must be kept above
    // the TRC_ limits if those ever grow.
    s.schema = std::string(60, 'S');
    s.object = std::string(200, 'O');
    s.timestamp = std::string(30, '9');
    s.cols = {Shape::Col{std::string(TRC_VALUE_LEN, 'v'), TRC_VALUE_LEN, true}};
    out.push_back(s);
    s = Shape{};
    s.name = "zero bytes inside";
    // The explicit count of 5 keeps the zero byte; building the string from the bare literal would
    // stop after "ab".
    s.schema = std::string("ab\0cd", 5);
    // The literal is split because "\045" would be read as one octal escape, the character '%',
    // and not as a zero byte followed by "45".
    s.cols = {Shape::Col{std::string("12\0" "45", 5), 5}, Shape::Col{std::string("\0", 1), 1}};
    out.push_back(s);
    s = Shape{};
    s.name = "lengths unlike the values";
    // One case each for a stored length above the value's size, below it, and above an empty
    // value.
    s.cols = {Shape::Col{"abc", 10}, Shape::Col{"abcdef", 2}, Shape::Col{"", 4000}};
    out.push_back(s);
    s = Shape{};
    s.name = "wide encodings";
    s.wide_ints = true;
    s.array16 = true;
    s.tx_index = 3;
    s.cols = {Shape::Col{"bin sixteen", 11, true}, col("plain")};
    out.push_back(s);
    return out;
}

// Compares field by field first, so a failure names the field, and then the owning copy as a
// whole. The ASSERT inside leaves only this helper; the calling test goes on.
void expect_view_is(const zel::record_view &v, const zel::record &r) {
    EXPECT_EQ(v.command, r.command);
    EXPECT_EQ(v.type, r.type);
    EXPECT_EQ(v.data_length, r.data_length);
    EXPECT_EQ(v.timestamp, r.timestamp);
    EXPECT_EQ(v.sequence, r.sequence);
    EXPECT_EQ(v.block, r.block);
    EXPECT_EQ(v.offset, r.offset);
    EXPECT_EQ(v.tx_index, r.tx_index);
    EXPECT_EQ(v.tx_continue, r.tx_continue);
    EXPECT_EQ(v.schema, r.schema);
    EXPECT_EQ(v.object, r.object);
    EXPECT_EQ(v.rowid, r.rowid);
    EXPECT_EQ(v.commit_dsn, r.commit_dsn);
    EXPECT_EQ(v.tx_id, r.tx_id);
    // Must stop here on a mismatch, since the loop indexes the view's columns by the record's
    // count.
    ASSERT_EQ(v.columns().size(), r.columns.size());
    for (size_t i = 0; i < r.columns.size(); ++i) {
        const zel::column_view &c = v.columns()[i];
        EXPECT_EQ(c.colno, r.columns[i].colno);
        EXPECT_EQ(c.flag, r.columns[i].flag);
        EXPECT_EQ(c.type, r.columns[i].type);
        EXPECT_EQ(c.is_null, r.columns[i].is_null);
        // The view's value is the text; the record's is cut or padded to
        // the stored length.
        const size_t k = std::min(c.value.size(), r.columns[i].value.size());
        // Only the common prefix is compared: "abc" stored with length 10 gives k = 3, "abcdef"
        // stored with length 2 gives k = 2, and an empty value gives k = 0.
        EXPECT_EQ(r.columns[i].value.substr(0, k), c.value.substr(0, k));
    }
    // Covers what the prefix check leaves out, such as the padding up to a stored length.
    EXPECT_EQ(v.to_record(), r);
}

TEST(CxxView, EqualsTheOwningRecordForEveryShape) {
    Trace t;
    t.start(1, dsn(0));
    const std::vector<Shape> all = shapes();
    for (const Shape &s : all) t.append_body(1, s.body());
    // Two readers over one trace each keep their own position, so both can be stepped through the
    // same records in turn.
    zel::reader owning(t.dir(), t.alias());
    zel::reader viewing(t.dir(), t.alias());
    owning.seek_begin();
    viewing.seek_begin();
    for (const Shape &s : all) {
        SCOPED_TRACE(s.name);
        const zel::read_result want = owning.read();
        ASSERT_EQ(want.what, zel::read_result::kind::record);
        const zel::view_result got = viewing.read_view();
        ASSERT_EQ(got.what, zel::read_result::kind::record);
        expect_view_is(got.rec, *want.rec);
        EXPECT_FALSE(got.frame.has_value());
    }
    // After the last shape both readers must also agree on the result for having no more records.
    EXPECT_EQ(viewing.read_view().what, owning.read().what);
}

TEST(CxxView, FrameViewEqualsTheOwningFrame) {
    Trace t;
    t.start(1, dsn(0));
    for (uint32_t n = 1; n <= 5; ++n) t.append(1, Record::numbered(n, static_cast<int>(n)));
    zel::reader owning(t.dir(), t.alias());
    zel::reader viewing(t.dir(), t.alias());
    owning.seek_begin();
    viewing.seek_begin();
    for (int n = 1; n <= 5; ++n) {
        const zel::read_result want = owning.read_frame();
        const zel::view_result got = viewing.read_frame_view();
        ASSERT_EQ(got.what, zel::read_result::kind::record);
        ASSERT_TRUE(got.frame.has_value());
        EXPECT_EQ(got.frame->body, want.frame->body);
        EXPECT_EQ(got.frame->end, want.frame->end);
        // The frame's brackets are compared byte for byte, not field by field.
        EXPECT_EQ(0, memcmp(&got.frame->opener, &want.frame->opener, sizeof want.frame->opener));
        EXPECT_EQ(0, memcmp(&got.frame->closer, &want.frame->closer, sizeof want.frame->closer));
        expect_view_is(got.rec, want.frame->rec);
    }
}

// The kinds, damage reports and gaps, call by call, as read() gives them.
TEST(CxxView, DamageGapAndNothingNewAsRead) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    const long bad = t.append(1, Record::numbered(2));
    t.append(1, Record::numbered(3));
    // 0x93 opens an array of three, the right outer count, but its elements are the integers 1, 2
    // and 3 where a record has arrays.
    t.append_body(1, Bytes("\x93\x01\x02\x03", 4)); // brackets good, no record
    t.append(1, Record::numbered(4));
    t.corrupt_byte(1, bad + 1); // the opener's index: brackets differ
    t.close(1, dsn(100));
    t.start(3, dsn(100)); // file 2 missing: a gap
    t.append(3, Record::numbered(5));

    zel::reader a(t.dir(), t.alias());
    zel::reader b(t.dir(), t.alias());
    a.seek_begin();
    b.seek_begin();
    int records = 0, damages = 0, gaps = 0;
    // The fixed number of calls is more than the trace needs, and it bounds the loop even if a
    // reader kept reporting the same result.
    for (int call = 0; call < 20; ++call) {
        const zel::read_result want = a.read();
        const zel::view_result got = b.read_view();
        ASSERT_EQ(got.what, want.what) << "call " << call;
        switch (want.what) {
        case zel::read_result::kind::record:
            ++records;
            EXPECT_EQ(got.rec.to_record(), *want.rec);
            break;
        case zel::read_result::kind::damage:
            ++damages;
            EXPECT_EQ(got.damage.offset, want.damage.offset);
            EXPECT_EQ(got.damage.length, want.damage.length);
            EXPECT_EQ(got.damage.verdict, want.damage.verdict);
            EXPECT_EQ(got.damage.reason, want.damage.reason);
            break;
        case zel::read_result::kind::gap:
            ++gaps;
            EXPECT_EQ(got.gap.after, want.gap.after);
            EXPECT_EQ(got.gap.next, want.gap.next);
            // Both readers have to pass the gap, or they would no longer be in step for the record
            // in file 3.
            EXPECT_EQ(a.pass_gap(), b.pass_gap());
            break;
        default: break;
        }
    }
    // Records 1, 3, 4 and 5 come through; record 2 lies in the frame with the corrupted opener.
    EXPECT_EQ(records, 4);
    EXPECT_GE(damages, 2);
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(b.read_view().what, zel::read_result::kind::nothing_new);
}

TEST(CxxView, StopAtDamageKeepsThePlace) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    const long bad = t.append(1, Record::numbered(2));
    t.append(1, Record::numbered(3));
    t.corrupt_byte(1, bad + 1);
    zel::reader r(t.dir(), t.alias());
    r.seek_begin();
    r.stop_at_damage(true);
    ASSERT_EQ(r.read_view().what, zel::read_result::kind::record);
    EXPECT_EQ(r.read_view().what, zel::read_result::kind::damage);
    // The repeated call gives the damage again, which shows that the reader has not moved past it.
    EXPECT_EQ(r.read_view().what, zel::read_result::kind::damage);
    r.stop_at_damage(false);
    // With stopping switched off the damage is reported once more, and only the call after that
    // goes on to record 3.
    EXPECT_EQ(r.read_view().what, zel::read_result::kind::damage);
    const zel::view_result v = r.read_view();
    ASSERT_EQ(v.what, zel::read_result::kind::record);
    EXPECT_EQ(v.rec.sequence, 3);
}

// A view lives until the next read or positioning on its reader.
TEST(CxxView, AViewEndsWithTheNextReadOrPositioning) {
    Trace t;
    t.start(1, dsn(0));
    for (uint32_t n = 1; n <= 4; ++n) t.append(1, Record::numbered(n));
    zel::reader r(t.dir(), t.alias());
    r.seek_begin();
    const zel::view_result first = r.read_view();
    ASSERT_EQ(first.what, zel::read_result::kind::record);
    EXPECT_TRUE(first.rec.live());
    const zel::view_result second = r.read_view();
    EXPECT_FALSE(first.rec.live());
    EXPECT_TRUE(second.rec.live());
    // Positioning alone ends the view, before anything is read at the new place.
    r.seek_record(1);
    EXPECT_FALSE(second.rec.live());
    const zel::view_result again = r.read_view();
    EXPECT_EQ(again.rec.sequence, 1);
    (void)r.read();
    // A plain read() dates views just as read_view() does.
    EXPECT_FALSE(again.rec.live());
    // A moved reader keeps dating the views it gave.
    const zel::view_result before = r.read_view();
    zel::reader moved(std::move(r));
    // The move itself must not end the view; only the next read through the new owner does.
    EXPECT_TRUE(before.rec.live());
    (void)moved.read_view();
    EXPECT_FALSE(before.rec.live());
}

#ifndef NDEBUG
TEST(CxxViewDeath, UsingAViewAfterTheNextReadAsserts) {
    Trace t;
    t.start(1, dsn(0));
    for (uint32_t n = 1; n <= 2; ++n) t.append(1, Record::numbered(n));
    // The statement runs in a child process, so the reader is created inside it, while the trace
    // is written beforehand. The test is built only without NDEBUG because it relies on an
    // assertion firing.
    EXPECT_DEATH(
        {
            zel::reader r(t.dir(), t.alias());
            r.seek_begin();
            const zel::view_result v = r.read_view();
            (void)r.read_view();
            (void)v.rec.to_record();
        },
        "used after the next read");
}
#endif

// Records that transactions() read ahead come through read_view() as well.
TEST(CxxView, RecordsReadAheadByTransactionsComeFirst) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1, 2, 0));
    t.append(1, Record::numbered(2, 3, 1));
    t.append(1, Record::numbered(3, 1, 0));
    zel::reader r(t.dir(), t.alias());
    zel::reader plain(t.dir(), t.alias());
    r.seek_begin();
    plain.seek_begin();
    ASSERT_TRUE(r.next_transaction().has_value()); // records 1 and 2; 3 is held
    (void)plain.read();
    (void)plain.read();
    // The two plain reads above bring the other reader to record 3 as well, so the held record can
    // be compared with one read singly from the file.
    const zel::view_result v = r.read_view();
    ASSERT_EQ(v.what, zel::read_result::kind::record);
    const zel::read_result want = plain.read();
    expect_view_is(v.rec, *want.rec);
}

} // namespace
