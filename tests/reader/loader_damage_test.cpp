// No input file can crash the reader: complete frames whose body or
// brackets are wrong are consumed without a record, and the next good frame
// is read.  Every case sits between two good frames of one file.
#include <functional>

#include "reader_kit.h"

using namespace loadertest;

namespace {

using Pack = std::function<void(Packer &)>;

// The pieces of a well-shaped body, each replaceable by a case.
struct Body {
    // The header announces one column and the columns part packs one, so the unchanged body is a
    // good record. A case that changes one of the two breaks that agreement unless it changes the
    // other as well.
    Pack header = [](Packer &p) { pack_header(p, 1); };
    Pack columns = [](Packer &p) {
        msgpack_pack_array(&p.pk, 1);
        pack_column(p);
    };
    Pack transaction = [](Packer &p) {
        msgpack_pack_array(&p.pk, 3);
        p.text("rowid");
        msgpack_pack_array(&p.pk, 3);
        for (int i = 0; i < 3; ++i) msgpack_pack_int32(&p.pk, 5);
        p.text("tx");
    };
    // Count announced by the outermost array. bytes() packs header, columns and transaction
    // whatever it says: above 3 it adds a zero for each further element, below 3 the case itself
    // has to blank a part out, or the body would hold more than the array announces.
    int outer = 3;

    // fields is to be 12 or 11: 11 leaves the object out, and another number would announce a
    // count that is not packed. col_count goes out as a plain int so that a case can pass a value
    // no 16-bit field holds, such as 65537.
    static void pack_header(Packer &p, int col_count, int fields = 12) {
        msgpack_pack_array(&p.pk, static_cast<size_t>(fields));
        msgpack_pack_short(&p.pk, 1);
        msgpack_pack_short(&p.pk, 2);
        msgpack_pack_int(&p.pk, 3);
        p.text("ts");
        for (int i = 0; i < 4; ++i) msgpack_pack_int(&p.pk, i);
        msgpack_pack_uint8(&p.pk, 0);
        msgpack_pack_int(&p.pk, col_count);
        p.text("schema");
        if (fields == 12) p.text("object");
    }
    // Four shorts, the length 3 and a value of that length. With fields 5 the value is left out
    // and the array's count says so, so the column is well-formed MessagePack and just one element
    // short.
    static void pack_column(Packer &p, int fields = 6) {
        msgpack_pack_array(&p.pk, static_cast<size_t>(fields));
        for (int i = 0; i < 4; ++i) msgpack_pack_short(&p.pk, 1);
        msgpack_pack_short(&p.pk, 3);
        if (fields == 6) p.text("abc");
    }

    Bytes bytes() const {
        Packer p;
        msgpack_pack_array(&p.pk, static_cast<size_t>(outer));
        header(p);
        columns(p);
        transaction(p);
        for (int i = 3; i < outer; ++i) msgpack_pack_int(&p.pk, 0);
        return p.bytes();
    }
};

// Starts from the good body each time, so a case names just what it breaks.
Body with(std::function<void(Body &)> change) {
    Body b;
    change(b);
    return b;
}

Bytes raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

// Header positions 1..12 with one replaced.
Pack header_with(int position, Pack element) {
    // position and element are captured by value, since the returned function runs after
    // header_with has ended. The replaced position is tested first, which lets a case replace a
    // text as well as an integer; position 10 is the column count and stays 1 to go with the one
    // column of the default body.
    return [position, element](Packer &p) {
        msgpack_pack_array(&p.pk, 12);
        for (int i = 1; i <= 12; ++i) {
            if (i == position) {
                element(p);
            } else if (i == 4 || i == 11 || i == 12) {
                p.text("t");
            } else {
                msgpack_pack_int(&p.pk, i == 10 ? 1 : 0);
            }
        }
    };
}

// File 1 holds record 1, the case's frame, record 3.  The loader reads
// record 1, nothing, record 3; the bad frame ends where it should.
void expect_skipped(const Bytes &bad_frame_without_tba_fix, bool raw_frame = false) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    const long at = size_of(t.path(1));
    // A raw frame brings its own brackets, right or wrong; otherwise append_body puts good ones
    // round the body, so that the body is the only thing at fault.
    if (raw_frame)
        t.add(1, bad_frame_without_tba_fix);
    else
        t.append_body(1, bad_frame_without_tba_fix);
    const long after = size_of(t.path(1));
    t.append(1, Record::numbered(3));

    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
    Record got;
    EXPECT_EQ(r.next(&got), at);
    expect_same(Record::numbered(1), got);
    // A zeroed record shows what the call did to it: data still null means the caller got nothing
    // to free.
    tracing_record untouched{};
    EXPECT_EQ(r->get_next_record(r.get(), &untouched), 0);
    EXPECT_EQ(untouched.data, nullptr);
    // Asked with -1, the call tells the position without moving. It has to be the bad frame's end:
    // a reader that stopped short would meet the frame again, and one that went on too far would
    // lose record 3.
    EXPECT_EQ(r->seek_position(r.get(), -1), after);
    EXPECT_GT(r.next(&got), 0);
    expect_same(Record::numbered(3), got);
    EXPECT_EQ(r.next(), 0);
}

} // namespace

