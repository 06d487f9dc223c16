// What a power loss may leave of a trace, and what survives it.
//
// A scenario of appends, rotations and syncs runs against the library built
// with the fault seam (tests/faults), which logs every change that reaches
// the trace directory: file creations, writes, truncations, and the
// fdatasync and fsync barriers.  From that log the test builds the states a
// power loss may leave at every point of it.  What a barrier covers is
// durable: the writes and truncations of a file before its fdatasync, the
// creations before a directory fsync.  Of the rest, any prefix may have
// reached the disk; a write may be cut at a 512-byte sector boundary (its
// first sectors only, or its last ones only), and any one write may be lost
// while the later ones are kept.  Every state is then judged:
//   - a reader returns only whole records that were appended, in order;
//   - every record acknowledged as durable before the power loss is on disk;
//   - zeltrace check classifies the state (exit 0, 1 or 3, never a crash);
//   - zeltrace repair --apply --continue and a new writer continue it.
// The counts are printed.  ZEL_POWERLOSS_LOG=1 prints the log, and
// ZEL_POWERLOSS_KEEP=DIR keeps a copy of every state (and of what the
// continuation made of it) under DIR.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "faultseam.h"
#include "records.h"
#include "scan.h"
#include "kit.h"
#include "torture_trace.h"
#include "tracing.h"

