// The record body as it lands in the file, byte for byte, and the records
// the writer refuses because they cannot be framed or read back.
#include <gtest/gtest.h>

#include <functional>

#include "kit.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

// Writes `r` as the first record of a fresh trace and returns the file.
TraceFile write_one(const TempDir &dir, Record &r) {
    // EXPECT is used because gtest's ASSERT macros need a function returning void. The writer is
    // flushed and closed before the file is parsed, so the parse sees the finished file.
    Writer w(dir.path());
    EXPECT_TRUE(w);
    w.start();
    EXPECT_TRUE(w.append(r));
    EXPECT_TRUE(w->tflush(w.w));
    w.close();
    return parse_trace(trace_path(dir.path(), "a", 1));
}

// fill changes a default Record in place; body is the full encoding expected for the result,
// without the frame's opener.
struct BodyCase {
    const char *name;
    std::function<void(Record &)> fill;
    Bytes body;
};

// Fills the whole width and leaves no NUL, so the writer has to stop at the field's size by
// itself.
void fill_text(char *field, size_t width, char c) { memset(field, c, width); }

// Each body is an array of three (93): the header as an array of twelve (9C), the columns (90 for
// none, 91 for one), and the transaction as 93 with rowid, a three-word change number and tx_id.
// C4 nn starts a byte string of nn bytes. Integers take their shortest form, so a changed field
// can shift everything behind it.
const BodyCase kBodies[] = {
    {"all_zero", [](Record &) {},
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"ffpadding_dsn", [](Record &r) { r.rec.transaction.commit_dsn = FFPADDING; },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 FF FF FF C4 00")},
    {"one_column_abc", [](Record &r) { r.column(1, "abc", 2); },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 01 C4 00 C4 00"
         " 91 96 01 00 02 00 03 C4 03 61 62 63"
         " 93 C4 00 93 00 00 00 C4 00")},
    {"command_200", [](Record &r) { r.rec.header.command = 200; },
     hex("93 9C CC C8 00 00 C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"tx_continue_200", [](Record &r) { r.rec.header.tx_continue = 200; },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 CC C8 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"column_flag_200",
     [](Record &r) {
         // The column has to exist before cols[0] can be touched. 200 is above 127, the largest
         // one-byte positive value, so the flag becomes CC C8.
         r.column(1, "abc", 2);
         r.cols[0].flag = 200;
     },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 01 C4 00 C4 00"
         " 91 96 01 CC C8 02 00 03 C4 03 61 62 63"
         " 93 C4 00 93 00 00 00 C4 00")},
    {"data_length_minus_1", [](Record &r) { r.rec.header.data_length = -1; },
     hex("93 9C 00 00 FF C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"data_length_70000", [](Record &r) { r.rec.header.data_length = 70000; },
     hex("93 9C 00 00 CE 00 01 11 70 C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"integer_forms",
     [](Record &r) {
         // Values at the edges of the forms: 128 needs CC 80, 65535 is the last to fit CD, 65536
         // needs the four-byte CE, and -32 is the last negative held in a single byte, E0.
         r.rec.header.sequence = 128;
         r.rec.header.block = 65535;
         r.rec.header.offset = 65536;
         r.rec.header.tx_index = -32;
     },
     hex("93 9C 00 00 00 C4 00 CC 80 CD FF FF CE 00 01 00 00 E0 00 00 C4 00 C4 00"
         " 90 93 C4 00 93 00 00 00 C4 00")},
    {"negative_forms",
     [](Record &r) {
         // -1 is the single byte FF, -200 needs sixteen bits (D1 FF 38), and -33 is the first
         // value too low for one byte, giving D0 DF.
         r.rec.header.sequence = -1;
         r.rec.header.block = -200;
         r.rec.header.offset = -33;
         r.rec.header.tx_index = -1;
     },
     hex("93 9C 00 00 00 C4 00 FF D1 FF 38 D0 DF FF 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"dsn_word_2_31", [](Record &r) { r.rec.transaction.commit_dsn = ACDSN{0x80000000u, 1, 2}; },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 D2 80 00 00 00 01 02 C4 00")},
    {"value_with_zero_bytes", [](Record &r) { r.column(1, std::string("a\0b\0", 4), 1); },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 01 C4 00 C4 00"
         " 91 96 01 00 01 00 04 C4 04 61 00 62 00"
         " 93 C4 00 93 00 00 00 C4 00")},
    {"null_column_empty",
     [](Record &r) {
         // A null column still writes all six elements: number 1, flag 0, type 1, is_null 1,
         // length 0 and an empty byte string (C4 00).
         r.column(1, "", 1);
         r.cols[0].is_null = 1;
     },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 01 C4 00 C4 00"
         " 91 96 01 00 01 01 00 C4 00"
         " 93 C4 00 93 00 00 00 C4 00")},
    {"timestamp_23_chars", [](Record &r) { memset(r.rec.header.timestamp, 'x', 23); },
     hex("93 9C 00 00 00 C4 17") + repeat(0x78, 23) +
         hex("00 00 00 00 00 00 C4 00 C4 00 90 93 C4 00 93 00 00 00 C4 00")},
    {"texts_without_nul_are_cut",
     [](Record &r) {
         // Each text is cut to one byte less than its field, as if the last byte were the NUL. The
         // lengths in the expected body are 23 (17), 29 (1D), 127 (7F), 23 (17) and 19 (13).
         fill_text(r.rec.header.timestamp, sizeof r.rec.header.timestamp, 'x');
         fill_text(r.rec.header.schema, sizeof r.rec.header.schema, 's');
         fill_text(r.rec.header.object, sizeof r.rec.header.object, 'o');
         fill_text(r.rec.transaction.rowid, sizeof r.rec.transaction.rowid, 'r');
         fill_text(r.rec.transaction.tx_id, sizeof r.rec.transaction.tx_id, 't');
     },
     hex("93 9C 00 00 00 C4 17") + repeat('x', 23) + hex("00 00 00 00 00 00 C4 1D") +
         repeat('s', 29) + hex("C4 7F") + repeat('o', 127) + hex("90 93 C4 17") + repeat('r', 23) +
         hex("93 00 00 00 C4 13") + repeat('t', 19)},
    {"length_4000", [](Record &r) { r.column(1, std::string(4000, 'z'), 1); },
     hex("93 9C 00 00 00 C4 00 00 00 00 00 00 01 C4 00 C4 00"
         " 91 96 01 00 01 00 CD 0F A0 C5 0F A0") +
         repeat('z', 4000) + hex("93 C4 00 93 00 00 00 C4 00")},
};