TEST(LoaderDamage, BodiesOfTheWrongShapeYieldNoRecord) {
    struct Case {
        const char *name;
        Bytes body;
    };
    const Pack bin = [](Packer &p) { p.text("x"); };
    const Pack nil = [](Packer &p) { msgpack_pack_nil(&p.pk); };
    // Where a case changes two parts, the second change keeps the counts in step, so that a single
    // fault is left: the outer array of 2 drops the transaction, and the map in place of the
    // columns comes with a column count of 0.
    const std::vector<Case> cases = {
        {"a number, not an array", raw({0x05})},
        {"outer array of 2", with([](Body &b) { b.outer = 2; b.transaction = [](Packer &) {}; }).bytes()},
        {"outer array of 4", with([](Body &b) { b.outer = 4; }).bytes()},
        {"header of 11", with([](Body &b) { b.header = [](Packer &p) { Body::pack_header(p, 1, 11); }; }).bytes()},
        {"str where a text belongs", with([](Body &b) {
             // The same two letters, but as MessagePack str. Texts are of type bin in a body, and
             // the reader does not take one for the other.
             b.header = header_with(4, [](Packer &p) {
                 msgpack_pack_str(&p.pk, 2);
                 msgpack_pack_str_body(&p.pk, "ts", 2);
             });
         }).bytes()},
        {"integer where a text belongs", with([](Body &b) {
             b.header = header_with(11, [](Packer &p) { msgpack_pack_int(&p.pk, 7); });
         }).bytes()},
        {"text where an integer belongs", with([bin](Body &b) { b.header = header_with(1, bin); }).bytes()},
        {"nil where an integer belongs", with([nil](Body &b) { b.header = header_with(3, nil); }).bytes()},
        {"float where an integer belongs", with([](Body &b) {
             b.header = header_with(5, [](Packer &p) { msgpack_pack_double(&p.pk, 1.5); });
         }).bytes()},
        {"negative col_count", with([](Body &b) {
             b.header = [](Packer &p) { Body::pack_header(p, -1); };
             b.columns = [](Packer &p) { msgpack_pack_array(&p.pk, 0); };
         }).bytes()},
        {"col_count beyond 16 bits", with([](Body &b) {
             // 65537 cut to 16 bits is 1, the number of columns packed. The case fails if the
             // count is narrowed before it is compared.
             b.header = [](Packer &p) { Body::pack_header(p, 65536 + 1); };
         }).bytes()},
        {"col_count above the columns", with([](Body &b) {
             b.header = [](Packer &p) { Body::pack_header(p, 2); };
         }).bytes()},
        {"col_count below the columns", with([](Body &b) {
             b.header = [](Packer &p) { Body::pack_header(p, 0); };
         }).bytes()},
        {"column of 5", with([](Body &b) {
             b.columns = [](Packer &p) {
                 msgpack_pack_array(&p.pk, 1);
                 Body::pack_column(p, 5);
             };
         }).bytes()},
        {"column value as an integer", with([](Body &b) {
             b.columns = [](Packer &p) {
                 msgpack_pack_array(&p.pk, 1);
                 msgpack_pack_array(&p.pk, 6);
                 for (int i = 0; i < 6; ++i) msgpack_pack_short(&p.pk, 1);
             };
         }).bytes()},
        {"columns as a map", with([](Body &b) {
             b.columns = [](Packer &p) { msgpack_pack_map(&p.pk, 0); };
             b.header = [](Packer &p) { Body::pack_header(p, 0); };
         }).bytes()},
        {"change number of 2 words", with([](Body &b) {
             b.transaction = [](Packer &p) {
                 msgpack_pack_array(&p.pk, 3);
                 p.text("r");
                 msgpack_pack_array(&p.pk, 2);
                 msgpack_pack_int(&p.pk, 1);
                 msgpack_pack_int(&p.pk, 1);
                 p.text("t");
             };
         }).bytes()},
        {"change number word as text", with([](Body &b) {
             b.transaction = [](Packer &p) {
                 msgpack_pack_array(&p.pk, 3);
                 p.text("r");
                 msgpack_pack_array(&p.pk, 3);
                 p.text("1");
                 msgpack_pack_int(&p.pk, 1);
                 msgpack_pack_int(&p.pk, 1);
                 p.text("t");
             };
         }).bytes()},
        {"value cut inside the frame", Body().bytes().substr(0, Body().bytes().size() - 1)},
        {"a byte after the value", Body().bytes() + raw({0x00})},
        {"two values", Body().bytes() + Body().bytes()},
        {"array announcing 4 billion elements", raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x00})},
        {"map announcing 4 billion pairs", raw({0xdf, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00})},
        {"outer array of 3 announcing a huge header", raw({0x93, 0xdd, 0x7f, 0xff, 0xff, 0xff, 0x90, 0x90})},
        {"bin longer than the frame", raw({0x93, 0xc6, 0x00, 0x01, 0x00, 0x00, 0x41})},
        {"nesting deeper than any record", Bytes(64, '\x91') + raw({0x00})},
        {"the reserved type byte", raw({0x93, 0xc1, 0x90, 0x90})},
        {"an ext value", raw({0xd4, 0x01, 0x02})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.body.empty());
        expect_skipped(c.body);
    }
}

