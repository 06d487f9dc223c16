// Writes that fail: a file size limit hit in the middle of a frame leaves no
// torn frame behind and is reported; the 32-bit offset limit makes the
// writer rotate in time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include "kit.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

// Records of numbers 1000..9999 all encode to the same size.
Record fixed_record(uint32_t n) { return sample_record(1000 + n); }

// The first n frames of t are the fixed records 1..n, indices 1..n.
void expect_fixed_frames(const TraceFile &t, uint32_t n) {
    ASSERT_GE(t.frames.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(t.frames[i].opener.index, static_cast<int32_t>(i + 1));
        Record r = fixed_record(i + 1);
        EXPECT_EQ(t.frames[i].record, expected(r.rec));
    }
}

size_t frame_size_of(uint32_t n) {
    TempDir dir;
    Writer w(dir.path());
    w.start();
    Record r = fixed_record(n);
    w.append(r);
    return w->ts.tba - TRC_HEADER_SIZE;
}

void set_file_limit(rlim_t bytes) {
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &rl);
}

// In the child of a test: SIGXFSZ ignored (a write past the file size limit
// then fails instead of ending the process) and a writer of trace "a" in
// dir with its extract set; null when it cannot be made.
actracer_t *child_writer(const std::string &dir, int options) {
    signal(SIGXFSZ, SIG_IGN);
    actracer_t *w = actracer("a", dir.c_str(), 0, 0, options);
    if (w == nullptr) return nullptr;
    ACDSN dsn{0, 0, 1};
    char ts[] = "t";
    w->set_extract(w, &dsn, ts);
    return w;
}

#define CHILD_CHECK(cond, code) \
    do {                        \
        if (!(cond)) return (code); \
    } while (0)

// With TRC_OPT_FLUSH the append that crosses the limit reports false; the
// file ends after the last whole frame, and once the limit is lifted the
// writer continues from there.
TEST(WriteFailure, FileSizeLimitWithFlush) {
    TempDir dir;
    const size_t frame = frame_size_of(0);
    const std::string path = trace_path(dir.path(), "a", 1);
    const int status = run_in_child([&] {
        struct rlimit original;
        getrlimit(RLIMIT_FSIZE, &original);
        actracer_t *w = child_writer(dir.path(), TRC_OPT_FLUSH);
        CHILD_CHECK(w != nullptr, 1);
        set_file_limit(TRC_HEADER_SIZE + 2 * frame + frame / 2);
        for (uint32_t i = 1; i <= 2; ++i) {
            Record r = fixed_record(i);
            CHILD_CHECK(w->append_record(w, r.get()), 2);
        }
        const uint32_t tba = w->ts.tba;
        Record third = fixed_record(3);
        CHILD_CHECK(!w->append_record(w, third.get()), 3);
        CHILD_CHECK(w->ts.tba == tba && w->index == 3, 4);
        CHILD_CHECK(file_size(path) == static_cast<off_t>(tba), 5);
        CHILD_CHECK(check_tracing(path.c_str()) == 0, 6);
        CHILD_CHECK(w->tflush(w), 7); // nothing left to report
        setrlimit(RLIMIT_FSIZE, &original);
        CHILD_CHECK(w->append_record(w, third.get()), 8);
        w->tfree(w);
        return 0;
    });
    ASSERT_EQ(status, 0);
    const TraceFile t = parse_trace(path);
    ASSERT_EQ(t.frames.size(), 3u);
    expect_fixed_frames(t, 3);
}

// Without the option frames wait in the stream; the failure shows when the
// stream writes: at an append or at tflush.  Either way the file holds only
// whole frames, each of them a record that was appended, and appending
// goes on from its clean end.
TEST(WriteFailure, FileSizeLimitBuffered) {
    TempDir dir;
    const size_t frame = frame_size_of(0);
    const std::string path = trace_path(dir.path(), "a", 1);
    constexpr uint32_t kRecords = 300;
    const int status = run_in_child([&] {
        struct rlimit original;
        getrlimit(RLIMIT_FSIZE, &original);
        actracer_t *w = child_writer(dir.path(), 0);
        CHILD_CHECK(w != nullptr, 1);
        set_file_limit(TRC_HEADER_SIZE + 40 * frame + frame / 3);
        int failures = 0;
        for (uint32_t i = 1; i <= kRecords; ++i) {
            Record r = fixed_record(i);
            if (!w->append_record(w, r.get())) ++failures;
        }
        if (!w->tflush(w)) ++failures;
        CHILD_CHECK(failures > 0, 2);
        CHILD_CHECK(file_size(path) == static_cast<off_t>(w->ts.tba), 3);
        CHILD_CHECK(file_size(path) <= static_cast<off_t>(TRC_HEADER_SIZE + 40 * frame), 4);
        CHILD_CHECK(check_tracing(path.c_str()) == 0, 5);
        setrlimit(RLIMIT_FSIZE, &original);
        Record last = fixed_record(kRecords + 1);
        CHILD_CHECK(w->append_record(w, last.get()), 6);
        CHILD_CHECK(w->tflush(w), 7);
        w->tfree(w);
        return 0;
    });
    ASSERT_EQ(status, 0);
    // The first 40 frames fit below the limit and reached the file whole;
    // everything after them was cut or never written.
    const TraceFile t = parse_trace(path);
    ASSERT_EQ(t.frames.size(), 41u);
    expect_fixed_frames(t, 40);
    EXPECT_EQ(t.frames.back().opener.index, 41);
    Record last = fixed_record(kRecords + 1);
    EXPECT_EQ(t.frames.back().record, expected(last.rec));
}