// gtest finds this overload by argument lookup and prints the case name in messages instead of a
// dump of the object's bytes.
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class BodyBytes : public ::testing::TestWithParam<BodyCase> {};

// Checks the same frame three ways: its raw bytes, the length its opener carries, and the record
// decoded from it. The byte comparison would miss a wrong opener, and decoding alone would accept
// a longer integer form.
TEST_P(BodyBytes, FileHoldsTheseBytesAndTheyDecodeToTheRecord) {
    const BodyCase &c = GetParam();
    TempDir dir;
    Record r;
    c.fill(r);
    const TraceFile t = write_one(dir, r);
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.frames[0].body, c.body);
    EXPECT_EQ(t.frames[0].opener.length, c.body.size());
    EXPECT_EQ(t.frames[0].record, expected(r.rec));
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Examples, BodyBytes, ::testing::ValuesIn(kBodies),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- records that cannot be written -------------------------------------------

Record columns_of(int n, uint32_t length) {
    // Adds n columns numbered from 1, each with a value of length bytes, so the size of the body
    // is steered by n * length.
    Record r = sample_record(1, 0);
    for (int i = 0; i < n; ++i) r.column(static_cast<int16_t>(i + 1), std::string(length, 'q'));
    return r;
}

// make builds the record when the test runs; accepted tells whether append must take it.
struct LimitCase {
    const char *name;
    std::function<Record()> make;
    bool accepted;
};