TEST(LoaderDamage, FramesWithWrongBracketsYieldNoRecord) {
    // Record 2 encoded as it should be, so that nothing but the brackets can make the reader
    // refuse the frame.
    const Bytes body = encode(Record::numbered(2));
    const auto len = static_cast<uint16_t>(body.size());
    // The frame's offset: behind header and record 1's frame.
    const uint32_t at = TRC_HEADER_SIZE + static_cast<uint32_t>(frame(encode(Record::numbered(1)), 1, 0).size());
    struct Case {
        const char *name;
        Bytes frame;
    };
    // bracket takes index, flag, length and tba. In a good frame both brackets hold the same index
    // and length, the opener's tba is the frame's own offset and the closer's is 0; each case
    // departs from that in one respect.
    const std::vector<Case> cases = {
        {"opener flag", bracket(2, 'X', len, at) + body + bracket(2, TRC_FLAG_CLOSER, len, 0)},
        {"closer flag", bracket(2, TRC_FLAG_OPENER, len, at) + body + bracket(2, TRC_FLAG_OPENER, len, 0)},
        {"length 0", bracket(2, TRC_FLAG_OPENER, 0, at) + bracket(2, TRC_FLAG_CLOSER, 0, 0)},
        {"index 0", frame(body, 0, at)},
        {"negative index", frame(body, -3, at)},
        // A frame whose brackets disagree is not one a writer wrote.
        {"closer index", bracket(2, TRC_FLAG_OPENER, len, at) + body + bracket(9, TRC_FLAG_CLOSER, len, 0)},
        {"closer length", bracket(2, TRC_FLAG_OPENER, len, at) + body + bracket(2, TRC_FLAG_CLOSER, len - 1, 0)},
        {"closer tba", bracket(2, TRC_FLAG_OPENER, len, at) + body + bracket(2, TRC_FLAG_CLOSER, len, 99)},
        {"opener tba", bracket(2, TRC_FLAG_OPENER, len, at + 1) + body + bracket(2, TRC_FLAG_CLOSER, len, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_skipped(c.frame, true);
    }
}

TEST(LoaderDamage, TextsAsWideAsTheirFieldAreCut) {
    Packer p;
    const std::string wide(5000, 'w');
    msgpack_pack_array(&p.pk, 3);
    msgpack_pack_array(&p.pk, 12);
    // The timestamp is as wide as its field, which leaves no room for the terminator; schema and
    // object get 300 bytes, and the checks below expect those cut as well, to one byte less than
    // the field.
    for (int i = 1; i <= 12; ++i) {
        if (i == 4)
            p.bin(wide.data(), TRC_TIMESTAMP_LEN); // exactly as wide
        else if (i == 11 || i == 12)
            p.bin(wide.data(), 300);
        else
            msgpack_pack_int(&p.pk, i == 10 ? 1 : 0);
    }
    msgpack_pack_array(&p.pk, 1);
    msgpack_pack_array(&p.pk, 6);
    for (int i = 0; i < 4; ++i) msgpack_pack_short(&p.pk, 0);
    msgpack_pack_short(&p.pk, 4000);
    p.bin(wide.data(), 4000);
    msgpack_pack_array(&p.pk, 3);
    p.bin(wide.data(), 100);
    msgpack_pack_array(&p.pk, 3);
    for (int i = 0; i < 3; ++i) msgpack_pack_int(&p.pk, 1);
    p.bin(wide.data(), TRC_TXID_LEN);

    Trace t;
    t.start(1, dsn(0));
    t.append_body(1, p.bytes());
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
    Record got;
    ASSERT_GT(r.next(&got), 0);
    EXPECT_EQ(std::string(got.r.header.timestamp), wide.substr(0, TRC_TIMESTAMP_LEN - 1));
    EXPECT_EQ(std::string(got.r.header.schema), wide.substr(0, TRC_SCHEMA_LEN - 1));
    EXPECT_EQ(std::string(got.r.header.object), wide.substr(0, TRC_OBJECT_LEN - 1));
    EXPECT_EQ(std::string(got.r.transaction.rowid), wide.substr(0, TRC_ROWID_LEN - 1));
    EXPECT_EQ(std::string(got.r.transaction.tx_id), wide.substr(0, TRC_TXID_LEN - 1));
    ASSERT_EQ(got.cols.size(), 1u);
    // The length keeps the 4000 the body gave while the text in str is cut to 3999 bytes, so
    // length can be one more than the string's. strnlen stops at the field's end should the
    // terminator be missing, and would then return 4000.
    EXPECT_EQ(got.cols[0].length, 4000u);
    EXPECT_EQ(strnlen(got.cols[0].str, TRC_VALUE_LEN), static_cast<size_t>(TRC_VALUE_LEN - 1));
}

TEST(LoaderDamage, TheLargestBodyIsReadWhole) {
    // Sixteen full columns and a seventeenth that brings the body to 65535.
    Record big = Record::numbered(1, 17);
    // 17 values of 3999 bytes come to 67983, more than a body holds, so the last one is shortened
    // below.
    for (auto &c : big.cols) {
        memset(c.str, 'z', 3999);
        c.length = 3999;
    }
    tracing_record_data &last = big.cols.back();
    // Grows the last value byte by byte and encodes the record anew each time, as its size also
    // depends on how wide the lengths are packed: from 255 to 256 both the length integer and the
    // bin's own length take one byte more. A step can thus add more than one byte, and the check
    // after the loop makes sure that the limit was hit exactly.
    for (last.length = 0; encode(big).size() < TRC_BODY_MAX; ++last.length) {
    }
    ASSERT_EQ(encode(big).size(), static_cast<size_t>(TRC_BODY_MAX));
    Trace t;
    t.start(1, dsn(0));
    for (int i = 0; i < 3; ++i) t.append(1, big);
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(r.get(), nullptr);
    r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
    std::vector<Record> got = r.drain();
    ASSERT_EQ(got.size(), 3u);
    for (const Record &g : got) expect_same(big, g);
}
