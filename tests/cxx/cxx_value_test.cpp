// Value types of the C++ API: change numbers, records and their conversion
// to and from the C record, writer options.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <zel/tracing.hpp>

#include "cxx_kit.h"
#include "kit.h"

namespace zel {
// GoogleTest finds this function by argument-dependent lookup, so it has to be in the namespace of
// record. A failed comparison then prints a short summary instead of values of thousands of bytes.
void PrintTo(const record &r, std::ostream *os) {
    *os << "{" << r.object << " " << r.commit_dsn.to_string() << " cols=" << r.columns.size() << "}";
}
} // namespace zel

namespace {

// The largest 32-bit word; a change number with all three words at this value is the unset one.
constexpr uint32_t kMax = 0xFFFFFFFFu;

using cxxtest::thrown_by;

// ---- dsn --------------------------------------------------------------------

TEST(CxxDsn, ParsesAndFormatsThreeDecimalWords) {
    // These texts are in shortest form, so each must survive both directions. The last two have
    // words above the range of a signed 32-bit integer.
    const struct {
        const char *text;
        zel::dsn value;
    } cases[] = {
        {"0.0.0", {0, 0, 0}},
        {"1.2.3", {1, 2, 3}},
        {"4294967295.4294967295.4294967295", {kMax, kMax, kMax}},
        {"2147483648.0.17", {0x80000000u, 0, 17}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zel::dsn::parse(c.text), c.value) << c.text;
        EXPECT_EQ(c.value.to_string(), c.text);
    }
    // Leading zeros are accepted but not kept, so this text cannot stand in the table above, where
    // formatting has to give back the input.
    EXPECT_EQ(zel::dsn::parse("007.0.1").to_string(), "7.0.1");
}

TEST(CxxDsn, RefusesMalformedText) {
    // Exactly three unsigned decimal words are accepted, with no sign, blank or prefix. 4294967296
    // is one more than a 32-bit word can hold and must be refused, not wrapped to 0.
    for (const char *text : {"", "1", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "-1.0.0",
                             "+1.0.0", " 1.0.0", "1.0.0 ", "1.0.x", "4294967296.0.0",
                             "0x10.0.0", "1,2,3"}) {
        const zel::error e = thrown_by([&] { zel::dsn::parse(text); });
        EXPECT_EQ(e.code(), EINVAL) << '"' << text << '"';
        EXPECT_NE(std::string(e.what()).find("high.wrap.base"), std::string::npos) << e.what();
    }
}

TEST(CxxDsn, OrdersWordByWordUnsignedLikeDsncmp) {
    // The position in the list gives the expected order. {0, 0, 0x80000000} follows {0, 0, 1},
    // which a signed comparison would reverse, and {0, 1, 0} follows {0, 0, kMax} because an
    // earlier word outweighs all later ones.
    const std::vector<zel::dsn> ascending = {
        {0, 0, 0}, {0, 0, 1}, {0, 0, 0x80000000u}, {0, 0, kMax}, {0, 1, 0},
        {0, kMax, kMax}, {1, 0, 0}, {0x80000000u, 0, 0}, {kMax, kMax, kMax - 1},
        zel::dsn::unset(),
    };
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j) {
            const zel::dsn &a = ascending[i], &b = ascending[j];
            EXPECT_EQ(a < b, i < j) << a.to_string() << " vs " << b.to_string();
            EXPECT_EQ(a == b, i == j) << a.to_string() << " vs " << b.to_string();
            const ACDSN ca = a.c(), cb = b.c();
            // Only the sign of the dsncmp() result matters, so the C and C++ orders are compared
            // through "less than zero".
            EXPECT_EQ((a <=> b) < 0, dsncmp(&ca, &cb) < 0);
        }
}

TEST(CxxDsn, UnsetIsTheEndOfAFileNotClosed) {
    const zel::dsn u = zel::dsn::unset();
    EXPECT_TRUE(u.is_unset());
    // A byte comparison, so it also requires the C++ type to lay out its words as the C constant
    // does.
    EXPECT_EQ(std::memcmp(&u, &FFPADDING, sizeof FFPADDING), 0);
    // One less in the last word already makes it an ordinary change number.
    EXPECT_FALSE((zel::dsn{kMax, kMax, kMax - 1}).is_unset());
    EXPECT_EQ(zel::dsn::from_c(FFPADDING), u);
}