// A buffered frame that cannot reach the file: tflush says so, and so does
// force_close for the next one, which still closes the file cleanly.
TEST(WriteFailure, FileSizeLimitReportedByTflushAndForceClose) {
    TempDir dir;
    const std::string path = trace_path(dir.path(), "a", 1);
    const int status = run_in_child([&] {
        actracer_t *w = child_writer(dir.path(), 0);
        CHILD_CHECK(w != nullptr, 1);
        Record r1 = fixed_record(1), r2 = fixed_record(2);
        CHILD_CHECK(w->append_record(w, r1.get()), 2);
        CHILD_CHECK(w->tflush(w), 3);
        const uint32_t tba = w->ts.tba;
        set_file_limit(tba + 10);
        CHILD_CHECK(w->append_record(w, r2.get()), 4); // into the stream
        CHILD_CHECK(!w->tflush(w), 5);
        CHILD_CHECK(w->ts.tba == tba && w->index == 2, 6);
        CHILD_CHECK(file_size(path) == static_cast<off_t>(tba), 7);
        CHILD_CHECK(w->tflush(w), 8); // nothing left to flush
        CHILD_CHECK(w->append_record(w, r2.get()), 9);
        ACDSN end{0, 0, 2};
        char ts[] = "t";
        CHILD_CHECK(!w->force_close(w, &end, ts), 10);
        CHILD_CHECK(w->fp == nullptr, 11);
        w->tfree(w);
        return 0;
    });
    ASSERT_EQ(status, 0);
    const TraceFile t = parse_trace(path);
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.header.extract.end_commit_dsn.base, 2u);
    EXPECT_EQ(check_header(path.c_str()), -5);
}

// A file that cannot even take its header: the append reports false, the
// file stays empty, and the header comes first once writing works again.
TEST(WriteFailure, FileSizeLimitBelowTheHeader) {
    TempDir dir;
    const std::string path = trace_path(dir.path(), "a", 1);
    const int status = run_in_child([&] {
        struct rlimit original;
        getrlimit(RLIMIT_FSIZE, &original);
        actracer_t *w = child_writer(dir.path(), 0);
        CHILD_CHECK(w != nullptr, 1);
        set_file_limit(1000);
        Record r = fixed_record(1);
        CHILD_CHECK(!w->append_record(w, r.get()), 2);
        CHILD_CHECK(w->ts.tba == 0 && w->index == 1, 3);
        CHILD_CHECK(file_size(path) == 0, 4);
        setrlimit(RLIMIT_FSIZE, &original);
        CHILD_CHECK(w->append_record(w, r.get()), 5);
        w->tfree(w);
        return 0;
    });
    ASSERT_EQ(status, 0);
    const TraceFile t = parse_trace(path);
    EXPECT_TRUE(checksum_header(&t.header));
    EXPECT_EQ(t.frames.size(), 1u);
}

// Offsets are 32-bit: a frame that would end past 4 GiB - 1 opens the next
// file instead.  The large file is sparse: a header, a hole, and one frame
// placed so that the next frame ends exactly at 4 GiB - 1.
TEST(OffsetLimit, RotatesBeforeAFrameWouldEndPast4GiB) {
    TempDir dir;
    Record r = fixed_record(1);
    Bytes header, frame;
    {
        TempDir scratch;
        Writer w(scratch.path());
        ASSERT_TRUE(w);
        w.start();
        ASSERT_TRUE(w.append(r));
        w.close();
        const Bytes f = read_bytes(trace_path(scratch.path(), "a", 1));
        header.assign(f.begin(), f.begin() + TRC_HEADER_SIZE);
        frame.assign(f.begin() + TRC_HEADER_SIZE, f.end());
    }
    const uint64_t limit = UINT32_MAX;
    const uint64_t at = limit - 2 * frame.size();
    tracing_record_bracket opener;
    memcpy(&opener, frame.data(), sizeof opener);
    opener.tba = static_cast<uint32_t>(at);
    memcpy(frame.data(), &opener, sizeof opener);

    const std::string path = trace_path(dir.path(), "a", 1);
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
        ASSERT_EQ(pwrite(fd, frame.data(), frame.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(frame.size()));
        close(fd);
    }
    ASSERT_EQ(check_tracing(path.c_str()), 0);

    Writer w(dir.path());
    ASSERT_TRUE(w) << trcerrno;
    ASSERT_TRUE(w.append(r));
    EXPECT_EQ(w->ts.seqno, 1);
    EXPECT_EQ(w->ts.tba, UINT32_MAX);
    ASSERT_TRUE(w->tflush(w.w));
    EXPECT_EQ(static_cast<uint64_t>(file_size(path)), limit);
    EXPECT_EQ(check_tracing(path.c_str()), 0);

    // The file is full: when the next file cannot be opened the record
    // cannot go anywhere.
    const std::string next = trace_path(dir.path(), "a", 2);
    ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
    EXPECT_FALSE(w.append(r));
    EXPECT_EQ(w->ts.seqno, 1);
    EXPECT_EQ(w->ts.tba, UINT32_MAX);
    ASSERT_TRUE(w->tflush(w.w));
    EXPECT_EQ(static_cast<uint64_t>(file_size(path)), limit);
    EXPECT_EQ(check_header(path.c_str()), 0);
    ASSERT_EQ(rmdir(next.c_str()), 0);

    ASSERT_TRUE(w.append(r));
    EXPECT_EQ(w->ts.seqno, 2);
    w.close();
    EXPECT_EQ(static_cast<uint64_t>(file_size(path)), limit);
    EXPECT_EQ(check_header(path.c_str()), -5);
    const TraceFile t2 = parse_trace(trace_path(dir.path(), "a", 2));
    ASSERT_EQ(t2.frames.size(), 1u);
    EXPECT_EQ(t2.frames[0].record, expected(r.rec));
}

} // namespace
