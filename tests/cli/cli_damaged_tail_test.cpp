// A newest file without a good last frame: damaged where a writer can no
// longer mend it, or cut while a writer still appends.  The C actloader
// keeps refusing it (1003); actloader_open with TRC_LOADER_ANY_TAIL, the
// C++ reader and dump --follow open it and read every good record before
// the damage, then go on as at any damage; a writer's refusal names
// zeltrace repair.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cli_util.h"
#include "kit.h"
#include "tracing.h"

using namespace clitest;

namespace {

constexpr int kRecords = 6;

// A current trace of one file with records 1..6, and the offsets of its
// frames.
struct OneFile {
    zeltest::TempDir tmp;
    std::string dir = tmp.path();
    std::string path = trace_path(dir, "a", 1);
    std::vector<uint64_t> frames;

    OneFile() {
        write_trace(dir, "a", numbered_range(1, kRecords), 0);
        frames = frame_offsets(path);
    }
    // `n` bytes inserted into frame k (from 1), after its opener.
    void insert_into_frame(int k, size_t n) {
        std::string b = read_file(path);
        b.insert(frames[static_cast<size_t>(k - 1)] + TRC_BRACKET_SIZE, std::string(n, '\x5a'));
        write_file(path, b);
    }
    // The C++ reader's records from the start, as far as there are any now.
    std::vector<int64_t> cxx_records(int *damage = nullptr) {
        zel::reader r(dir, "a");
        r.seek_begin();
        std::vector<int64_t> out;
        for (int calls = 0; calls < 100; ++calls) {
            zel::read_result got = r.read();
            if (got.what == zel::read_result::kind::record)
                out.push_back(got.rec->sequence);
            else if (got.what == zel::read_result::kind::damage && damage != nullptr)
                ++*damage;
            else if (got.what != zel::read_result::kind::damage)
                break;
        }
        return out;
    }
};

TEST(DamagedNewestFile, FollowersReadEveryGoodRecordBeforeIt) {
    OneFile t;
    t.insert_into_frame(4, 21);
    // The C reader keeps its answer; the variant opens the file.
    trcerrno = 0;
    EXPECT_EQ(actloader("a", t.dir.c_str(), 0), nullptr);
    EXPECT_EQ(trcerrno, ETRC_BLOCKADDR);
    actloader_t *l = actloader_open("a", t.dir.c_str(), 0, TRC_LOADER_ANY_TAIL);
    ASSERT_NE(l, nullptr) << trcstrerror(trcerrno);
    // It stands after the good run: frames 1 to 3.
    EXPECT_EQ(static_cast<uint64_t>(ftell(l->fp)), t.frames[3]);
    l->tfree(l);
    EXPECT_EQ(actloader_open("a", t.dir.c_str(), 0, 2), nullptr);

    int damage = 0;
    const std::vector<int64_t> got = t.cxx_records(&damage);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + 3), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(damage, 1);

    // dump --follow prints them and goes on waiting.
    Process dump({"dump", "--follow", "--format", "jsonl", t.dir, "a"});
    std::string line;
    int printed = 0;
    while (printed < 3 && dump.line(line))
        if (line.rfind("{", 0) == 0) ++printed;
    EXPECT_EQ(printed, 3);
    dump.signal(SIGINT);
    dump.wait();

    // A writer refuses the file and says how to mend it.
    const std::string lines = zeltrace({"dump", "--format", "jsonl", t.dir, "a"}).out;
    const clitest::Run w = zeltrace({"write", t.dir, "a"}, lines.substr(0, lines.find('\n') + 1));
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("zeltrace repair"), std::string::npos) << w.err;
}

TEST(DamagedNewestFile, ATailStillBeingWrittenIsNotYet) {
    OneFile t;
    const std::string whole = read_file(t.path);
    const uint64_t last = t.frames.back();
    // The writer's last frame has reached the file in part; a header alone
    // (a file just created by a rotation) too.
    for (const uint64_t cut : {last + 5, last + TRC_BRACKET_SIZE + 3, static_cast<uint64_t>(whole.size()) - 1,
                               static_cast<uint64_t>(TRC_HEADER_SIZE)}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_file(t.path, whole.substr(0, cut));
        zel::reader r(t.dir, "a");
        r.seek_begin();
        std::vector<int64_t> got;
        zel::read_result res;
        while ((res = r.read()).what == zel::read_result::kind::record) got.push_back(res.rec->sequence);
        EXPECT_EQ(res.what, zel::read_result::kind::nothing_new);
        EXPECT_EQ(got.size(), cut == TRC_HEADER_SIZE ? 0u : static_cast<size_t>(kRecords - 1));
        // The rest arrives: the record is read, nothing was lost.
        write_file(t.path, whole);
        while ((res = r.read()).what == zel::read_result::kind::record) got.push_back(res.rec->sequence);
        ASSERT_EQ(got.size(), static_cast<size_t>(kRecords));
        EXPECT_EQ(got.back(), kRecords);
    }
}

} // namespace
