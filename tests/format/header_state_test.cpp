// The state of a file header through the exported helpers: the headers of
// a current and a closed file as a writer leaves them, closed and reopened
// images, and NULL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kit.h"
#include "tracing.h"

namespace {

// Compares the exported header helpers with what a real writer leaves on disk. One shared trace
// file supplies two reference images, the header while the file was current and after force_close,
// and the tests close, reopen or damage copies of them in memory. Some results are compared byte
// for byte with the other image, others are written into a file for check_header to judge.
constexpr const char *kAlias = "state";
// 2^32; the cast comes first because shifting a 32-bit int by 32 would be undefined.
constexpr int64_t kNoRotation = int64_t(1) << 32;

// Returns an all-zero header when the file cannot be opened, with the failure already recorded, so
// callers get defined bytes in any case.
tracing_file_header header_of(const std::string &path) {
    tracing_file_header h;
    memset(&h, 0, sizeof h);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return h;
    EXPECT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    close(fd);
    return h;
}

// Overwrites just the header at offset 0. There is no O_CREAT, so the file has to exist already.
void put_header(const std::string &path, const tracing_file_header &h) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    close(fd);
}

// Compares the whole struct, checksum included, so images match only if they were sealed alike.
bool same(const tracing_file_header &a, const tracing_file_header &b) { return memcmp(&a, &b, sizeof a) == 0; }

// One file of a trace, written by the library's writer: its header while
// the file was current, and after force_close at (end, kEndTs).
struct WrittenFile {
    static constexpr ACDSN kEnd{3, 0, 77};
    static constexpr const char *kEndTs = "2026-02-03 04:05:06";
    zeltest::TempDir dir;
    std::string path;
    tracing_file_header current{};
    tracing_file_header closed{};

    // The order matters: the current header is saved and read back before force_close replaces it,
    // and the path is copied before tfree releases the writer. If no writer can be made, path
    // stays empty, which tests check before they use the images.
    WrittenFile() {
        actracer_t *w = actracer(kAlias, dir.path().c_str(), kNoRotation, 0, TRC_OPT_FLUSH);
        if (w == nullptr) return;
        ACDSN begin{3, 0, 1};
        char ts[] = "2026-02-03 00:00:00";
        w->set_extract(w, &begin, ts);
        const bool saved = w->save_header(w, &w->header);
        path = w->filepath;
        if (saved) current = header_of(path);
        // kEnd and kEndTs are constants, so force_close is given local copies.
        ACDSN end = kEnd;
        char end_ts[32];
        snprintf(end_ts, sizeof end_ts, "%s", kEndTs);
        if (w->force_close(w, &end, end_ts)) closed = header_of(path);
        w->tfree(w);
    }
};

// Built on first use and then shared by all tests in the process. It is const, so a test that
// wants to change a header must copy it.
const WrittenFile &written() {
    static const WrittenFile f;
    return f;
}

