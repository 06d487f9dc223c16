// actloader_read_view: the reader's records without a copy.  Field for
// field what get_next_record gives, the same results where no record comes
// back, and a column array the caller owns that grows only for a record
// wider than any before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "reader_kit.h"

namespace {

using namespace loadertest;

std::string_view text(const tracing_text_view &t) { return std::string_view(t.ptr, t.size); }

// The view against the record get_next_record gave for the same frame.
void expect_view_of(const tracing_record_view &v, const tracing_record &r) {
    const tracing_record_header &h = r.header;
    EXPECT_EQ(v.command, h.command);
    EXPECT_EQ(v.type, h.type);
    EXPECT_EQ(v.data_length, h.data_length);
    EXPECT_EQ(text(v.timestamp), std::string_view(h.timestamp));
    EXPECT_EQ(v.sequence, h.sequence);
    EXPECT_EQ(v.block, h.block);
    EXPECT_EQ(v.offset, h.offset);
    EXPECT_EQ(v.tx_index, h.tx_index);
    EXPECT_EQ(v.tx_continue, h.tx_continue);
    EXPECT_EQ(v.col_count, h.col_count);
    EXPECT_EQ(text(v.schema), std::string_view(h.schema));
    EXPECT_EQ(text(v.object), std::string_view(h.object));
    EXPECT_EQ(text(v.rowid), std::string_view(r.transaction.rowid));
    EXPECT_EQ(dsncmp(&v.commit_dsn, &r.transaction.commit_dsn), 0);
    EXPECT_EQ(text(v.tx_id), std::string_view(r.transaction.tx_id));
    ASSERT_GE(v.cap, v.col_count);
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_column_view &c = v.cols[i];
        const tracing_record_data &d = r.data[i];
        EXPECT_EQ(c.colno, d.colno);
        EXPECT_EQ(c.flag, d.flag);
        EXPECT_EQ(c.type, d.type);
        EXPECT_EQ(c.is_null, d.is_null);
        EXPECT_EQ(c.length, d.length);
        EXPECT_EQ(text(c.value), std::string_view(d.str));
    }
}

