// Bytes inserted into a frame or cut out of it shift every later frame: the
// frames after it are found again, the last one of the file included (no
// frame follows it to bear the shift out; its closer ending the file does).
// The table: 1 to 40 bytes inserted and cut at every frame of a small file,
// closed and current, through the reader and the scanner; dump and check on
// the next-to-last frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_util.h"
#include "kit.h"
#include "tracing.h"

using namespace clitest;

namespace {

constexpr int kRecords = 6;

// The records (sequence fields) of file 1 of trace "a" in dir as the C++
// reader gives them from its first frame, with the damage it met.
std::vector<int64_t> by_reader(const std::string &dir, int *damage) {
    zel::reader r(dir, "a");
    r.seek_sequence(1);
    std::vector<int64_t> out;
    for (int calls = 0; calls < 4 * kRecords; ++calls) {
        zel::read_result got = r.read();
        if (got.what == zel::read_result::kind::record)
            out.push_back(got.rec->sequence);
        else if (got.what == zel::read_result::kind::damage)
            ++*damage;
        else
            break;
    }
    return out;
}

std::vector<int64_t> by_scanner(const std::string &path) {
    std::vector<int64_t> out;
    tracing_scanner *s = tracing_scan_file(path.c_str(), TRC_SCAN_DECODE);
    if (s == nullptr) return out;
    tracing_scan_item item;
    for (int kind; (kind = tracing_scan_next(s, &item)) != TRC_SCAN_END && kind != TRC_SCAN_ERROR;)
        if (kind == TRC_SCAN_FRAME) out.push_back(item.record.header.sequence);
    tracing_scan_free(s);
    return out;
}

// Records 1..6 without record k.
std::vector<int64_t> all_but(int k) {
    std::vector<int64_t> out;
    for (int n = 1; n <= kRecords; ++n)
        if (n != k) out.push_back(n);
    return out;
}

class ShiftedFile {
public:
    explicit ShiftedFile(bool closed) {
        write_trace(dir_, "a", numbered_range(1, kRecords), 0, closed);
        whole_ = read_file(path());
        frames_ = frame_offsets(path());
    }
    std::string path() const { return trace_path(dir_, "a", 1); }
    const std::string &dir() const { return dir_; }
    // The file as written, then `n` bytes inserted into frame k (from 1)
    // after its opener, or, with cut, n bytes of its body taken out.
    void shift(int k, size_t n, bool cut) {
        std::string b = whole_;
        const size_t at = frames_[static_cast<size_t>(k - 1)] + TRC_BRACKET_SIZE;
        if (cut)
            b.erase(at, n);
        else
            b.insert(at, std::string(n, '\x33'));
        write_file(path(), b);
    }

private:
    zeltest::TempDir tmp_;
    std::string dir_ = tmp_.path();
    std::string whole_;
    std::vector<uint64_t> frames_;
};

TEST(ShiftedFrames, EveryLaterFrameComesBackTheLastOneToo) {
    for (const bool closed : {true, false}) {
        ShiftedFile f(closed);
        for (int k = 1; k <= kRecords; ++k)
            for (const bool cut : {false, true})
                for (size_t n = 1; n <= 40; ++n) {
                    SCOPED_TRACE(std::string(closed ? "closed" : "current") + " file, " + std::to_string(n) +
                                 " bytes " + (cut ? "cut out of" : "inserted into") + " frame " + std::to_string(k));
                    f.shift(k, n, cut);
                    int damage = 0;
                    EXPECT_EQ(by_reader(f.dir(), &damage), all_but(k));
                    // A wrong last frame of a current file may be one the
                    // writer is still appending: not yet, not damage.
                    EXPECT_EQ(damage, !closed && k == kRecords ? 0 : 1);
                    EXPECT_EQ(by_scanner(f.path()), all_but(k));
                }
    }
}

TEST(ShiftedFrames, DumpAndCheckKeepTheLastFrame) {
    for (const bool closed : {true, false})
        for (const bool cut : {false, true})
            for (const size_t n : {1, 21, 40}) {
                SCOPED_TRACE(std::string(closed ? "closed" : "current") + ", " + std::to_string(n) +
                             (cut ? " cut" : " inserted"));
                ShiftedFile f(closed);
                f.shift(kRecords - 1, n, cut);
                const clitest::Run dump = zeltrace({"dump", "--format", "jsonl", f.dir(), "a"});
                std::vector<int64_t> got;
                size_t at = 0;
                while (at < dump.out.size()) {
                    const size_t nl = dump.out.find('\n', at);
                    got.push_back(nlohmann::json::parse(dump.out.substr(at, nl - at))["header"]["sequence"]);
                    at = nl + 1;
                }
                EXPECT_EQ(got, all_but(kRecords - 1)) << dump.err;
                const clitest::Run check = zeltrace({"check", "--format", "json", f.dir(), "a"});
                EXPECT_NE(check.status, 0);
                EXPECT_NE(check.out.find(std::to_string(kRecords - 1)), std::string::npos);
            }
}

} // namespace
