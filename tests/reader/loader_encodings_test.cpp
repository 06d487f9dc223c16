// A body is a record whatever MessagePack encoding a producer chose for its
// arrays, integers and texts: the reader judges the shape, not the bytes of
// the shortest form.  And where a body takes the reader's quick path (a
// column as fixarray, five fixints and a bin 8), every byte that is no
// fixint still makes the record wrong.  A column length is never more than
// the value field holds, nor negative.
#include <functional>

#include "reader_kit.h"

using namespace loadertest;

namespace {

// How a body is written: the type byte of each array, integer and text.
struct Form {
    const char *name;
    uint8_t array;  // 0x90 (fixarray, else array 16), 0xdc or 0xdd
    uint8_t sint;   // 0 (msgpack-c's shortest), 0xd0..0xd3, or 0xcf (uint 64)
    uint8_t bin;    // 0xc4, 0xc5 or 0xc6
};

// Big-endian, as MessagePack wants: the low bytes of v, the highest of them first, so 700 in two
// bytes goes out as 0x02 0xbc. Higher bytes are dropped, which also gives the two's complement of
// a negative number in the narrower width.
void put_be(Bytes &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Packs by hand in the form given, since msgpack-c picks the shortest one by itself. The bytes
// gather in out_ and body() does not clear it, so a Writer serves for one body.
class Writer {
public:
    explicit Writer(const Form &f) : f_(f) {}

    void array(uint64_t n) {
        // A fixarray holds its count in four bits; from 16 elements on the 0x90 form goes over to
        // array 16.
        if (f_.array == 0x90 && n < 16) {
            out_.push_back(static_cast<char>(0x90 | n));
            return;
        }
        const int width = f_.array == 0xdd ? 4 : 2;
        out_.push_back(static_cast<char>(width == 4 ? 0xdd : 0xdc));
        put_be(out_, n, width);
    }
    void integer(int64_t v) {
        if (f_.sint == 0) {
            Packer p;
            msgpack_pack_int64(&p.pk, v);
            out_ += p.bytes();
            return;
        }
        // The form's type when it holds v, else int 64.
        uint8_t type = f_.sint;
        // A uint 64 cannot hold a negative number, so that one goes out as int 64.
        if (type == 0xcf && v < 0) type = 0xd3;
        // The low two bits of type - 0xcc are the power of two: 0xd0 gives 1 byte, 0xd1 2, 0xd2 4,
        // 0xd3 and 0xcf 8.
        const int width = 1 << ((type - 0xcc) & 3);
        // Eight bytes are let through before the range is computed, as the negation of 1 << 63
        // would overflow an int64_t. In one byte -128 to 127 fit; a flag of 200 does not and goes
        // out as int 64.
        const bool fits = type == 0xcf || width == 8 ||
                          (v >= -(int64_t{1} << (8 * width - 1)) && v < (int64_t{1} << (8 * width - 1)));
        if (!fits) type = 0xd3;
        out_.push_back(static_cast<char>(type));
        // The width is worked out again because type may have become 0xd3 just above.
        put_be(out_, static_cast<uint64_t>(v), 1 << ((type - 0xcc) & 3));
    }
    void text(const char *p, size_t n) {
        // 0xc4, 0xc5 and 0xc6 have a length of 1, 2 and 4 bytes. With 0xc4 n has to stay below
        // 256, as put_be would cut it.
        const int width = 1 << (f_.bin - 0xc4);
        out_.push_back(static_cast<char>(f_.bin));
        put_be(out_, n, width);
        out_.append(p, n);
    }
    void text(const char *s) { text(s, strlen(s)); }

    Bytes body(Record rec) {
        const tracing_record &r = *rec.get();
        const tracing_record_header &h = r.header;
        array(3);
        array(12);
        for (int64_t v : {int64_t{h.command}, int64_t{h.type}, int64_t{h.data_length}}) integer(v);
        text(h.timestamp);
        for (int64_t v : {int64_t{h.sequence}, int64_t{h.block}, int64_t{h.offset},
                          int64_t{h.tx_index}, int64_t{h.tx_continue}, int64_t{h.col_count}})
            integer(v);
        text(h.schema);
        text(h.object);
        array(static_cast<uint64_t>(h.col_count));
        for (int i = 0; i < h.col_count; ++i) {
            const tracing_record_data &d = r.data[i];
            array(6);
            for (int64_t v : {int64_t{d.colno}, int64_t{d.flag}, int64_t{d.type},
                              int64_t{d.is_null}, int64_t{d.length}})
                integer(v);
            // Taken by length and not up to a terminator, so a column of length 0 is an empty bin
            // whatever str holds.
            text(d.str, d.length);
        }
        array(3);
        text(r.transaction.rowid);
        array(3);
        // The words go out signed: 0xfffffff0 is packed as -16, and the reader has to turn it back
        // into the unsigned word.
        for (uint32_t w : {r.transaction.commit_dsn.high, r.transaction.commit_dsn.wrap,
                           r.transaction.commit_dsn.base})
            integer(static_cast<int32_t>(w));
        text(r.transaction.tx_id);
        return out_;
    }

private:
    Form f_;
    Bytes out_;
};

// A record with negative, 8-, 16- and 32-bit values and columns that take
// the quick path and that do not.
Record varied() {
    Record r = Record::numbered(700, 4);
    r.r.header.tx_index = -2;
    r.r.transaction.commit_dsn = dsn(0xfffffff0u, 7, 0x80000000u);
    // 200 lies above the fixints, so this column leaves the quick path; the colno of -5 below is
    // still a fixint in the shortest form and stays on it.
    r.cols[1].flag = 200;
    r.cols[2].colno = -5;
    r.cols[3].length = 0;
    return r;
}

// File 1 holds record 1, the case's body framed, record 3.
struct Sandwich {
    // t stands before r because members are initialised in this order and make() writes t's file
    // before it opens the reader; the reader is also destroyed first, while the trace still
    // exists.
    Trace t;
    Reader r{nullptr};
    explicit Sandwich(const Bytes &body) : r(make(t, body)) {}
    static actloader_t *make(Trace &t, const Bytes &body) {
        t.start(1, dsn(0));
        t.append(1, Record::numbered(1));
        t.append_body(1, body);
        t.append(1, Record::numbered(3));
        actloader_t *l = actloader(t.alias().c_str(), t.dir().c_str(), 0);
        if (l != nullptr) l->seek_position(l, TRC_FIRST_FRAME_OFFSET);
        return l;
    }
};

} // namespace

TEST(LoaderEncodings, EveryEncodingOfTheShapeIsARecord) {
    const std::vector<Form> forms = {
        {"arrays as array 16", 0xdc, 0, 0xc4},
        {"arrays as array 32", 0xdd, 0, 0xc4},
        {"integers as int 64", 0x90, 0xd3, 0xc4},
        {"integers as uint 64 where not negative", 0x90, 0xcf, 0xc4},
        {"integers in 8 bits where they fit", 0x90, 0xd0, 0xc4},
        {"integers in 16 bits where they fit", 0x90, 0xd1, 0xc4},
        {"integers in 32 bits", 0x90, 0xd2, 0xc4},
        {"texts as bin 16", 0x90, 0, 0xc5},
        {"texts as bin 32", 0x90, 0, 0xc6},
        {"everything in its widest form", 0xdd, 0xd3, 0xc6},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        Sandwich s(Writer(f).body(varied()));
        ASSERT_NE(s.r.get(), nullptr);
        std::vector<Record> got = s.r.drain();
        ASSERT_EQ(got.size(), 3u);
        expect_same(Record::numbered(1), got[0]);
        expect_same(varied(), got[1]);
        expect_same(Record::numbered(3), got[2]);
    }
}

TEST(LoaderEncodings, EveryNonIntegerByteInAQuickColumnIsDamage) {
    // One column: fixarray 6, colno 1, flag 0, type 2, is_null 0, length 19
    // (all fixints), bin 8 of 19 bytes.
    const Bytes good = encode(Record::numbered(1, 1));
    // The length is given because the bytes hold a zero, which would end a C string. The search
    // starts at the columns array, one byte before the column.
    const Bytes column("\x91\x96\x01\x00\x02\x00\x13\xc4\x13", 9);
    const size_t at = good.find(column);
    ASSERT_NE(at, Bytes::npos);
    struct Byte {
        uint8_t value;
        bool integer;
    };
    // The bounds of the fixints and of the one-byte values next to them:
    // empty fixmap, fixarray and fixstr, nil, false and true.
    const std::vector<Byte> bytes = {
        {0x00, true}, {0x7f, true}, {0xe0, true},  {0xff, true},  {0x80, false},
        {0x90, false}, {0xa0, false}, {0xc0, false}, {0xc2, false}, {0xc3, false},
    };
    for (int slot = 1; slot <= 5; ++slot) {
        for (const Byte &b : bytes) {
            SCOPED_TRACE("integer " + std::to_string(slot) + " as byte " + std::to_string(b.value));
            Bytes body = good;
            // at is the columns array and at + 1 the column's own, so slot 1 lies at at + 2 and
            // slot 5, the length, at at + 6. Each byte tried is a whole element by itself, so what
            // follows keeps its place and the bin still announces its 19 bytes.
            body[at + 1 + static_cast<size_t>(slot)] = static_cast<char>(b.value);
            Sandwich s(body);
            ASSERT_NE(s.r.get(), nullptr);
            Record got;
            ASSERT_GT(s.r.next(&got), 0);
            tracing_record untouched{};
            const long pos = s.r->get_next_record(s.r.get(), &untouched);
            const auto v = static_cast<int8_t>(b.value); // a fixint's value
            if (!b.integer || (slot == 5 && v < 0)) { // no length is negative
                EXPECT_EQ(pos, 0);
                EXPECT_EQ(untouched.data, nullptr);
            } else {
                ASSERT_GT(pos, 0);
                ASSERT_EQ(untouched.header.col_count, 1);
                const tracing_record_data &d = untouched.data[0];
                const int64_t fields[] = {d.colno, d.flag, d.type, d.is_null, d.length};
                // colno and type are signed, flag and is_null are not: 0xff reads as -1 in the
                // first two and as 255 in the others. A length of 0x7f is taken as 127 although
                // the value has 19 bytes, as the two are not compared.
                const int64_t want[] = {static_cast<int16_t>(v), static_cast<uint8_t>(v),
                                        static_cast<int16_t>(v), static_cast<uint8_t>(v),
                                        static_cast<uint32_t>(v)};
                EXPECT_EQ(fields[slot - 1], want[slot - 1]);
                EXPECT_EQ(std::string(d.str), "value 1 of column 1");
                // A record that was read leaves its columns to the caller; a damaged one left data
                // null.
                free(untouched.data);
            }
            ASSERT_GT(s.r.next(&got), 0);
            expect_same(Record::numbered(3), got);
        }
    }
}

TEST(LoaderEncodings, ColumnLengthsOutsideTheValueFieldAreDamage) {
    struct Case {
        const char *name;
        std::function<void(msgpack_packer *)> length;
        bool record;
    };
    // 4000 is the last length allowed and 4001 the first refused. Cut to 32 bits, 2^32 + 3 would
    // be 3, the very length of the value packed, and 2^64 - 1 read as signed would be -1; the
    // check has to be made on the whole number.
    const std::vector<Case> cases = {
        {"0", [](msgpack_packer *pk) { msgpack_pack_int(pk, 0); }, true},
        {"4000 as uint 16", [](msgpack_packer *pk) { msgpack_pack_uint16(pk, TRC_VALUE_LEN); }, true},
        {"4000 as int 64", [](msgpack_packer *pk) { msgpack_pack_fix_int64(pk, TRC_VALUE_LEN); }, true},
        {"4001", [](msgpack_packer *pk) { msgpack_pack_int(pk, TRC_VALUE_LEN + 1); }, false},
        {"65535", [](msgpack_packer *pk) { msgpack_pack_uint16(pk, 65535); }, false},
        {"-1 as a fixint", [](msgpack_packer *pk) { msgpack_pack_int(pk, -1); }, false},
        {"-1 as int 16", [](msgpack_packer *pk) { msgpack_pack_fix_int16(pk, -1); }, false},
        {"2^32 + 3", [](msgpack_packer *pk) { msgpack_pack_uint64(pk, (uint64_t{1} << 32) + 3); }, false},
        {"2^64 - 1", [](msgpack_packer *pk) { msgpack_pack_uint64(pk, UINT64_MAX); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packer p;
        msgpack_pack_array(&p.pk, 3);
        msgpack_pack_array(&p.pk, 12);
        for (int i = 1; i <= 12; ++i) {
            if (i == 4 || i == 11 || i == 12)
                p.text("t");
            else
                msgpack_pack_int(&p.pk, i == 10 ? 1 : 0);
        }
        msgpack_pack_array(&p.pk, 1);
        msgpack_pack_array(&p.pk, 6);
        for (int i = 0; i < 4; ++i) msgpack_pack_int(&p.pk, 1);
        c.length(&p.pk);
        p.text("abc");
        msgpack_pack_array(&p.pk, 3);
        p.text("r");
        msgpack_pack_array(&p.pk, 3);
        for (int i = 0; i < 3; ++i) msgpack_pack_int(&p.pk, 1);
        p.text("t");

        Sandwich s(p.bytes());
        ASSERT_NE(s.r.get(), nullptr);
        Record got;
        ASSERT_GT(s.r.next(&got), 0);
        if (c.record) {
            ASSERT_GT(s.r.next(&got), 0);
            ASSERT_EQ(got.cols.size(), 1u);
            EXPECT_LE(got.cols[0].length, static_cast<uint32_t>(TRC_VALUE_LEN));
            EXPECT_STREQ(got.cols[0].str, "abc");
        } else {
            EXPECT_EQ(s.r.next(), 0);
        }
        // Record or not, the frame is consumed whole and record 3 follows.
        ASSERT_GT(s.r.next(&got), 0);
        expect_same(Record::numbered(3), got);
    }
}
