// Followers of a writer that rotates tiny files hundreds of times, in a
// process of its own: the C reader (actloader_pass_gap), the C++ reader
// (read() kinds) and dump --follow see every record once, in order, and
// never a gap.  Between the writer's closing of a file and its creating the
// next, a reader finds a closed newest file without a successor: not yet,
// no gap.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli_util.h"
#include "live_writer.h"
#include "kit.h"
#include "tracing.h"

namespace {

constexpr int kTotal = 700;
constexpr uint64_t kTinyFile = 2300; // the header and a frame or two

// What a follower saw.
struct Seen {
    std::vector<int64_t> sequences;
    int gaps = 0;
    int damage = 0;
    bool gave_up = false;
};

// A follower gives up after this many waits of a second without a record,
// so that a broken run fails instead of hanging.
constexpr int kPatience = 30;

Seen follow_c(const std::string &dir) {
    Seen s;
    // The newest file may be one the writer has just created.
    actloader_t *l = actloader_open("a", dir.c_str(), 0, TRC_LOADER_ANY_TAIL);
    if (l == nullptr) {
        s.gave_up = true;
        return s;
    }
    actloader_seek_sequence(l, 1);
    for (int idle = 0; static_cast<int>(s.sequences.size()) < kTotal && idle < kPatience;) {
        tracing_record tr;
        if (l->get_next_record(l, &tr) > 0) {
            s.sequences.push_back(tr.header.sequence);
            free(tr.data);
            idle = 0;
            continue;
        }
        const int status = actloader_read_status(l);
        if (status == TRC_READ_DAMAGE) ++s.damage;
        if (status == TRC_READ_END && actloader_pass_gap(l) != 0) ++s.gaps;
        if (status != TRC_READ_DAMAGE && actloader_wait(l, 1000) == 0) ++idle;
    }
    s.gave_up = static_cast<int>(s.sequences.size()) < kTotal;
    l->tfree(l);
    return s;
}

Seen follow_cxx(const std::string &dir) {
    Seen s;
    zel::reader r(dir, "a");
    r.seek_sequence(1);
    for (int idle = 0; static_cast<int>(s.sequences.size()) < kTotal && idle < kPatience;) {
        zel::read_result got = r.read();
        switch (got.what) {
        case zel::read_result::kind::record:
            s.sequences.push_back(got.rec->sequence);
            idle = 0;
            continue;
        case zel::read_result::kind::gap: ++s.gaps; (void)r.pass_gap(); continue;
        case zel::read_result::kind::damage: ++s.damage; continue;
        default:
            if (!r.wait(std::chrono::seconds(1))) ++idle;
        }
    }
    s.gave_up = static_cast<int>(s.sequences.size()) < kTotal;
    return s;
}

void expect_every_record_once(const Seen &s, const char *who) {
    SCOPED_TRACE(who);
    EXPECT_FALSE(s.gave_up) << s.sequences.size() << " records";
    EXPECT_EQ(s.gaps, 0);
    EXPECT_EQ(s.damage, 0);
    ASSERT_EQ(s.sequences.size(), static_cast<size_t>(kTotal));
    for (int n = 1; n <= kTotal; ++n) ASSERT_EQ(s.sequences[static_cast<size_t>(n - 1)], n);
}

TEST(LiveRotation, NoFollowerReportsAGap) {
    zeltest::TempDir tmp;
    const std::string dir = tmp.path();
    clitest::LiveWriter writer(dir, 1, kTotal, kTinyFile, 150);

    clitest::Process dump({"dump", "--follow", "--format", "jsonl", dir, "a"}, true);
    Seen c, cxx;
    std::thread tc([&] { c = follow_c(dir); });
    std::thread tcxx([&] { cxx = follow_cxx(dir); });
    writer.go();

    int records = 0;
    std::vector<std::string> complaints;
    std::string line;
    while (records < kTotal && dump.line(line)) {
        if (line.rfind("{", 0) == 0)
            ++records;
        else
            complaints.push_back(line);
    }
    dump.signal(SIGINT);
    tc.join();
    tcxx.join();
    EXPECT_EQ(writer.wait(), 0);

    int files = 0;
    while (access(clitest::trace_path(dir, "a", files + 1).c_str(), F_OK) == 0) ++files;
    EXPECT_GE(files, 500);
    expect_every_record_once(c, "C reader");
    expect_every_record_once(cxx, "C++ reader");
    EXPECT_EQ(records, kTotal);
    EXPECT_TRUE(complaints.empty()) << complaints.front();
}

} // namespace
