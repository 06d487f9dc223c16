// Append workloads: the library's append_record against the write floor
// (a), raw fwrite of the framed bytes (b) and SQLite (d).
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "bench_env.h"
#include "floor.h"
#include "sqlite_store.h"
#include "workloads.h"

namespace zelbench {

namespace {

// State shared by the threads of one multi-threaded run.  Thread 0 sets it
// up before the timed loop and tears it down after it; Google Benchmark
// holds every thread at a barrier at both ends of the loop.
struct SharedWriter {
    std::unique_ptr<ScratchDir> dir;
    actracer_t *writer = nullptr;
    std::unique_ptr<FloorFile> floor;
    // Taken only in `locked` runs: FloorFile has no locking of its own, so its position, frame
    // index and stream need one writer at a time.
    std::mutex floor_lock;
    std::atomic<bool> failed{false};
    std::string why;
};
// One instance serves run after run, so thread 0 must release the writer or floor before the
// directory and leave nothing open for the next run.
SharedWriter g_shared;

// group > 0: actracer_sync after every group-th append.
void append_library(benchmark::State &st, Shape shape, int options, uint64_t rotate, int group) {
    if (st.thread_index() == 0) {
        g_shared.failed = false;
        g_shared.dir = std::make_unique<ScratchDir>("append");
        g_shared.writer = open_writer(g_shared.dir->path(), rotate, options, &g_shared.why);
        if (g_shared.writer == nullptr) g_shared.failed = true;
    }
    RecordMaker maker(shape);
    // Threads number their records from ranges 2^40 apart: thread 0 makes 1, 2, ... and thread 1
    // starts at 2^40 + 1, so no two ask for the same number.
    uint64_t i = uint64_t(st.thread_index()) << 40;
    for (auto _ : st) {
        // Read inside the loop, not before it: other threads can get this far while thread 0 is
        // still opening the writer, and only the barrier at the loop's start orders the two.
        actracer_t *w = g_shared.writer;
        // Evaluated left to right, so a sync follows only a successful append. With group 100, i =
        // 100, 200, ... sync; with group 0 the modulo is never reached. A null writer ends the
        // loop on its first pass.
        if (w == nullptr || !w->append_record(w, maker.make(++i)) ||
            (group > 0 && i % static_cast<uint64_t>(group) == 0 && !actracer_sync(w))) {
            g_shared.failed = true;
            break;
        }
    }
    set_rates(st, st.iterations(), shape);
    if (st.thread_index() == 0) {
        int files = 0;
        if (g_shared.writer) {
            // seqno is read while the writer still exists. The result of tflush is checked before
            // tfree so that a late write error fails the run; both stay outside the timed loop.
            files = g_shared.writer->ts.seqno;
            if (!g_shared.writer->tflush(g_shared.writer)) g_shared.failed = true;
            g_shared.writer->tfree(g_shared.writer);
            g_shared.writer = nullptr;
        }
        if (rotate) st.counters["files"] = files;
        g_shared.dir.reset();
    }
    if (g_shared.failed) st.SkipWithError(g_shared.why.empty() ? "append failed" : g_shared.why.c_str());
}

// (a) and (b).  `locked`: the floor of a writer shared by threads, the
// frame write serialised by one mutex and the packing outside it.
void append_floor(benchmark::State &st, Shape shape, bool flush, uint64_t rotate, bool raw, bool locked,
                  int sync_every) {
    if (st.thread_index() == 0) {
        g_shared.failed = false;
        g_shared.dir = std::make_unique<ScratchDir>("floor");
        g_shared.floor = std::make_unique<FloorFile>(g_shared.dir->path(), kAlias, rotate, flush, sync_every);
        if (g_shared.floor->stream() == nullptr) g_shared.failed = true;
    }
    RecordMaker maker(shape);
    BodyBuffer body;
    // Only raw runs write this. Record 1 is framed once and the same bytes are repeated, which
    // keeps packing and bracket building out of the loop.
    const std::string frame = frame_bytes(*maker.make(1), 1, TRC_FIRST_FRAME_OFFSET);
    uint64_t i = uint64_t(st.thread_index()) << 40;
    for (auto _ : st) {
        bool ok;
        if (raw) {
            ok = g_shared.floor->write_raw(frame);
        } else if (locked) {
            // Packing fills this thread's own buffer and can run in parallel; the lock then covers
            // the whole write, including a move to the next file.
            body.pack(*maker.make(++i));
            std::lock_guard<std::mutex> hold(g_shared.floor_lock);
            ok = g_shared.floor->write_packed(body);
        } else {
            ok = g_shared.floor->append(body, *maker.make(++i));
        }
        if (!ok) {
            g_shared.failed = true;
            break;
        }
    }
    set_rates(st, st.iterations(), shape);
    if (st.thread_index() == 0) {
        // The FloorFile destructor ignores the result of fclose, so buffered bytes are flushed
        // here, where an error can still fail the run.
        if (fflush(g_shared.floor->stream()) != 0) g_shared.failed = true;
        g_shared.floor.reset();
        g_shared.dir.reset();
    }
    if (g_shared.failed) st.SkipWithError("floor write failed");
}

void append_sqlite(benchmark::State &st, Shape shape) {
    ScratchDir dir("sqlite");
    // Declared after dir, so the store is destroyed before its directory is removed.
    SqliteStore db(dir.path() + "/records.db");
    if (!db.ok()) {
        st.SkipWithError(db.error().c_str());
        return;
    }
    RecordMaker maker(shape);
    uint64_t i = 0;
    bool ok = true;
    for (auto _ : st) {
        if (!db.insert(*maker.make(++i))) {
            ok = false;
            break;
        }
    }
    // finish() stands first in the && so that it also runs after a failed insert.
    ok = db.finish() && ok;
    set_rates(st, st.iterations(), shape);
    if (!ok) st.SkipWithError(db.error().c_str());
}

std::string name(const std::string &workload, const char *impl) { return workload + "/" + impl; }

} // namespace

void register_append() {
    // Volumes have a lower bound of 1 MiB: at scale 0.01, 128 MiB becomes 1.28 MiB, while 32 MiB
    // would be 0.32 MiB and is raised to 1 MiB.
    const uint64_t plain = scaled_bytes(128 * kMiB);
    const uint64_t flushed = scaled_bytes(32 * kMiB);
    const uint64_t sqlite = scaled_bytes(48 * kMiB);
    for (const Shape &s : {kSmall, kTypical, kWide}) {
        std::string w = std::string("append_") + s.name;
        int64_t n = iterations_for(plain, s);
        // The trailing arguments are positional: shape, options, rotate, group for append_library;
        // shape, flush, rotate, raw, locked, sync_every for append_floor. Swapped numbers and
        // bools still compile.
        repeat(benchmark::RegisterBenchmark(name(w, "library").c_str(), append_library, s, 0, 0, 0))->Iterations(n);
        repeat(benchmark::RegisterBenchmark(name(w, "floor").c_str(), append_floor, s, false, 0, false, false, 0))->Iterations(n);
        repeat(benchmark::RegisterBenchmark(name(w, "raw").c_str(), append_floor, s, false, 0, true, false, 0))->Iterations(n);
        repeat(benchmark::RegisterBenchmark(name(w, "sqlite").c_str(), append_sqlite, s))
            ->Iterations(iterations_for(sqlite, s));
    }
    {
        // Every frame with the CRC32C of its body, beside append_typical.
        const Shape &s = kTypical;
        repeat(benchmark::RegisterBenchmark("append_typical_crc/library", append_library, s, TRC_OPT_CHECKSUM, 0, 0))
            ->Iterations(iterations_for(plain, s));
    }
    for (const Shape &s : {kSmall, kTypical, kWide}) {
        std::string w = std::string("append_") + s.name + "_flush";
        int64_t n = iterations_for(flushed, s);
        repeat(benchmark::RegisterBenchmark(name(w, "library").c_str(), append_library, s, TRC_OPT_FLUSH, 0, 0))
            ->Iterations(n);
        repeat(benchmark::RegisterBenchmark(name(w, "floor").c_str(), append_floor, s, true, 0, false, false, 0))->Iterations(n);
        repeat(benchmark::RegisterBenchmark(name(w, "raw").c_str(), append_floor, s, true, 0, true, false, 0))->Iterations(n);
    }
    {
        // Iterations count per thread: the same total from 1 and 4 threads.
        const Shape &s = kTypical;
        int64_t n = iterations_for(flushed, s, 400);
        // The division drops a remainder: n = 1002 gives 4 threads 250 iterations each, 1000 in
        // total.
        for (int threads : {1, 4}) {
            std::string w = "append_typical_threadsafe";
            repeat(benchmark::RegisterBenchmark(name(w, "library").c_str(), append_library, s, TRC_OPT_THREADSAFE, 0, 0))
                ->Threads(threads)
                ->Iterations(n / threads);
            repeat(benchmark::RegisterBenchmark(name(w, "floor").c_str(), append_floor, s, false, 0, false, true, 0))
                ->Threads(threads)
                ->Iterations(n / threads);
        }
    }
    {
        // Durable appends: one device flush per record (TRC_OPT_SYNC against
        // fwrite + fdatasync per record) and one per 100 records
        // (actracer_sync against the floor that syncs every 100).
        const Shape &s = kTypical;
        // At scale 0.05 this would be 100 and is raised to 200; the grouped count is then 2500,
        // which makes 25 syncs.
        const int64_t each = std::max<int64_t>(200, static_cast<int64_t>(2000 * scale()));
        const int64_t grouped = std::max<int64_t>(2000, static_cast<int64_t>(50000 * scale()));
        std::string w = "append_typical_sync";
        repeat(benchmark::RegisterBenchmark(name(w, "library").c_str(), append_library, s, TRC_OPT_SYNC, 0, 0))
            ->Iterations(each);
        repeat(benchmark::RegisterBenchmark(name(w, "floor").c_str(), append_floor, s, false, 0, false, false, 1))
            ->Iterations(each);
        w = "append_typical_sync100";
        repeat(benchmark::RegisterBenchmark(name(w, "library").c_str(), append_library, s, 0, 0, 100))
            ->Iterations(grouped);
        repeat(benchmark::RegisterBenchmark(name(w, "floor").c_str(), append_floor, s, false, 0, false, false, 100))
            ->Iterations(grouped);
    }
    {
        // Rotation at 64 MiB (scaled down with the run), four files' worth.
        const Shape &s = kTypical;
        // Scales above 1 leave the rotation size alone. Scale 0.5 gives 32 MiB, and so 128 MiB of
        // records.
        uint64_t rotate = scale() < 1 ? scaled_bytes(64 * kMiB) : 64 * kMiB;
        int64_t n = iterations_for(4 * rotate, s);
        std::string w = "append_typical_rotate64M";
        repeat(benchmark::RegisterBenchmark(name(w, "library").c_str(), append_library, s, 0, rotate, 0))->Iterations(n);
        repeat(benchmark::RegisterBenchmark(name(w, "floor").c_str(), append_floor, s, false, rotate, false, false, 0))
            ->Iterations(n);
    }
}

} // namespace zelbench