TEST(HeaderState, AWriterLeavesWhatTheTestSays) {
    const WrittenFile &f = written();
    ASSERT_FALSE(f.path.empty());
    ASSERT_TRUE(checksum_header(&f.current));
    ASSERT_TRUE(checksum_header(&f.closed));
    struct Case {
        const char *name;
        const tracing_file_header *h;
        int closed;
    };
    const Case cases[] = {
        {"current", &f.current, 0},
        {"closed", &f.closed, 1},
        {"null", nullptr, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(tracing_header_closed(c.h), c.closed) << c.name;
}

TEST(HeaderState, TheTestLooksAtTheEndChangeNumberNotAtTheChecksum) {
    tracing_file_header h = written().closed;
    // Flipping one bit is enough to break the checksum and leaves the other fields alone, so the
    // result can only come from them.
    h.meta.cksum ^= 1u;
    ASSERT_FALSE(checksum_header(&h));
    EXPECT_EQ(tracing_header_closed(&h), 1);
    h = written().current;
    h.meta.cksum ^= 1u;
    EXPECT_EQ(tracing_header_closed(&h), 0);
}

// Closing the current image gives, byte for byte, the header force_close
// writes; reopening the closed one gives the header the file had before.
TEST(HeaderState, CloseAndReopenGiveTheWritersHeaders) {
    const WrittenFile &f = written();
    ASSERT_FALSE(f.path.empty());

    tracing_file_header h = f.current;
    const ACDSN end = WrittenFile::kEnd;
    // Uses the same end number and time stamp as force_close did; the byte comparison with
    // f.closed depends on that.
    tracing_close_header(&h, &end, WrittenFile::kEndTs);
    EXPECT_EQ(tracing_header_closed(&h), 1);
    EXPECT_TRUE(checksum_header(&h)) << "sealed";
    EXPECT_EQ(dsncmp(&h.extract.end_commit_dsn, &end), 0);
    EXPECT_STREQ(h.extract.end_timestamp, WrittenFile::kEndTs);
    EXPECT_TRUE(same(h, f.closed));

    tracing_reopen_header(&h);
    EXPECT_EQ(tracing_header_closed(&h), 0);
    EXPECT_TRUE(checksum_header(&h)) << "sealed";
    // An open header holds FF in every byte of the end time stamp, not an empty text.
    for (unsigned char c : h.extract.end_timestamp) EXPECT_EQ(c, 0xFF);
    EXPECT_TRUE(same(h, f.current));
}

// Written back into a file, the images are what the validator reads them as.
TEST(HeaderState, TheValidatorAgreesOnTheImages) {
    zeltest::TempDir dir;
    const std::string path = dir.file(std::string(kAlias) + "_000001.trc");
    tracing_file_header h = written().closed;
    {
        // Creates the file through the library, since put_header only opens an existing one.
        const int fd = trace_file_open(path.c_str(), O_RDWR | O_CREAT);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    tracing_reopen_header(&h);
    put_header(path, h);
    EXPECT_EQ(check_header(path.c_str()), TRC_HEADER_OK);
    const ACDSN end{9, 9, 9};
    tracing_close_header(&h, &end, "2026-12-31 23:59:59");
    put_header(path, h);
    EXPECT_EQ(check_header(path.c_str()), TRC_HEADER_CLOSED);
}

TEST(HeaderState, TheEndTimeStampIsCutTo23Bytes) {
    struct Case {
        const char *timestamp;
        const char *kept;
    };
    const Case cases[] = {
        {"", ""},
        {"2026-02-03 04:05:06", "2026-02-03 04:05:06"},
        {"2026-02-03 04:05:06.123", "2026-02-03 04:05:06.123"},
        {"2026-02-03 04:05:06.123456789", "2026-02-03 04:05:06.123"},
    };
    // At most 23 characters are kept. The third text is exactly that long and survives whole; the
    // fourth has 29 and loses its last six digits.
    const ACDSN end{1, 2, 3};
    for (const Case &c : cases) {
        // Each case needs a fresh current header, because the tail check relies on the FF bytes it
        // starts with. For the empty text that check begins at byte 1.
        tracing_file_header h = written().current;
        tracing_close_header(&h, &end, c.timestamp);
        EXPECT_STREQ(h.extract.end_timestamp, c.kept) << c.timestamp;
        EXPECT_TRUE(checksum_header(&h)) << c.timestamp;
        // The bytes after the NUL stay as the current header had them.
        for (size_t i = strlen(c.kept) + 1; i < sizeof h.extract.end_timestamp; ++i)
            EXPECT_EQ(static_cast<unsigned char>(h.extract.end_timestamp[i]), 0xFF) << c.timestamp << " at " << i;
    }
}

TEST(HeaderState, NullArgumentsChangeNothing) {
    const ACDSN end{1, 2, 3};
    tracing_close_header(nullptr, &end, "2026-01-01 00:00:00");
    tracing_reopen_header(nullptr);
    tracing_file_header h = written().current;
    tracing_close_header(&h, nullptr, "2026-01-01 00:00:00");
    EXPECT_TRUE(same(h, written().current));
    // Can reuse h because the check above has shown it unchanged.
    tracing_close_header(&h, &end, nullptr);
    EXPECT_TRUE(same(h, written().current));
}

} // namespace