TEST(LoaderView, EveryFieldAsGetNextRecordGivesIt) {
    Trace t;
    t.start(1, dsn(0));
    const int widths[] = {2, 0, 5, 1, 12, 3};
    uint32_t n = 0;
    for (int w : widths) {
        ++n;
        t.append(1, Record::numbered(n, w, static_cast<int16_t>(n % 3)));
    }
    Reader a(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    Reader b(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_NE(a.get(), nullptr);
    ASSERT_GT(actloader_seek_begin(a.get()), 0);
    ASSERT_GT(actloader_seek_begin(b.get()), 0);
    tracing_record_view v{};
    int largest = 0;
    const tracing_column_view *array = nullptr;
    for (int w : widths) {
        tracing_record r{};
        const long want = a->get_next_record(a.get(), &r);
        ASSERT_GT(want, 0);
        const tracing_column_view *before = v.cols;
        const long got = actloader_read_view(b.get(), &v);
        EXPECT_EQ(got, want);
        EXPECT_EQ(v.start, want - TRC_FRAME_OVERHEAD - static_cast<long>(v.opener.length));
        EXPECT_EQ(v.opener.length, v.closer.length);
        expect_view_of(v, r);
        // Grown only past the widest record so far, and then to its width.
        if (w > largest) {
            largest = w;
            EXPECT_EQ(v.cap, w);
            array = v.cols;
        } else {
            EXPECT_EQ(v.cols, before);
            EXPECT_EQ(v.cap, largest);
        }
        free(r.data);
    }
    EXPECT_EQ(v.cols, array);
    EXPECT_EQ(actloader_read_view(b.get(), &v), 0);
    EXPECT_EQ(actloader_read_status(b.get()), TRC_READ_NOT_YET);
    free(v.cols);
}

// The body the view points to is the frame's, byte for byte.
TEST(LoaderView, BodyIsTheFramesBody) {
    Trace t;
    t.start(1, dsn(0));
    const Bytes body = encode(Record::numbered(9, 4));
    const long at = t.append_body(1, body);
    Reader b(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_GT(actloader_seek_begin(b.get()), 0);
    tracing_record_view v{};
    ASSERT_GT(actloader_read_view(b.get(), &v), 0);
    EXPECT_EQ(v.start, at);
    EXPECT_EQ(std::string_view(v.body, v.opener.length), body);
    EXPECT_EQ(v.opener.tba, static_cast<uint32_t>(at));
    free(v.cols);
}

// Damage, a frame that is no record, the end of a closed trace: the same
// results and statuses as get_next_record, call for call.
TEST(LoaderView, NoRecordAsGetNextRecord) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    const long bad = t.append(1, Record::numbered(2));
    t.append(1, Record::numbered(3));
    t.append_body(1, Bytes("\x92\x01\x02", 3));
    t.append(1, Record::numbered(4));
    t.corrupt_byte(1, bad + 1); // the opener's index: brackets differ
    t.close(1, dsn(100));
    Reader a(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    Reader b(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_GT(actloader_seek_begin(a.get()), 0);
    ASSERT_GT(actloader_seek_begin(b.get()), 0);
    tracing_record_view v{};
    int records = 0;
    for (int call = 0; call < 10; ++call) {
        tracing_record r{};
        const long want = a->get_next_record(a.get(), &r);
        const long got = actloader_read_view(b.get(), &v);
        EXPECT_EQ(got, want) << "call " << call;
        EXPECT_EQ(actloader_read_status(b.get()), actloader_read_status(a.get())) << "call " << call;
        if (want > 0) {
            ++records;
            expect_view_of(v, r);
        }
        free(r.data);
    }
    EXPECT_EQ(records, 3);
    EXPECT_EQ(actloader_read_status(b.get()), TRC_READ_END);
    free(v.cols);
}

// A file followed while it grows, its frames of many sizes lying across the
// stream's buffer at every place, among them a frame with broken brackets
// and one that is no record: call for call what get_next_record gives, every
// body the file's bytes, also for frames appended after a read found
// nothing new.
TEST(LoaderView, FollowedFileAcrossTheStreamBufferAsGetNextRecord) {
    Trace t;
    t.start(1, dsn(0));
    uint32_t n = 1;
    t.append(1, Record::numbered(n));
    Reader a(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    Reader b(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_GT(actloader_seek_begin(a.get()), 0);
    ASSERT_GT(actloader_seek_begin(b.get()), 0);
    tracing_record_view v{};
    int records = 0, damaged = 0;
    const auto read_on = [&](const char *when) {
        const Bytes file = read_all(t.path(1));
        for (int call = 0; call < 200; ++call) {
            tracing_record r{};
            const long want = a->get_next_record(a.get(), &r);
            const long got = actloader_read_view(b.get(), &v);
            ASSERT_EQ(got, want) << when << ", call " << call;
            ASSERT_EQ(actloader_read_status(b.get()), actloader_read_status(a.get())) << when << ", call " << call;
            if (want > 0) {
                ++records;
                expect_view_of(v, r);
                ASSERT_LE(static_cast<size_t>(got), file.size());
                EXPECT_EQ(std::string_view(v.body, v.opener.length),
                          std::string_view(file).substr(static_cast<size_t>(v.start) + TRC_BRACKET_SIZE,
                                                        v.opener.length));
            }
            free(r.data);
            if (want <= 0 && actloader_read_status(a.get()) != TRC_READ_DAMAGE) return;
            if (want <= 0) ++damaged;
        }
        FAIL() << when << ": no end";
    };
    long broken = 0;
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < 60; ++k) {
            ++n;
            const long at = t.append(1, Record::numbered(n, static_cast<int>(n % 13)));
            if (n == 75) broken = at;
            if (n == 130) t.append_body(1, Bytes("\x92\x01\x02", 3));
        }
        if (round == 1) t.corrupt_byte(1, broken + 1); // the opener's index: brackets differ
        read_on("growing");
        if (HasFatalFailure()) break;
        EXPECT_EQ(actloader_read_status(b.get()), TRC_READ_NOT_YET);
    }
    t.close(1, dsn(1000));
    read_on("closed");
    EXPECT_EQ(actloader_read_status(b.get()), TRC_READ_END);
    EXPECT_EQ(records, 240);
    EXPECT_EQ(damaged, 2);
    free(v.cols);
}

// The loader's position after a view is the frame the view came from, as
// after get_next_record, and reading the position leaves the view whole.
TEST(LoaderView, PositionIsTheFrameRead) {
    Trace t;
    t.start(1, dsn(0));
    for (uint32_t n = 1; n <= 4; ++n) t.append(1, Record::numbered(n, 3, static_cast<int16_t>(n % 2)));
    Reader a(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    Reader b(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    ASSERT_GT(actloader_seek_begin(a.get()), 0);
    ASSERT_GT(actloader_seek_begin(b.get()), 0);
    tracing_record_view v{};
    for (int n = 1; n <= 4; ++n) {
        tracing_record r{};
        ASSERT_GT(a->get_next_record(a.get(), &r), 0);
        ASSERT_GT(actloader_read_view(b.get(), &v), 0);
        const std::string before(v.body, v.opener.length);
        tracing_position pa{}, pb{};
        ASSERT_EQ(actloader_get_position(a.get(), &pa), TRC_POS_OK);
        ASSERT_EQ(actloader_get_position(b.get(), &pb), TRC_POS_OK);
        EXPECT_EQ(pb.seqno, pa.seqno);
        EXPECT_EQ(pb.index, pa.index);
        EXPECT_EQ(pb.offset, pa.offset);
        EXPECT_EQ(dsncmp(&pb.commit_dsn, &pa.commit_dsn), 0);
        EXPECT_EQ(pb.tx_index, pa.tx_index);
        EXPECT_EQ(std::string(v.body, v.opener.length), before);
        expect_view_of(v, r);
        free(r.data);
    }
    free(v.cols);
}

TEST(LoaderView, NullArguments) {
    Trace t;
    t.start(1, dsn(0));
    t.append(1, Record::numbered(1));
    Reader b(actloader(t.alias().c_str(), t.dir().c_str(), 0));
    tracing_record_view v{};
    EXPECT_EQ(actloader_read_view(nullptr, &v), 0);
    EXPECT_EQ(actloader_read_view(b.get(), nullptr), 0);
    EXPECT_EQ(v.cols, nullptr);
}

} // namespace