// ---- record <-> tracing_record ---------------------------------------------

zel::record sample() {
    zel::record r;
    r.command = 200;
    r.type = 7;
    r.data_length = -1;
    r.timestamp = "2026-12-22 18:00:00.123";  // 23 bytes, the most it holds
    r.sequence = 70000;
    r.block = -70000;
    r.offset = 12;
    r.tx_index = -2;
    r.tx_continue = 255;
    r.schema = std::string(TRC_SCHEMA_LEN - 1, 's');
    r.object = std::string(TRC_OBJECT_LEN - 1, 'o');
    // A plain value, an empty one, and one of the greatest length, so that lengths and column
    // numbers are tested at their edges.
    r.columns = {{1, 0, 2, 0, "abc"},
                 {-3, 255, -4, 1, ""},
                 {32767, 9, 32767, 0, std::string(TRC_VALUE_LEN - 1, 'v')}};
    r.rowid = std::string(TRC_ROWID_LEN - 1, 'r');
    r.commit_dsn = {0x80000000u, 1, kMax};
    r.tx_id = std::string(TRC_TXID_LEN - 1, 't');
    return r;
}

TEST(CxxRecord, ConvertsToTheCRecordAndBackLosslessly) {
    std::vector<zel::record> cases = {zel::record{}, sample()};
    zel::record dsn_only;
    dsn_only.commit_dsn = zel::dsn::unset();
    cases.push_back(dsn_only);

    for (const zel::record &r : cases) {
        zel::c_record c = r.to_c();
        // raw refers to the record inside c, so c must outlive it.
        tracing_record &raw = c.get();
        EXPECT_EQ(raw.header.col_count, static_cast<int16_t>(r.columns.size()));
        EXPECT_EQ(zel::record::from_c(raw), r);
    }

    // The C side sees plain terminated texts and exact column lengths.
    zel::c_record c = sample().to_c();
    const tracing_record &raw = c.get();
    EXPECT_EQ(std::strlen(raw.header.schema), size_t(TRC_SCHEMA_LEN - 1));
    // The length counts the bytes of the value without a terminator: 3 for "abc".
    EXPECT_EQ(raw.data[0].length, 3u);
    EXPECT_EQ(std::memcmp(raw.data[0].str, "abc", 3), 0);
    EXPECT_EQ(raw.data[2].length, uint32_t(TRC_VALUE_LEN - 1));
    EXPECT_EQ(raw.transaction.commit_dsn.base, kMax);
}

TEST(CxxRecord, ReusedConversionDropsTheColumnsOfTheLastRecord) {
    zel::c_record c;
    // Fills c with three columns first. The smaller records converted into it next must show none
    // of these, and a record without columns must leave a null data pointer, not one to old
    // columns.
    sample().to_c(c);
    zel::record small;
    small.columns = {{5, 0, 0, 0, "x"}};
    small.to_c(c);
    EXPECT_EQ(zel::record::from_c(c.get()), small);
    zel::record{}.to_c(c);
    EXPECT_EQ(c.get().header.col_count, 0);
    EXPECT_EQ(c.get().data, nullptr);
}

