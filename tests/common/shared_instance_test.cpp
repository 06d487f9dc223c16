// One writer or one reader shared by several threads (TRC_OPT_THREADSAFE).
//
// Every record carries who wrote it (thread, number) in its header and a
// column value derived from both, so a reader can tell a whole record from
// a torn or mixed one, and a repeat from a new one.  The suite also runs
// under ThreadSanitizer in CI, where any data race fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "kit.h"
#include "tracing.h"

namespace {

constexpr char kAlias[] = "shared";
// Small enough that every run rotates through several files.
constexpr int64_t kRotateBytes = 24 * 1024;
// A failed test must not hang the suite: waits give up after this long.
constexpr auto kGiveUp = std::chrono::seconds(120);

struct Id {
    int thread;
    int number;
    bool operator<(const Id &o) const {
        return thread != o.thread ? thread < o.thread : number < o.number;
    }
};

std::string value_for(Id id) {
    const size_t len = 1 + static_cast<size_t>((id.thread * 37 + id.number * 11) % 300);
    std::string v(len, '\0');
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<char>('a' + (id.thread + id.number + i) % 26);
    return v;
}

// Fills rec (and its one column) for id.
void make_record(Id id, tracing_record *rec, tracing_record_data *col) {
    memset(rec, 0, sizeof *rec);
    memset(col, 0, sizeof *col);
    rec->header.command = 1;
    rec->header.sequence = id.thread;
    rec->header.block = id.number;
    rec->header.col_count = 1;
    snprintf(rec->header.schema, TRC_SCHEMA_LEN, "s%d", id.thread);
    snprintf(rec->header.object, TRC_OBJECT_LEN, "t%d", id.number);
    snprintf(rec->header.timestamp, TRC_TIMESTAMP_LEN, "2026-01-01 00:00:00");
    const std::string v = value_for(id);
    col->colno = 1;
    col->length = static_cast<uint32_t>(v.size());
    memcpy(col->str, v.data(), v.size());
    rec->data = col;
    snprintf(rec->transaction.tx_id, TRC_TXID_LEN, "%d.%d", id.thread, id.number);
    rec->transaction.commit_dsn = ACDSN{0, static_cast<uint32_t>(id.thread),
                                        static_cast<uint32_t>(id.number + 1)};
}

// The record's id when it is whole (every field as make_record wrote it).
bool whole(const tracing_record &got, Id *id) {
    if (got.header.col_count != 1 || got.data == nullptr) return false;
    *id = Id{got.header.sequence, got.header.block};
    tracing_record want;
    tracing_record_data col;
    make_record(*id, &want, &col);
    return strcmp(got.header.schema, want.header.schema) == 0 &&
           strcmp(got.header.object, want.header.object) == 0 &&
           strcmp(got.transaction.tx_id, want.transaction.tx_id) == 0 &&
           dsncmp(&got.transaction.commit_dsn, &want.transaction.commit_dsn) == 0 &&
           got.data[0].length == col.length &&
           memcmp(got.data[0].str, col.str, col.length) == 0;
}

// Positions a loader at the first frame of the trace's oldest file.
void rewind_to_start(actloader_t *l) {
    ACDSN zero{0, 0, 0};
    l->search_file_scn(l, &zero);
    l->seek_record(l, 1);
}

// Creation fails while the newest file holds no complete frame; retry.
actloader_t *open_loader(const std::string &dir, int options) {
    const auto until = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
        if (actloader_t *l = actloader(kAlias, dir.c_str(), options)) return l;
        if (std::chrono::steady_clock::now() > until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What a set of readers received: ids in arrival order per reading thread.
struct Received {
    std::mutex m;
    std::vector<Id> all;
    int torn = 0;
};

// Reads records from l until `want` have arrived in total (over all threads
// sharing `into`) or the wait gives up.
void read_until(actloader_t *l, Received *into, std::atomic<int> *count, int want) {
    const auto until = std::chrono::steady_clock::now() + kGiveUp;
    while (count->load() < want && std::chrono::steady_clock::now() < until) {
        tracing_record rec;
        memset(&rec, 0, sizeof rec);
        if (l->get_next_record(l, &rec) <= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        Id id{};
        const bool ok = whole(rec, &id);
        free(rec.data);
        std::lock_guard<std::mutex> g(into->m);
        if (ok) into->all.push_back(id);
        else into->torn++;
        count->fetch_add(1);
    }
}

// Every id of threads x per_thread exactly once, and none torn.
void expect_each_once(const Received &r, int threads, int per_thread) {
    EXPECT_EQ(r.torn, 0);
    std::map<Id, int> seen;
    for (const Id &id : r.all) seen[id]++;
    int missing = 0, repeated = 0;
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < per_thread; ++k) {
            auto it = seen.find(Id{t, k});
            if (it == seen.end()) ++missing;
            else if (it->second != 1) ++repeated;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread)) << "records nobody wrote";
}

int count_files(const std::string &dir) {
    int n = 0;
    for (int seq = 1;; ++seq) {
        char path[TRC_PATH_MAX];
        snprintf(path, sizeof path, "%s/%s_%06d.trc", dir.c_str(), kAlias, seq);
        if (access(path, F_OK) != 0) return n;
        ++n;
    }
}

TEST(SharedWriter, EightThreadsAppendWhileAReaderFollows) {
    zeltest::TempDir dir;
    constexpr int kThreads = 8, kPerThread = 250;
    actracer_t *w = actracer(kAlias, dir.path().c_str(), kRotateBytes, 0,
                             TRC_OPT_THREADSAFE | TRC_OPT_FLUSH);
    ASSERT_NE(w, nullptr) << trcstrerror(trcerrno);
    ACDSN begin{0, 0, 0};
    char ts[] = "2026-01-01 00:00:00";
    w->set_extract(w, &begin, ts);

    std::atomic<int> failed_appends{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            tracing_record rec;
            tracing_record_data col;
            for (int k = 0; k < kPerThread; ++k) {
                make_record(Id{t, k}, &rec, &col);
                if (!w->append_record(w, &rec)) failed_appends++;
            }
        });

    Received got;
    std::atomic<int> count{0};
    std::thread follower([&] {
        actloader_t *l = open_loader(dir.path(), 0);
        if (l == nullptr) return;
        rewind_to_start(l);
        read_until(l, &got, &count, kThreads * kPerThread + 1);
        l->tfree(l);
    });

    // The follower needs one complete frame before it can open the trace.
    tracing_record first;
    tracing_record_data first_col;
    make_record(Id{kThreads, 0}, &first, &first_col);
    const bool started = w->append_record(w, &first);
    go = true;
    for (auto &th : writers) th.join();
    EXPECT_TRUE(w->tflush(w));
    follower.join();
    w->tfree(w);

    EXPECT_TRUE(started);
    EXPECT_EQ(failed_appends.load(), 0);
    EXPECT_GT(count_files(dir.path()), 2) << "the run should have rotated";
    // The follower saw the starter record too, once; take it out.
    EXPECT_EQ(std::erase_if(got.all, [](const Id &id) { return id.thread == kThreads; }), 1u);
    expect_each_once(got, kThreads, kPerThread);
    // One thread's records reach the trace in the order it appended them.
    std::map<int, int> last;
    int out_of_order = 0;
    for (const Id &id : got.all) {
        auto it = last.find(id.thread);
        if (it != last.end() && id.number <= it->second) ++out_of_order;
        last[id.thread] = id.number;
    }
    EXPECT_EQ(out_of_order, 0);
}

// Four threads share one loader over a trace that a writer (another thread,
// its own instance) either has finished or is still extending.
class SharedReader : public ::testing::TestWithParam<bool> {};

TEST_P(SharedReader, FourThreadsReadEveryRecordOnce) {
    const bool live = GetParam();
    zeltest::TempDir dir;
    constexpr int kRecords = 1500, kReaders = 4;
    actracer_t *w = actracer(kAlias, dir.path().c_str(), kRotateBytes, 0, TRC_OPT_FLUSH);
    ASSERT_NE(w, nullptr) << trcstrerror(trcerrno);
    ACDSN begin{0, 0, 0};
    char ts[] = "2026-01-01 00:00:00";
    w->set_extract(w, &begin, ts);
    tracing_record rec;
    tracing_record_data col;
    auto append = [&](int k) {
        make_record(Id{0, k}, &rec, &col);
        return w->append_record(w, &rec);
    };
    const int before = live ? 1 : kRecords;
    for (int k = 0; k < before; ++k) ASSERT_TRUE(append(k));

    actloader_t *l = actloader(kAlias, dir.path().c_str(), TRC_OPT_THREADSAFE);
    ASSERT_NE(l, nullptr) << trcstrerror(trcerrno);
    rewind_to_start(l);

    Received got;
    std::atomic<int> count{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] { read_until(l, &got, &count, kRecords); });
    int failed = 0;
    for (int k = before; k < kRecords; ++k) failed += append(k) ? 0 : 1;
    for (auto &th : readers) th.join();
    l->tfree(l);
    w->tfree(w);

    EXPECT_EQ(failed, 0);
    EXPECT_GT(count_files(dir.path()), 2) << "the trace should span several files";
    expect_each_once(got, 1, kRecords);
}

INSTANTIATE_TEST_SUITE_P(Trace, SharedReader, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "WhileWritten" : "Finished"; });

} // namespace