// The first two cases bracket the body limit: 16 * 4000 = 64000 value bytes still fit with their
// overhead, 17 * 4000 = 68000 do not. The others are refused for what their fields say, however
// small the body would be.
const LimitCase kLimits[] = {
    {"sixteen_full_columns_fit", [] { return columns_of(16, 4000); }, true},
    {"seventeen_full_columns_do_not", [] { return columns_of(17, 4000); }, false},
    {"length_above_4000",
     [] {
         // Only the length field is raised, one past the 4000 limit; the value behind it keeps its
         // ten bytes, so the field alone must cause the refusal.
         Record r = columns_of(1, 10);
         r.cols[0].length = 4001;
         return r;
     },
     false},
    {"negative_col_count",
     [] {
         Record r = sample_record(1, 0);
         r.rec.header.col_count = -1;
         return r;
     },
     false},
    {"columns_without_data",
     [] {
         // Two columns are announced with no array behind them; the writer has to notice this
         // before it reads the first one.
         Record r = sample_record(1, 0);
         r.rec.header.col_count = 2;
         r.rec.data = nullptr;
         return r;
     },
     false},
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class BodyLimits : public ::testing::TestWithParam<LimitCase> {};

// A refused record leaves file, ts.tba and index as they were; the writer
// goes on with the next record.
TEST_P(BodyLimits, AcceptedWholeOrRefusedWithoutTrace) {
    const LimitCase &c = GetParam();
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start();
    Record first = sample_record(1);
    ASSERT_TRUE(w.append(first));
    // The first record must be in the file before the snapshot below. Were it still buffered, the
    // later flush would change the file and the comparison would fail for a correct refusal.
    ASSERT_TRUE(w->tflush(w.w));
    const uint32_t tba = w->ts.tba;
    const uint32_t index = w->index;
    const std::string path = trace_path(dir.path(), "a", 1);
    const Bytes before = read_bytes(path);

    Record big = c.make();
    EXPECT_EQ(w.append(big), c.accepted);
    // Flushing after a refusal as well pushes out whatever part of the record might have been
    // buffered, so the file comparison would catch it.
    ASSERT_TRUE(w->tflush(w.w));
    if (!c.accepted) {
        EXPECT_EQ(w->ts.tba, tba);
        EXPECT_EQ(w->index, index);
        EXPECT_EQ(read_bytes(path), before);
    }
    Record last = sample_record(3);
    ASSERT_TRUE(w.append(last));
    w.close();

    const TraceFile t = parse_trace(path);
    // The first and last records are always there; the middle one only when it was accepted.
    ASSERT_EQ(t.frames.size(), c.accepted ? 3u : 2u);
    EXPECT_EQ(t.frames.front().record, expected(first.rec));
    if (c.accepted) {
        EXPECT_EQ(t.frames[1].record, expected(big.rec));
    }
    EXPECT_EQ(t.frames.back().record, expected(last.rec));
    // A refused record uses up no index: the last record is 3 after an accepted one and 2 after a
    // refused one.
    EXPECT_EQ(t.frames.back().opener.index, c.accepted ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(Limits, BodyLimits, ::testing::ValuesIn(kLimits),
                         [](const auto &info) { return std::string(info.param.name); });

// The instance's buffer is reused: a small record after a large one carries
// nothing of it.
TEST(BodyBuffer, ReusedAcrossRecordsOfEverySize) {
    TempDir dir;
    Writer w(dir.path());
    ASSERT_TRUE(w);
    w.start();
    // The records are kept so each frame can be compared with its source after closing. Their
    // order goes from 64000 value bytes to a small record, up again and down again, so leftovers
    // of a larger body would show in the smaller one after it.
    std::vector<Record> recs;
    recs.push_back(columns_of(16, 4000));
    recs.push_back(sample_record(2, 0));
    recs.push_back(columns_of(3, 100));
    recs.push_back(sample_record(4, 1));
    for (auto &r : recs) ASSERT_TRUE(w.append(r));
    w.close();
    const TraceFile t = parse_trace(trace_path(dir.path(), "a", 1));
    ASSERT_EQ(t.frames.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(t.frames[i].record, expected(recs[i].rec)) << i;
}

} // namespace