TEST(CxxRecord, FromCStaysWithinEveryField) {
    tracing_record raw{};
    std::memset(raw.header.schema, 'x', sizeof raw.header.schema);  // no NUL
    std::memset(raw.header.timestamp, 'w', sizeof raw.header.timestamp);
    std::memset(raw.transaction.tx_id, 'y', sizeof raw.transaction.tx_id);
    std::vector<tracing_record_data> cols(2);
    // The stated length is larger than the field, so from_c() has to stop at TRC_VALUE_LEN bytes
    // instead of reading into the next column.
    cols[0].length = 70000;  // beyond the value field
    std::memset(cols[0].str, 'z', sizeof cols[0].str);
    cols[1].length = 3;
    // For values the length decides and not a NUL, so all three bytes must come back.
    std::memcpy(cols[1].str, "a\0b", 3);
    raw.data = cols.data();
    raw.header.col_count = 2;

    // Nothing guarantees a terminator in a C record, so each text is read up to the size of its
    // field. The full-width texts that come out are one character longer than to_c() accepts.
    const zel::record r = zel::record::from_c(raw);
    EXPECT_EQ(r.schema, std::string(TRC_SCHEMA_LEN, 'x'));
    EXPECT_EQ(r.timestamp, std::string(TRC_TIMESTAMP_LEN, 'w'));
    EXPECT_EQ(r.tx_id, std::string(TRC_TXID_LEN, 'y'));
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[0].value, std::string(TRC_VALUE_LEN, 'z'));
    EXPECT_EQ(r.columns[1].value, std::string("a\0b", 3));

    raw.header.col_count = -1;  // no columns, however data points
    EXPECT_TRUE(zel::record::from_c(raw).columns.empty());
    raw.header.col_count = 2;
    raw.data = nullptr;
    EXPECT_TRUE(zel::record::from_c(raw).columns.empty());
}

TEST(CxxRecord, RefusesWhatTheFormatCannotHold) {
    using Edit = void (*)(zel::record &);
    // Each edit breaks one limit of an otherwise empty record. The body cases pass the check of
    // each single column and fail on the sum: 17 values of 3999 bytes are 67983 bytes, and 9000
    // small columns of 11 bytes are 99000. 32768 columns are one more than an int16_t count can
    // hold.
    const struct {
        const char *name;
        Edit edit;
        int code;
        const char *field;  // named in the message
    } cases[] = {
        {"timestamp of 24", [](zel::record &r) { r.timestamp.assign(24, 't'); }, EINVAL, "timestamp"},
        {"schema of 30", [](zel::record &r) { r.schema.assign(30, 's'); }, EINVAL, "schema"},
        {"schema of 31", [](zel::record &r) { r.schema.assign(31, 's'); }, EINVAL, "schema"},
        {"object of 128", [](zel::record &r) { r.object.assign(128, 'o'); }, EINVAL, "object"},
        {"rowid of 24", [](zel::record &r) { r.rowid.assign(24, 'r'); }, EINVAL, "rowid"},
        {"tx_id of 20", [](zel::record &r) { r.tx_id.assign(20, 'x'); }, EINVAL, "tx_id"},
        {"NUL in schema", [](zel::record &r) { r.schema = std::string("a\0b", 3); }, EINVAL, "schema"},
        {"value of 4001",
         [](zel::record &r) { r.columns.push_back({1, 0, 0, 0, std::string(4001, 'v')}); },
         EMSGSIZE, "column 0"},
        // A reader returns at most 3999 bytes of a value.
        {"value of 4000",
         [](zel::record &r) { r.columns.assign(2, {1, 0, 0, 0, std::string(4000, 'v')}); },
         EMSGSIZE, "column 0"},
        {"NUL in a value",
         [](zel::record &r) {
             // A harmless column goes first, so the message has to name column 1; columns are
             // counted from 0 there.
             r.columns.assign(1, {});
             r.columns.push_back({1, 0, 0, 0, std::string("a\0b", 3)});
         },
         EINVAL, "column 1"},
        {"17 full columns",
         [](zel::record &r) { r.columns.assign(17, {1, 0, 0, 0, std::string(3999, 'v')}); },
         EMSGSIZE, "body"},
        {"more columns than col_count",
         [](zel::record &r) { r.columns.assign(32768, {}); }, EMSGSIZE, "columns"},
        {"many small columns",
         [](zel::record &r) { r.columns.assign(9000, {1, 0, 0, 0, "abc"}); }, EMSGSIZE, "body"},
    };
    for (const auto &c : cases) {
        zel::record r;
        c.edit(r);
        const zel::error e = thrown_by([&] { r.to_c(); });
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << c.name << ": " << e.what();
        // message() stays the plain library text for the code; the name of the field appears in
        // what().
        EXPECT_EQ(e.message(), trcstrerror(c.code)) << c.name;
    }
}

