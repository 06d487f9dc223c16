// Durability on request (TRC_OPT_SYNC, actracer_sync) and what a restarted
// producer learns from actracer_last_record.  That a sync really reaches
// stable storage is shown by the power-loss states of faults_test; here the
// contracts as a caller sees them.
#include <gtest/gtest.h>

#include <cstdlib>

#include <zel/tracing.hpp>

#include "kit.h"
#include "writer_kit.h"

using namespace zeltest;

namespace {

TEST(Sync, AcknowledgedAppendsAreInTheFileAtOnce) {
    TempDir dir;
    Writer w(dir.path(), "a", 4096, 0, TRC_OPT_SYNC);
    ASSERT_TRUE(w);
    w.start();
    for (uint32_t i = 1; i <= 40; ++i) { // several rotations
        Record r = sample_record(i);
        ASSERT_TRUE(w.append(r));
        const TraceFile f = parse_trace(trace_path(dir.path(), "a", w->ts.seqno));
        ASSERT_FALSE(f.frames.empty());
        EXPECT_EQ(f.frames.back().opener.index, static_cast<int32_t>(w->index - 1)) << "record " << i;
    }
    EXPECT_GT(w->ts.seqno, 2);
    EXPECT_TRUE(w->tflush(w.w));
    EXPECT_TRUE(actracer_sync(w.w));
    ACDSN end{0, 0, 99};
    EXPECT_TRUE(w->force_close(w.w, &end, const_cast<char *>("2024-01-02 03:04:59")));
    EXPECT_FALSE(actracer_sync(w.w)) << "no open file";
    EXPECT_FALSE(actracer_sync(nullptr));
}

TEST(Sync, GroupSyncPushesWhatTheStreamBuffers) {
    TempDir dir;
    Writer w(dir.path(), "a");
    ASSERT_TRUE(w);
    w.start();
    for (uint32_t i = 1; i <= 100; ++i) {
        Record r = sample_record(i);
        ASSERT_TRUE(w.append(r));
    }
    const std::string path = trace_path(dir.path(), "a", 1);
    const off_t buffered = file_size(path);
    ASSERT_TRUE(actracer_sync(w.w));
    EXPECT_LT(buffered, file_size(path)) << "without the option the stream held some";
    EXPECT_EQ(parse_trace(path).frames.size(), 100u);
}

// The change number of the last record of the trace, by actracer_last_record.
struct Last {
    int result = -2;
    uint32_t base = 0;
};
Last last_of(actracer_t *w) {
    tracing_record rec{};
    Last l;
    l.result = actracer_last_record(w, &rec);
    if (l.result == 1) {
        l.base = rec.transaction.commit_dsn.base;
        free(rec.data);
    }
    return l;
}

TEST(LastRecord, TellsARestartedProducerWhereItStopped) {
    TempDir dir;
    {
        Writer w(dir.path(), "a", 2300);
        ASSERT_TRUE(w);
        w.start();
        EXPECT_EQ(last_of(w.w).result, 0) << "a new trace holds no record";
        for (uint32_t i = 1; i <= 7; ++i) {
            Record r = sample_record(i);
            ASSERT_TRUE(w.append(r));
            const Last l = last_of(w.w); // also what the stream still buffers
            EXPECT_EQ(l.result, 1);
            EXPECT_EQ(l.base, sample_record(i).get()->transaction.commit_dsn.base);
        }
    }
    const uint32_t last_base = sample_record(7).get()->transaction.commit_dsn.base;
    {
        Writer again(dir.path(), "a", 2300);
        ASSERT_TRUE(again);
        const Last l = last_of(again.w);
        EXPECT_EQ(l.result, 1);
        EXPECT_EQ(l.base, last_base);
        EXPECT_EQ(actracer_last_record(again.w, nullptr), -1);
        EXPECT_EQ(actracer_last_record(nullptr, nullptr), -1);
    }
    // A rotation interrupted after creating the next file leaves it empty:
    // the trace still ends with the record before.
    const int newest = get_last_tracing_seq(dir.path().c_str(), "a");
    write_file(trace_path(dir.path(), "a", newest + 1), Bytes());
    zel::writer cxx(dir.path(), "a", zel::writer_options{.size_limit = 2300});
    ASSERT_EQ(cxx.sequence(), newest + 1);
    const std::optional<zel::record> r = cxx.last_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->commit_dsn.c().base, last_base);
    EXPECT_TRUE(cxx.sync());
}

TEST(LastRecord, ALastFrameThatIsNotARecordIsReportedNotGuessed) {
    TempDir dir;
    {
        Writer w(dir.path(), "a");
        ASSERT_TRUE(w);
        w.start();
        Record r = sample_record(1);
        ASSERT_TRUE(w.append(r));
    }
    // Garble the body of the last frame, brackets intact.
    const std::string path = trace_path(dir.path(), "a", 1);
    Bytes b = read_bytes(path);
    b[TRC_HEADER_SIZE + TRC_BRACKET_SIZE] = 0xC1; // never a MessagePack value
    write_file(path, b);
    Writer w(dir.path(), "a");
    ASSERT_TRUE(w);
    EXPECT_EQ(last_of(w.w).result, -1);
}

} // namespace
