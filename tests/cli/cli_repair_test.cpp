// zeltrace repair: on crafted files (every way a last frame can be cut, a
// closed newest file, damage it must refuse, states that need nothing) and
// on what a writer process killed with SIGKILL leaves.  Each case ends with
// the verdict that matters: a writer continues the trace and a reader gets
// every whole record once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "records.h"
#include "scan.h"
#include "kit.h"
#include "torture_trace.h"
#include "tracing.h"

namespace {

using clitest::zeltrace;
using torture::FileState;
using torture::Tail;
using zeltest::TempDir;

constexpr char kAlias[] = "r";

std::string path_of(const std::string &dir, int seq) { return torture::file_path(dir, kAlias, seq); }

actracer_t *open_writer(const std::string &dir, int64_t rotate, int options, uint64_t first) {
    actracer_t *w = actracer(kAlias, dir.c_str(), rotate, 0, options);
    if (w != nullptr && w->header.extract.version[0] == '\0') {
        torture::OwnedRecord r;
        torture::make_record(first, false, r);
        w->set_extract(w, &r.rec.transaction.commit_dsn, r.rec.header.timestamp);
    }
    return w;
}

bool append(actracer_t *w, uint64_t id) {
    torture::OwnedRecord r;
    torture::make_record(id, false, r);
    return w->append_record(w, &r.rec);
}

// A trace of records first..last; current unless closed with force_close at
// the change number of record last + 1.
void write_records(const std::string &dir, uint64_t first, uint64_t last, int64_t rotate, bool close = false) {
    actracer_t *w = open_writer(dir, rotate, TRC_OPT_FLUSH, first);
    ASSERT_NE(w, nullptr) << "trcerrno " << trcerrno;
    for (uint64_t id = first; id <= last; ++id) ASSERT_TRUE(append(w, id));
    if (close) {
        ACDSN end = torture::dsn_of(last + 1);
        char ts[] = "2026-12-22 19:00:00";
        ASSERT_TRUE(w->force_close(w, &end, ts));
    }
    w->tfree(w);
}

int newest(const std::string &dir) { return get_last_tracing_seq(dir.c_str(), kAlias); }

// Every file of the directory with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> m;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        m[e.path().filename().string()] = clitest::read_file(e.path().string());
    return m;
}

// The ids a fresh reader returns from the first record on.
std::vector<uint64_t> read_ids(const std::string &dir) {
    auto ids = torture::read_trace_ids(dir, kAlias);
    EXPECT_TRUE(ids.has_value()) << "trcerrno " << trcerrno;
    return ids.value_or(std::vector<uint64_t>{});
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// The writer's verdict on the trace: 0 when it continues it, else trcerrno.
int writer_verdict(const std::string &dir) {
    actracer_t *w = actracer(kAlias, dir.c_str(), 0, 0, TRC_OPT_FLUSH);
    if (w == nullptr) return trcerrno;
    w->tfree(w);
    return 0;
}

// The dry run says what it would do and changes nothing; --apply then does
// it and exits 0.
void repair_twice(const std::string &dir, const std::vector<std::string> &flags, const std::string &would) {
    const auto before = snapshot(dir);
    std::vector<std::string> args = {"repair", dir, kAlias};
    args.insert(args.end(), flags.begin(), flags.end());
    const clitest::Run dry = zeltrace(args);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find(would), std::string::npos) << dry.out;
    EXPECT_EQ(snapshot(dir), before) << "a dry run changed the trace";
    args.push_back("--apply");
    const clitest::Run done = zeltrace(args);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
}

// ---- an incomplete end, cut back --------------------------------------------

struct CutCase {
    const char *name;
    // Bytes of the last frame (starting at `start`, `size` long) left in the
    // file.
    uint64_t (*keep)(uint64_t size);
};

// Printed by its name, in test names and failure messages.
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

const CutCase kCuts[] = {
    {"inside_opener", [](uint64_t) -> uint64_t { return 5; }},
    {"opener_only", [](uint64_t) -> uint64_t { return TRC_BRACKET_SIZE; }},
    {"inside_body", [](uint64_t size) { return size / 2; }},
    {"body_without_closer", [](uint64_t size) { return size - TRC_BRACKET_SIZE; }},
    {"inside_closer", [](uint64_t size) { return size - 3; }},
};

class CutTail : public testing::TestWithParam<CutCase> {};

