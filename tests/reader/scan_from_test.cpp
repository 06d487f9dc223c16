// tracing_scan_file_from: a scanner that starts inside a file gives the
// frames from the first good one at or after its start, quietly passing
// over the bytes before it, and reports damage after it as a whole scan
// does.
#include <gtest/gtest.h>

#include <zel/tracing.hpp>

#include "kit.h"
#include "oracle.h"

namespace {

// Checks where a scan begins when it is given an offset inside a trace file. The scanning tests
// write one file of small records, take its frame offsets while it is still whole, may then flip
// bytes or cut the end, and compare what scan_from collects with a slice of those offsets. Seen
// sorts the scan's items into frames, damage and a count of files, keeping their order. Offsets
// must be taken before the damage is done, since the expected values are built from them.
struct Seen {
    std::vector<uint64_t> frames;
    std::vector<uint64_t> damage; // DAMAGE and INCOMPLETE spans' offsets
    int files = 0;
};

Seen scan_from(const std::string &path, long offset) {
    Seen s;
    for (const zel::scan_item &it : zel::scanner::file_from(path, offset)) {
        switch (it.what) {
        case zel::scan_item::kind::file: ++s.files; break;
        case zel::scan_item::kind::frame: s.frames.push_back(static_cast<uint64_t>(it.offset)); break;
        // Whatever is neither a file nor a frame lands here, so an unexpected kind of item makes a
        // test fail instead of going unseen.
        default: s.damage.push_back(static_cast<uint64_t>(it.offset)); break;
        }
    }
    return s;
}

// Returns the path of file 1 alone, so n must be small enough for all records to fit there.
std::string write_records(const std::string &dir, int n) {
    zel::writer w(dir, "a");
    w.set_extract(zel::dsn{0, 0, 1}, "2026-12-24 10:00:00");
    zel::record rec;
    rec.schema = "S";
    rec.object = "T";
    for (int i = 0; i < n; ++i) {
        rec.rowid = std::to_string(i);
        rec.commit_dsn = zel::dsn{0, 0, static_cast<uint32_t>(i + 1)};
        EXPECT_TRUE(w.append(rec));
    }
    EXPECT_TRUE(w.flush());
    return zeltest::trace_path(dir, "a", 1);
}

// A copy of v from element i on; i may equal v.size(), which gives an empty list, but must not
// exceed it.
std::vector<uint64_t> from(const std::vector<uint64_t> &v, size_t i) { return {v.begin() + static_cast<long>(i), v.end()}; }

TEST(ScanFrom, StartsAtTheFirstGoodFrameAtOrAfterTheOffset) {
    zeltest::TempDir dir;
    const std::string path = write_records(dir.path(), 400);
    const std::vector<uint64_t> all = zeltest::frame_offsets(path);
    ASSERT_EQ(all.size(), 400u);
    const uint64_t size = static_cast<uint64_t>(zeltest::file_size(path));
    struct Case {
        long offset;
        std::vector<uint64_t> want;
    };
    // A start inside a frame skips that frame. From all[399] + 3 only the tail of the last frame
    // is left, and it must give neither a frame nor damage, just like a start at or past the end
    // of the file.
    const std::vector<Case> cases = {
        {0, all},
        {TRC_FIRST_FRAME_OFFSET, all},
        {100, all}, // inside the header: the whole file
        {static_cast<long>(all[200]), from(all, 200)},
        {static_cast<long>(all[200]) + 1, from(all, 201)}, // inside frame 200
        {static_cast<long>(all[399]) - 1, from(all, 399)},
        {static_cast<long>(all[399]) + 3, {}},
        {static_cast<long>(size), {}},
        {static_cast<long>(size) + 4096, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        const Seen s = scan_from(path, c.offset);
        // The file item comes exactly once, even when the start lies beyond the end.
        EXPECT_EQ(s.files, 1);
        EXPECT_EQ(s.frames, c.want);
        EXPECT_TRUE(s.damage.empty());
    }
}

TEST(ScanFrom, DamageBeforeTheStartIsNotSeenAndDamageAfterItIs) {
    zeltest::TempDir dir;
    const std::string path = write_records(dir.path(), 300);
    const std::vector<uint64_t> all = zeltest::frame_offsets(path);
    zeltest::flip_byte(path, all[50] + 1);  // frame 50's opener
    zeltest::flip_byte(path, all[250] + 1); // frame 250's
    const Seen s = scan_from(path, static_cast<long>(all[100]));
    std::vector<uint64_t> want = from(all, 100);
    // want begins at frame 100, so its element 150 is frame 250.
    want.erase(want.begin() + 150);
    EXPECT_EQ(s.frames, want);
    // One span only: the scan finds its way back at frame 251, and frame 50 lies before the start.
    EXPECT_EQ(s.damage, (std::vector<uint64_t>{all[250]}));
    // Started on the damaged frame: the next good one is the first.
    EXPECT_EQ(scan_from(path, static_cast<long>(all[50])).frames.front(), all[51]);
}

TEST(ScanFrom, ATornEndAfterTheStartIsReportedIncomplete) {
    zeltest::TempDir dir;
    const std::string path = write_records(dir.path(), 100);
    const std::vector<uint64_t> all = zeltest::frame_offsets(path);
    // Five bytes of frame 99 remain, so frames 90 to 98 are whole, nine in all, and the torn rest
    // is one span at all[99].
    zeltest::truncate_to(path, all[99] + 5);
    const Seen s = scan_from(path, static_cast<long>(all[90]));
    EXPECT_EQ(s.frames, (std::vector<uint64_t>(all.begin() + 90, all.begin() + 99)));
    EXPECT_EQ(s.damage, (std::vector<uint64_t>{all[99]}));
}

TEST(ScanFrom, AFileThatCannotBeOpenedGivesNoScanner) {
    zeltest::TempDir dir;
    // The failure shows as a null scanner from the call itself, not as an item in a scan.
    EXPECT_EQ(tracing_scan_file_from(dir.file("none").c_str(), 4096, TRC_SCAN_DECODE), nullptr);
    EXPECT_EQ(tracing_scan_file_from(nullptr, 0, 0), nullptr);
}

} // namespace