TEST(CxxRecord, AcceptsEveryLimitExactly) {
    zel::record r = sample();  // every text at its longest
    // Sixteen values of full length still fit in a body together with the longest texts; the
    // refusal test above shows that seventeen do not.
    r.columns.assign(16, {1, 0, 0, 0, std::string(TRC_VALUE_LEN - 1, 'v')});
    EXPECT_LE(r.body_size(), size_t(TRC_BODY_MAX));
    EXPECT_NO_THROW(r.to_c());
}

// Sizes worked out by hand from the body layout.
TEST(CxxRecord, BodySizeOfKnownBodies) {
    zel::record empty;
    EXPECT_EQ(empty.body_size(), 27u);
    zel::record abc;
    abc.columns = {{1, 0, 2, 0, "abc"}};
    EXPECT_EQ(abc.body_size(), 27u + 11u);  // 91 96 01 00 02 00 03 C4 03 'abc' replaces 90
    zel::record full;
    // body_size() only computes: it gives a size for this 4000-byte value although to_c() refuses
    // it.
    full.columns = {{0, 0, 0, 0, std::string(4000, 'v')}};
    // 96 00 00 00 00 CD 0F A0 C5 0F A0 + 4000 bytes
    EXPECT_EQ(full.body_size(), 27u + 11u + 4000u);
    // Each of these fields takes one byte when zero. Here command grows to 2 bytes, data_length to
    // 5 and the commit base to 5, which adds 1 + 4 + 4 and gives 36.
    zel::record big;
    big.command = 200;             // CC C8
    big.data_length = 70000;       // CE 00 01 11 70
    big.commit_dsn.base = 1u << 31;  // D2 80 00 00 00
    EXPECT_EQ(big.body_size(), 27u + 1 + 4 + 4);
}

// ---- writer options ------------------------------------------------------------

TEST(CxxWriterOptions, SizeTextsBecomeTheSizeLimit) {
    // Units are powers of 1024 in either case, and a bare number is bytes: "64M" becomes 67108864
    // and "2g" 2147483648.
    const struct {
        const char *size;
        uint64_t bytes;
    } cases[] = {{"64M", 64ull << 20}, {"1K", 1024}, {"2g", 2ull << 30}, {"4096", 4096}, {"0", 0}};
    for (const auto &c : cases) {
        zeltest::TempDir dir;
        zel::writer w(dir.path(), "opt", {.size = c.size});
        // Reads the limit from the underlying C instance, where the text has already become a
        // number of bytes.
        EXPECT_EQ(w.native()->rotateoffset, c.bytes) << c.size;
    }
}

TEST(CxxWriterOptions, RefusesBadSizesAndArguments) {
    zeltest::TempDir dir;
    // Options are built in the loop: GCC 12 at -O3 takes designated
    // initialisers of strings inside an array of cases for uninitialised.
    const struct {
        const char *name;
        const char *size;
        uint64_t size_limit;
        std::string alias;
    } cases[] = {
        {"not a size", "abc", 0, "a"},
        {"negative", "-1", 0, "a"},
        {"unknown unit", "10X", 0, "a"},
        {"both limits", "1K", 10, "a"},
        {"limit past int64", "", ~0ull, "a"},
        {"alias of 32", "", 0, std::string(TRC_ALIAS_MAX, 'a')},
        {"NUL in alias", "", 0, std::string("a\0b", 3)},
    };
    // Each row has one fault. "1K" together with a limit of 10 is refused because the two could
    // contradict each other, and ~0 is beyond a signed 64-bit offset. An alias of TRC_ALIAS_MAX
    // characters is one too long, and one with a NUL inside would be cut short as a C string.
    for (const auto &c : cases) {
        zel::writer_options opts;
        opts.size = c.size;
        opts.size_limit = c.size_limit;
        const zel::error e = thrown_by([&] { zel::writer w(dir.path(), c.alias, opts); });
        EXPECT_EQ(e.code(), EINVAL) << c.name;
    }
}

} // namespace