TEST_P(CutTail, IsCutToTheLastWholeFrameKeptAsideAndTheWriterContinues) {
    TempDir tmp;
    const std::string dir = tmp.path();
    write_records(dir, 1, 5, 0);
    const std::string file = path_of(dir, 1);
    const FileState whole = torture::scan_file(file, 1);
    ASSERT_EQ(whole.frames.size(), 5u);
    const uint64_t start = whole.frames.back().offset;
    const uint64_t keep = GetParam().keep(whole.size - start);
    const std::string bytes = clitest::read_file(file);
    clitest::truncate_to(file, start + keep);

    ASSERT_EQ(writer_verdict(dir), ETRC_BLOCKADDR);
    EXPECT_EQ(zeltrace({"check", dir, kAlias}).status, 3);
    repair_twice(dir, {}, "would cut");

    EXPECT_EQ(clitest::size_of(file), start);
    const std::string side = file + ".cut-" + std::to_string(start);
    EXPECT_EQ(clitest::read_file(side), bytes.substr(start, keep));
    EXPECT_EQ(zeltrace({"check", dir, kAlias}).status, 0);
    // The cut frame was never acknowledged; the next writer goes on.
    write_records(dir, 6, 7, 0);
    EXPECT_EQ(read_ids(dir), (std::vector<uint64_t>{1, 2, 3, 4, 6, 7}));
}

