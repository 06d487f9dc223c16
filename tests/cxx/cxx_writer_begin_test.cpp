// A trace the C++ writer starts is current from its first record: without
// set_extract the first file takes its begin pair from that record, so a
// reader follows it and a later writer resumes it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zel/tracing.hpp>

#include "kit.h"

namespace {

zel::record change(uint32_t base, const char *stamp) {
    zel::record r;
    r.schema = "SHOP";
    r.object = "ORDERS";
    r.timestamp = stamp;
    r.commit_dsn = zel::dsn{0, 1, base};
    r.tx_id = "1." + std::to_string(base);
    return r;
}

tracing_file_header header_of(const std::string &path) {
    tracing_file_header h{};
    const zeltest::ByteVector bytes = zeltest::read_bytes(path);
    EXPECT_GE(bytes.size(), sizeof h);
    if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

TEST(WriterBegin, FirstFileTakesTheFirstRecordsBeginPairAndStaysCurrent) {
    zeltest::TempDir dir;
    {
        zel::writer w(dir.path(), "t");
        ASSERT_TRUE(w.append(change(5, "2026-12-25 10:00:00")));
    }
    const std::string first = zeltest::trace_path(dir.path(), "t", 1);
    EXPECT_EQ(check_header(first.c_str()), 0) << "intact and current";
    tracing_file_header h = header_of(first);
    EXPECT_EQ(zel::dsn::from_c(h.extract.begin_commit_dsn), (zel::dsn{0, 1, 5}));
    EXPECT_STREQ(h.extract.begin_timestamp, "2026-12-25 10:00:00");
    EXPECT_EQ(tracing_header_closed(&h), 0);

    {   // A second writer resumes the file and keeps its begin pair.
        zel::writer w(dir.path(), "t");
        w.load_header();
        ASSERT_TRUE(w.append(change(6, "2026-12-25 10:00:01")));
    }
    h = header_of(first);
    EXPECT_EQ(zel::dsn::from_c(h.extract.begin_commit_dsn), (zel::dsn{0, 1, 5}));
    EXPECT_EQ(check_header(first.c_str()), 0);

    zel::reader rd(dir.path(), "t");
    rd.seek_begin();
    int n = 0;
    while (rd.next()) ++n;
    EXPECT_EQ(n, 2);
}

TEST(WriterBegin, AnExplicitBeginPairIsKept) {
    zeltest::TempDir dir;
    {
        zel::writer w(dir.path(), "t");
        w.set_extract(zel::dsn{0, 0, 1}, "2026-12-24 00:00:00");
        ASSERT_TRUE(w.append(change(5, "2026-12-25 10:00:00")));
    }
    tracing_file_header h = header_of(zeltest::trace_path(dir.path(), "t", 1));
    EXPECT_EQ(zel::dsn::from_c(h.extract.begin_commit_dsn), (zel::dsn{0, 0, 1}));
    EXPECT_STREQ(h.extract.begin_timestamp, "2026-12-24 00:00:00");
}

} // namespace