namespace {

using zel_fault::Op;
using zeltest::TempDir;

constexpr char kAlias[] = "p";
constexpr size_t kSector = 512;
constexpr int64_t kRotate = TRC_HEADER_SIZE + 700; // a few records per file

using State = std::map<std::string, std::string>; // file name -> bytes

bool append(actracer_t *w, uint64_t id) {
    torture::OwnedRecord r;
    torture::make_record(id, false, r);
    return w->append_record(w, &r.rec);
}

actracer_t *open_writer(const std::string &dir, int options, uint64_t first) {
    actracer_t *w = actracer(kAlias, dir.c_str(), kRotate, 0, options);
    if (w != nullptr && w->header.extract.version[0] == '\0') {
        torture::OwnedRecord r;
        torture::make_record(first, false, r);
        w->set_extract(w, &r.rec.transaction.commit_dsn, r.rec.header.timestamp);
    }
    return w;
}

// A record acknowledged as durable, and how many log entries there were
// when it was.
struct Ack {
    uint64_t id;
    size_t at;
};

struct Scenario {
    std::vector<Op> log;
    std::vector<Ack> acks;
    std::vector<uint64_t> appended;
};

// Appends `n` records; with TRC_OPT_SYNC every true append is durable,
// otherwise every `group`-th append is followed by actracer_sync.
Scenario run_scenario(const std::string &dir, int options, int n, int group) {
    Scenario s;
    zel_fault::start_recording(dir);
    actracer_t *w = open_writer(dir, options, 1);
    EXPECT_NE(w, nullptr);
    if (w == nullptr) return s;
    std::vector<uint64_t> pending;
    for (int i = 1; i <= n; ++i) {
        const uint64_t id = static_cast<uint64_t>(i);
        if (!append(w, id)) {
            ADD_FAILURE() << "append " << id;
            continue;
        }
        s.appended.push_back(id);
        pending.push_back(id);
        const bool durable = (options & TRC_OPT_SYNC) != 0 || (i % group == 0 && actracer_sync(w));
        if (durable) {
            const size_t at = zel_fault::recorded_count();
            for (uint64_t p : pending) s.acks.push_back({p, at});
            pending.clear();
        }
    }
    w->tfree(w);
    s.log = zel_fault::stop_recording();
    return s;
}

// Applies the chosen entries of the log, in log order, to `state`.  A write
// entry may be limited to a byte range [from, to) of its bytes.
struct Pick {
    size_t op;
    size_t from = 0, to = std::string::npos;
};

State replay(const std::vector<Op> &log, const std::vector<Pick> &picks) {
    State st;
    for (const Pick &p : picks) {
        const Op &op = log[p.op];
        switch (op.kind) {
        case Op::create: st.emplace(op.file, std::string()); break;
        case Op::truncate:
            if (st.count(op.file)) st[op.file].resize(op.offset);
            break;
        case Op::write: {
            if (!st.count(op.file)) break; // its file did not survive
            std::string &f = st[op.file];
            const size_t to = std::min(p.to, op.bytes.size());
            if (p.from >= to) break;
            const size_t at = op.offset + p.from;
            if (f.size() < at + (to - p.from)) f.resize(at + (to - p.from), '\0');
            f.replace(at, to - p.from, op.bytes, p.from, to - p.from);
            break;
        }
        default: break;
        }
    }
    return st;
}

// Every state a power loss after the first `c` log entries may leave.
void states_at(const std::vector<Op> &log, size_t c, std::set<State> &out) {
    std::vector<bool> durable(c, false);
    for (size_t j = 0; j < c; ++j) {
        const Op &b = log[j];
        if (b.kind != Op::sync_file && b.kind != Op::sync_dir) continue;
        for (size_t i = 0; i < j; ++i) {
            const Op &o = log[i];
            if (b.kind == Op::sync_dir ? o.kind == Op::create
                                       : (o.kind == Op::write || o.kind == Op::truncate) && o.file == b.file)
                durable[i] = true;
        }
    }
    std::vector<size_t> loose; // not covered by a barrier yet
    for (size_t i = 0; i < c; ++i)
        if (!durable[i] && log[i].kind != Op::sync_file && log[i].kind != Op::sync_dir) loose.push_back(i);

    // The durable entries and the chosen loose ones, in log order.
    auto pick = [&](const std::vector<Pick> &chosen) {
        std::vector<Pick> all;
        for (size_t i = 0; i < c; ++i)
            if (durable[i]) all.push_back({i});
        all.insert(all.end(), chosen.begin(), chosen.end());
        std::sort(all.begin(), all.end(), [](const Pick &a, const Pick &b) { return a.op < b.op; });
        out.insert(replay(log, all));
    };
    std::vector<Pick> prefix;
    for (size_t k = 0; k <= loose.size(); ++k) {
        pick(prefix); // the first k loose entries whole
        if (k == loose.size()) break;
        const Op &next = log[loose[k]];
        if (next.kind == Op::write) {
            // The next write cut at each sector boundary inside it: its
            // first sectors only, or its last sectors only.
            const uint64_t end = next.offset + next.bytes.size();
            for (uint64_t b = (next.offset / kSector + 1) * kSector; b < end; b += kSector) {
                const size_t cut = static_cast<size_t>(b - next.offset);
                std::vector<Pick> torn = prefix;
                torn.push_back({loose[k], 0, cut});
                pick(torn);
                torn.back() = {loose[k], cut, std::string::npos};
                pick(torn);
            }
        }
        prefix.push_back({loose[k]});
    }
    // All loose entries but one: a write lost while later ones were kept.
    for (size_t drop = 0; drop + 1 < loose.size(); ++drop) {
        std::vector<Pick> some;
        for (size_t k = 0; k < loose.size(); ++k)
            if (k != drop) some.push_back({loose[k]});
        pick(some);
    }
}

void materialize(const State &st, const std::string &dir) {
    for (const auto &[name, bytes] : st) std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

#ifndef ZELTRACE_PATH
#define ZELTRACE_PATH "zeltrace"
#define ZEL_NO_TOOL 1
#endif

int zeltrace(const std::vector<std::string> &args) {
    std::string cmd = ZELTRACE_PATH;
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint64_t> ids_on_disk(const std::string &dir) {
    std::vector<uint64_t> ids;
    const int newest = get_last_tracing_seq(dir.c_str(), kAlias);
    for (int seq = 1; seq <= newest; ++seq) {
        const std::string path = torture::file_path(dir, kAlias, seq);
        if (access(path.c_str(), F_OK) != 0) continue;
        for (const torture::Frame &f : torture::scan_file(path, seq).frames) ids.push_back(f.id);
    }
    return ids;
}

bool is_subsequence(const std::vector<uint64_t> &part, const std::vector<uint64_t> &all) {
    size_t j = 0;
    for (uint64_t id : part) {
        while (j < all.size() && all[j] != id) ++j;
        if (j == all.size()) return false;
        ++j;
    }
    return true;
}

// What a fresh reader returns from the first record on: the ids of records
// that are exactly what was appended, and of those that are not (a frame
// whose brackets reached the disk but not every sector of its body: the
// format has no checksum of a body, so nothing can tell).
struct Readback {
    bool opened = false;
    std::vector<uint64_t> ids, wrong;
};

Readback read_back(const std::string &dir) {
    Readback rb;
    actloader_t *r = actloader(kAlias, dir.c_str(), 0);
    if (r == nullptr) return rb;
    rb.opened = true;
    ACDSN zero{0, 0, 0};
    const long found = r->search_file_scn(r, &zero);
    const long at = r->seek_position(r, TRC_FIRST_FRAME_OFFSET);
    if (getenv("ZEL_POWERLOSS_LOG")) printf("read_back: search %ld seq %d, seek %ld\n", found, r->ts.seqno, at);
    for (int idle = 0; idle < 3;) {
        tracing_record rec{};
        if (r->get_next_record(r, &rec) <= 0) {
            ++idle;
            continue;
        }
        idle = 0;
        const uint64_t id = torture::record_id(rec);
        (torture::record_mismatch(id, rec).empty() ? rb.ids : rb.wrong).push_back(id);
        free(rec.data);
    }
    r->tfree(r);
    return rb;
}

struct Tally {
    size_t states = 0, crash_points = 0, required = 0, lost = 0, torn_bodies = 0;
    std::map<int, size_t> check, repair;
    size_t continued = 0;
    std::map<std::string, size_t> not_continued;
};

// The newest file of a state, as the scanner sees it.
torture::FileState newest_of(const std::string &dir) {
    const int newest = get_last_tracing_seq(dir.c_str(), kAlias);
    return torture::scan_file(torture::file_path(dir, kAlias, newest), newest);
}

void judge(const Scenario &s, const char *name, Tally &t) {
    if (getenv("ZEL_POWERLOSS_LOG") != nullptr) { // the log, for a reader of a failure
        static const char *kinds[] = {"create", "write", "truncate", "sync_file", "sync_dir"};
        for (size_t i = 0; i < s.log.size(); ++i)
            printf("%3zu %-9s %s offset %llu, %zu bytes\n", i, kinds[s.log[i].kind], s.log[i].file.c_str(),
                   static_cast<unsigned long long>(s.log[i].offset), s.log[i].bytes.size());
        for (const Ack &a : s.acks) printf("ack %llu at %zu\n", static_cast<unsigned long long>(a.id), a.at);
    }
    std::set<State> seen;
    for (size_t c = 0; c <= s.log.size(); ++c) {
        std::set<State> states;
        states_at(s.log, c, states);
        ++t.crash_points;
        std::vector<uint64_t> required;
        for (const Ack &a : s.acks)
            if (a.at <= c) required.push_back(a.id);
        for (const State &st : states) {
            if (!seen.insert(st).second) continue;
            ++t.states;
            TempDir tmp;
            const std::string dir = tmp.path();
            materialize(st, dir);
            if (getenv("ZEL_POWERLOSS_KEEP") != nullptr) { // a copy of every state, for a reader of a failure
                const std::string keep = std::string(getenv("ZEL_POWERLOSS_KEEP")) + "/" + std::to_string(t.states);
                (void)!system(("mkdir -p " + keep + " && cp " + dir + "/* " + keep + "/ 2>/dev/null").c_str());
            }
            SCOPED_TRACE(std::string(name) + ", power loss after log entry " + std::to_string(c) + ", state " +
                         std::to_string(t.states));

            // Only appended records, in order, and nothing durable lost.  A
            // record is there when a fresh reader returns it whole, or when
            // the independent scanner finds its frame whole (no reader can be
            // made while the newest file holds no whole frame, and a reader
            // that positions itself by change number trusts the headers).
            const Readback rb = read_back(dir);
            const std::vector<uint64_t> disk = ids_on_disk(dir);
            EXPECT_TRUE(is_subsequence(rb.ids, s.appended));
            EXPECT_TRUE(is_subsequence(disk, s.appended));
            std::vector<uint64_t> got = rb.ids;
            got.insert(got.end(), disk.begin(), disk.end());
            t.required += required.size();
            for (uint64_t id : required) {
                if (std::find(got.begin(), got.end(), id) == got.end()) {
                    ++t.lost;
                    ADD_FAILURE() << "acknowledged record " << id << " lost";
                }
                if (std::find(rb.wrong.begin(), rb.wrong.end(), id) != rb.wrong.end())
                    ADD_FAILURE() << "acknowledged record " << id << " read back wrong";
            }
            if (!rb.wrong.empty()) ++t.torn_bodies;
            const int check = st.empty() ? 0 : zeltrace({"check", dir, kAlias});
            EXPECT_TRUE(check == 0 || check == 1 || check == 3) << "check exit " << check;
            ++t.check[check];
            const int repair = st.empty() ? 0 : zeltrace({"repair", dir, kAlias, "--apply", "--continue"});
            ++t.repair[repair];

            actracer_t *w = open_writer(dir, TRC_OPT_SYNC, 1000);
            if (w == nullptr) {
                const torture::FileState f = newest_of(dir);
                const std::string why = "trcerrno " + std::to_string(trcerrno) +
                                        (f.size >= TRC_HEADER_SIZE && !f.has_header ? ", newest header torn" : "");
                ++t.not_continued[why];
                if (getenv("ZEL_POWERLOSS_KEEP") != nullptr) printf("state %zu not continued: %s\n", t.states, why.c_str());
                // The one state a repair leaves alone: a header of the first
                // file cut between its sectors, where nothing shows that the
                // damage is a cut write.  Its records are read all the same.
                EXPECT_TRUE(f.size >= TRC_HEADER_SIZE && !f.has_header && f.seq == 1) << why;
                continue;
            }
            if (w->ts.tba == 0 && w->header.extract.version[0] == '\0') (void)w->load_header(w, nullptr);
            EXPECT_TRUE(append(w, 1000));
            w->tfree(w);
            if (getenv("ZEL_POWERLOSS_KEEP") != nullptr) {
                const std::string keep = std::string(getenv("ZEL_POWERLOSS_KEEP")) + "/" + std::to_string(t.states) + "-after";
                (void)!system(("mkdir -p " + keep + " && cp " + dir + "/* " + keep + "/ 2>/dev/null").c_str());
            }
            const Readback again = read_back(dir);
            const std::vector<uint64_t> &after = again.ids;
            EXPECT_TRUE(again.opened);
            EXPECT_TRUE(is_subsequence(required, after))
                << "read " << testing::PrintToString(after) << ", read wrong " << testing::PrintToString(again.wrong)
                << ", required " << testing::PrintToString(required);
            EXPECT_FALSE(after.empty());
            if (!after.empty()) {
                EXPECT_EQ(after.back(), 1000u);
            }
            ++t.continued;
        }
    }
}

void print(const char *name, const Scenario &s, const Tally &t) {
    std::string check, repair, refused;
    for (const auto &[k, v] : t.check) check += " exit " + std::to_string(k) + ": " + std::to_string(v) + ";";
    for (const auto &[k, v] : t.repair) repair += " exit " + std::to_string(k) + ": " + std::to_string(v) + ";";
    for (const auto &[k, v] : t.not_continued) refused += " " + k + ": " + std::to_string(v) + ";";
    printf("power loss, %s: %zu log entries, %zu crash points, %zu distinct states tried; "
           "acknowledged records required %zu times, lost %zu\n"
           "  states with an unacknowledged record read back wrong (its body torn inside whole brackets): %zu\n"
           "  check:%s\n  repair --apply --continue:%s\n  a new writer continued %zu%s%s\n",
           name, s.log.size(), t.crash_points, t.states, t.required, t.lost, t.torn_bodies, check.c_str(),
           repair.c_str(), t.continued, refused.empty() ? "" : "; not continued:", refused.c_str());
}

struct Case {
    const char *name;
    int options;
    int records, group;
};

// Printed by its name, in test names and failure messages.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PowerLoss : public testing::TestWithParam<Case> {};

TEST_P(PowerLoss, NoAcknowledgedRecordIsLostAndEveryStateContinues) {
#ifdef ZEL_NO_TOOL
    GTEST_SKIP() << "built without zeltrace";
#endif
    const Case &c = GetParam();
    TempDir tmp;
    const Scenario s = run_scenario(tmp.path(), c.options, c.records, c.group);
    ASSERT_FALSE(s.log.empty());
    ASSERT_GE(get_last_tracing_seq(tmp.path().c_str(), kAlias), 3) << "the scenario rotates";
    ASSERT_FALSE(s.acks.empty());
    Tally t;
    judge(s, c.name, t);
    print(c.name, s, t);
    EXPECT_EQ(t.lost, 0u);
}

// A device sync that fails: the append reports false and leaves nothing of
// its record, and the writer goes on.
TEST(DeviceSync, AFailedSyncLeavesNothingOfTheRecord) {
    TempDir tmp;
    actracer_t *w = open_writer(tmp.path(), TRC_OPT_SYNC, 1);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(append(w, 1));
    zel_fault::arm(zel_fault::Mode::once, 1, false);
    zel_fault::plan.only = "fdatasync";
    EXPECT_FALSE(append(w, 2));
    zel_fault::disarm();
    EXPECT_EQ(zel_fault::plan.fired, 1);
    EXPECT_TRUE(append(w, 3));
    w->tfree(w);
    EXPECT_EQ(read_back(tmp.path()).ids, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(ids_on_disk(tmp.path()), (std::vector<uint64_t>{1, 3}));
}

INSTANTIATE_TEST_SUITE_P(, PowerLoss,
                         testing::Values(Case{"sync_each", TRC_OPT_SYNC, 12, 1},
                                         Case{"group_sync", 0, 12, 4}),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