INSTANTIATE_TEST_SUITE_P(Repair, CutTail, testing::ValuesIn(kCuts),
                         [](const testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

TEST(Repair, AHeaderCutShortIsCutToNothingAndTheTraceStartsAfresh) {
    TempDir tmp;
    const std::string dir = tmp.path();
    write_records(dir, 1, 2, 0);
    const std::string file = path_of(dir, 1);
    clitest::truncate_to(file, 1000);
    ASSERT_EQ(writer_verdict(dir), ETRC_BLOCKADDR);
    EXPECT_EQ(zeltrace({"check", dir, kAlias}).status, 3);
    repair_twice(dir, {}, "would cut");
    EXPECT_EQ(clitest::size_of(file), 0u);
    EXPECT_EQ(clitest::size_of(file + ".cut-0"), 1000u);
    write_records(dir, 3, 4, 0);
    EXPECT_EQ(read_ids(dir), (std::vector<uint64_t>{3, 4}));
}

TEST(Repair, ACutTwiceAtOneOffsetKeepsBothSideFiles) {
    TempDir tmp;
    const std::string dir = tmp.path();
    write_records(dir, 1, 3, 0);
    const std::string file = path_of(dir, 1);
    const uint64_t end = clitest::size_of(file);
    for (uint64_t id : {4u, 5u}) {
        write_records(dir, id, id, 0);
        clitest::truncate_to(file, end + 20);
        ASSERT_EQ(zeltrace({"repair", dir, kAlias, "--apply"}).status, 0);
    }
    EXPECT_EQ(clitest::size_of(file + ".cut-" + std::to_string(end)), 20u);
    EXPECT_EQ(clitest::size_of(file + ".cut-" + std::to_string(end) + "-2"), 20u);
    EXPECT_EQ(read_ids(dir), range(1, 3));
}

// ---- a closed newest file, continued ----------------------------------------

TEST(Repair, AClosedNewestFileGetsTheSuccessorARotationWritesOnlyWithContinue) {
    TempDir tmp;
    const std::string dir = tmp.path();
    write_records(dir, 1, 12, 6000, /*close=*/true);
    const int last = newest(dir);
    ASSERT_GE(last, 2);
    const std::string closed_path = path_of(dir, last);
    const FileState closed = torture::scan_file(closed_path, last);
    ASSERT_TRUE(closed.closed);
    ASSERT_EQ(writer_verdict(dir), ETRC_NOTCURRENT);

    // Without --continue: what it found and how to go on, nothing more.
    const auto before = snapshot(dir);
    const clitest::Run plain = zeltrace({"repair", dir, kAlias, "--apply"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("--continue"), std::string::npos) << plain.out;
    EXPECT_EQ(snapshot(dir), before);

    repair_twice(dir, {"--continue"}, "would create");
    const std::string next_path = path_of(dir, last + 1);
    ASSERT_EQ(clitest::size_of(next_path), static_cast<uint64_t>(TRC_HEADER_SIZE));
    tracing_file_header got;
    memcpy(&got, clitest::read_file(next_path).data(), sizeof got);
    EXPECT_TRUE(checksum_header(&got));
    // The closed file's header with the begin values moved up from its end
    // values, the end values unset and its own path.
    tracing_file_header want = closed.header;
    want.extract.begin_commit_dsn = closed.header.extract.end_commit_dsn;
    const size_t ts_len = strnlen(closed.header.extract.end_timestamp, sizeof want.extract.begin_timestamp - 1);
    memcpy(want.extract.begin_timestamp, closed.header.extract.end_timestamp, ts_len);
    want.extract.begin_timestamp[ts_len] = '\0';
    want.extract.end_commit_dsn = FFPADDING;
    memset(want.extract.end_timestamp, 0xFF, sizeof want.extract.end_timestamp);
    ASSERT_LT(next_path.size(), sizeof want.meta.filename);
    memcpy(want.meta.filename, next_path.c_str(), next_path.size() + 1);
    want.meta.cksum = got.meta.cksum;
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);

    EXPECT_EQ(zeltrace({"check", dir, kAlias}).status, 0);
    EXPECT_EQ(writer_verdict(dir), 0);
    write_records(dir, 13, 14, 6000);
    EXPECT_EQ(read_ids(dir), range(1, 14));
    const FileState next = torture::scan_file(next_path, last + 1);
    EXPECT_EQ(next.frames.size(), 2u);
}

// ---- damage it refuses, states that need nothing ------------------------------

struct Untouched {
    const char *name;
    std::function<void(const std::string &dir)> make;
    int status;         // of repair --apply --continue
    const char *saying; // in stdout (0) or stderr (1)
};

// Printed by its name, in test names and failure messages.
void PrintTo(const Untouched &c, std::ostream *os) { *os << c.name; }

// The frame offsets of the newest file.
std::vector<uint64_t> offsets(const std::string &dir) { return clitest::frame_offsets(path_of(dir, newest(dir))); }

const Untouched kUntouched[] = {
    {"bad_frame_in_the_middle",
     [](const std::string &d) {
         write_records(d, 1, 4, 0);
         clitest::flip_byte(path_of(d, 1), offsets(d)[1] + offsetof(tracing_record_bracket, flag));
     },
     1, "damaged at offset"},
    {"bad_body_in_the_middle",
     [](const std::string &d) {
         write_records(d, 1, 4, 0);
         clitest::flip_byte(path_of(d, 1), offsets(d)[1] + TRC_BRACKET_SIZE);
     },
     1, "damaged at offset"},
    {"bad_header_checksum",
     [](const std::string &d) {
         write_records(d, 1, 4, 0);
         clitest::flip_byte(path_of(d, 1), offsetof(tracing_file_header, db) + 10);
     },
     1, "checksum"},
    {"closed_file_cut_short",
     [](const std::string &d) {
         write_records(d, 1, 4, 0, true);
         clitest::truncate_to(path_of(d, 1), clitest::size_of(path_of(d, 1)) - 5);
     },
     1, "closed"},
    {"clean_current_file", [](const std::string &d) { write_records(d, 1, 4, 0); }, 0, "nothing to do"},
    {"header_only_after_a_rotation",
     [](const std::string &d) {
         write_records(d, 1, 6, 5000);
         const std::string f = path_of(d, newest(d));
         clitest::truncate_to(f, TRC_HEADER_SIZE);
     },
     0, "nothing to do"},
    {"empty_file_after_a_rotation",
     [](const std::string &d) {
         write_records(d, 1, 6, 5000);
         clitest::truncate_to(path_of(d, newest(d)), 0);
     },
     0, "nothing to do"},
};

class LeftAlone : public testing::TestWithParam<Untouched> {};

TEST_P(LeftAlone, RepairChangesNothingAndSaysWhy) {
    const Untouched &c = GetParam();
    TempDir tmp;
    const std::string dir = tmp.path();
    c.make(dir);
    const auto before = snapshot(dir);
    const clitest::Run r = zeltrace({"repair", dir, kAlias, "--apply", "--continue"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string &said = c.status == 0 ? r.out : r.err;
    EXPECT_NE(said.find(c.saying), std::string::npos) << said;
    EXPECT_NE(said.find(path_of(dir, newest(dir))), std::string::npos) << "names the file: " << said;
    EXPECT_EQ(snapshot(dir), before);
    // What needs no repair is what the writer continues by itself.
    if (c.status == 0) {
        EXPECT_EQ(writer_verdict(dir), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Repair, LeftAlone, testing::ValuesIn(kUntouched),
                         [](const testing::TestParamInfo<Untouched> &i) { return std::string(i.param.name); });

TEST(Repair, UsageErrorsExit2) {
    TempDir tmp;
    const std::vector<std::vector<std::string>> cases = {
        {"repair"},
        {"repair", tmp.path()},
        {"repair", tmp.path(), kAlias, "--bogus"},
        {"repair", tmp.path(), kAlias}, // no file of the trace
        {"repair", tmp.file("missing"), kAlias},
    };
    for (const auto &args : cases) {
        const clitest::Run r = zeltrace(args);
        EXPECT_EQ(r.status, 2) << args.size() << " arguments: " << r.err;
    }
}

// ---- what a killed writer leaves ----------------------------------------------

// A writer process, killed with SIGKILL once `stop` has returned: it
// appends records 1..4 and flushes them, then does `stop`.
struct Kill {
    const char *name;
    int options;
    void (*stop)(actracer_t *w);
    const char *would; // what repair says it would do
    std::vector<std::string> flags;
};

// Printed by its name, in test names and failure messages.
void PrintTo(const Kill &c, std::ostream *os) { *os << c.name; }

const Kill kKills[] = {
    // Without TRC_OPT_FLUSH a frame larger than the stream's 4 KiB buffer
    // reaches the file in part: its tail stays in the buffer and dies with
    // the process.  (Frames whose values alone fill the buffer go to the
    // file in one write of their own; this one, 15 values of 266 bytes,
    // goes through the buffer.)
    {"inside_a_large_frame", 0,
     [](actracer_t *w) {
         for (uint64_t id = 5; id < 500; ++id) {
             torture::OwnedRecord r;
             torture::make_record(id, false, r);
             if (r.rec.header.col_count < 16) continue;
             r.rec.header.col_count = 15;
             for (int c = 0; c < 15; ++c) r.columns[c].length = 266;
             w->append_record(w, &r.rec);
             return;
         }
     },
     "would cut", {}},
    // Between the two steps of a rotation the newest file is closed and no
    // successor exists; a forced close leaves the same on disk.
    {"after_a_close_before_the_next_file", TRC_OPT_FLUSH,
     [](actracer_t *w) {
         ACDSN end = torture::dsn_of(5);
         char ts[] = "2026-12-22 19:30:00";
         w->force_close(w, &end, ts);
     },
     "would create", {"--continue"}},
};

class KilledWriter : public testing::TestWithParam<Kill> {};

TEST_P(KilledWriter, LeavesATraceThatRepairMakesResumable) {
    const Kill &k = GetParam();
    TempDir tmp;
    const std::string dir = tmp.path();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        actracer_t *w = open_writer(dir, 0, k.options, 1);
        if (w == nullptr) _exit(1);
        for (uint64_t id = 1; id <= 4; ++id)
            if (!append(w, id)) _exit(1);
        if (!w->tflush(w)) _exit(1);
        k.stop(w);
        (void)!write(p[1], "s", 1);
        pause();
        _exit(0);
    }
    close(p[1]);
    char b = 0;
    ASSERT_EQ(read(p[0], &b, 1), 1);
    close(p[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const FileState left = torture::scan_file(path_of(dir, 1), 1);
    ASSERT_EQ(left.frames.size(), 4u);
    ASSERT_NE(writer_verdict(dir), 0) << "the writer continues this trace by itself";
    EXPECT_EQ(zeltrace({"check", dir, kAlias}).status, left.tail == Tail::kTorn ? 3 : 0);
    repair_twice(dir, k.flags, k.would);
    EXPECT_EQ(zeltrace({"check", dir, kAlias}).status, 0);
    write_records(dir, 300, 301, 0);
    EXPECT_EQ(read_ids(dir), (std::vector<uint64_t>{1, 2, 3, 4, 300, 301}));
}

INSTANTIATE_TEST_SUITE_P(Repair, KilledWriter, testing::ValuesIn(kKills),
                         [](const testing::TestParamInfo<Kill> &i) { return std::string(i.param.name); });

} // namespace
