// Read workload: a 256 MiB trace of typical records read from its first
// frame across its rotated files, by the library's get_next_record, by the
// read floor (c) and from SQLite (d).  One iteration is one whole pass.
// read_typical_view reads the same trace without a copy, by the C++
// reader::read_view (library) and by actloader_read_view (c_view), with the
// floor and the raw fread of the frames (raw) again beside them.
#include <cstdlib>

#include <zel/tracing.hpp>

#include "corpus.h"
#include "floor.h"
#include "sqlite_store.h"
#include "workloads.h"

namespace zelbench {

// Opening, positioning and freeing the loader all happen inside the timed loop. The corpus is a
// parameter so that the plain and the CRC rows run the same code. The first failure is kept in a
// string: it ends the record loop, still lets tfree run on an open loader, and is reported after
// the loop.
void read_trace_library(benchmark::State &st, const Corpus &c) {
    // A corpus that carries an error is reported before the loop starts, so no pass is timed on
    // it.
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    int64_t total = 0;
    const char *failure = nullptr;
    for (auto _ : st) {
        actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
        if (l == nullptr) {
            failure = "actloader failed";
            break;
        }
        ACDSN first{0, 0, 0};
        // The seek is tried only when the search with an all-zero change number returns 1, and it
        // must return the very offset it was asked for. Either miss skips the record loop, leaving
        // n at 0.
        if (l->search_file_scn(l, &first) != 1 || l->seek_position(l, TRC_FIRST_FRAME_OFFSET) != TRC_FIRST_FRAME_OFFSET)
            failure = "cannot position at the first frame";
        int64_t n = 0;
        tracing_record rec;
        // The pass stops at c.records instead of reading on to the end, so a result of zero or
        // less is always a failure here.
        while (failure == nullptr && n < c.records) {
            if (l->get_next_record(l, &rec) <= 0) {
                failure = "get_next_record stopped before the end of the trace";
                break;
            }
            // Sequences start at 1 and n at 0, so with n = 41 the record must carry 42. A mismatch
            // still frees and counts this record before the loop condition ends the pass.
            if (rec.header.sequence != int32_t(n + 1)) failure = "records out of order";
            // The caller owns the column array of each record read; without this free a pass would
            // leak one array per record.
            free(rec.data);
            n++;
        }
        l->tfree(l);
        total += n;
        if (failure) break;
    }
    set_rates(st, total, kTypical);
    st.counters["files"] = c.files;
    if (failure) st.SkipWithError(failure);
}

// fread of every frame of the read trace, nothing decoded: the read limit
// (read_typical/raw, and read_typical_view/raw beside the view rows).
void read_raw_frames_of_trace(benchmark::State &st) {
    const Corpus &c = read_corpus();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    int64_t total = 0;
    FloorReader reader;
    for (auto _ : st) {
        int64_t n = 0;
        for (int seq = 1; seq <= c.files; seq++) {
            // A failed open leaves only the file loop; the count check below then reports the pass
            // as short.
            if (!reader.open(trace_path(c.dir, kAlias, seq))) break;
            while (reader.next_frame()) {
                benchmark::DoNotOptimize(reader.body().data());
                n++;
            }
        }
        total += n;
        // n covers all files, so missing and surplus frames both show up here. SkipWithError does
        // not leave the loop by itself, hence the break.
        if (n != c.records) {
            st.SkipWithError("raw read a different number of frames");
            break;
        }
    }
    set_rates(st, total, kTypical);
}

namespace {

void read_library(benchmark::State &st) { read_trace_library(st, read_corpus()); }
void read_library_crc(benchmark::State &st) { read_trace_library(st, read_corpus_crc()); }

void read_c_view(benchmark::State &st) {
    const Corpus &c = read_corpus();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    int64_t total = 0;
    const char *failure = nullptr;
    // v outlives the loaders: its column array is kept from record to record and freed once after
    // the loop. Zeroing it makes that free harmless when no read has set the array.
    tracing_record_view v{};
    for (auto _ : st) {
        actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
        if (l == nullptr) {
            failure = "actloader failed";
            break;
        }
        if (actloader_seek_sequence(l, 1) != 1) failure = "cannot position at the first frame";
        int64_t n = 0;
        while (failure == nullptr && n < c.records) {
            if (actloader_read_view(l, &v) <= 0) {
                failure = "actloader_read_view stopped before the end of the trace";
                break;
            }
            if (v.sequence != int32_t(n + 1)) failure = "records out of order";
            // Only the pointer to the first value is used, no bytes are copied. It needs at least
            // one column; the typical shape has 8.
            benchmark::DoNotOptimize(v.cols[0].value.ptr);
            n++;
        }
        l->tfree(l);
        total += n;
        if (failure) break;
    }
    free(v.cols);
    set_rates(st, total, kTypical);
    if (failure) st.SkipWithError(failure);
}

void read_cxx_view(benchmark::State &st) {
    const Corpus &c = read_corpus();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    int64_t total = 0;
    const char *failure = nullptr;
    for (auto _ : st) {
        // The reader is local to the iteration, so building and destroying it are timed too, and a
        // break also destroys it.
        zel::reader r(c.dir, kAlias);
        if (!r.seek_sequence(1)) failure = "cannot position at the first frame";
        int64_t n = 0;
        while (failure == nullptr && n < c.records) {
            const zel::view_result v = r.read_view();
            if (v.what != zel::read_result::kind::record) {
                failure = "read_view stopped before the end of the trace";
                break;
            }
            if (v.rec.sequence != int32_t(n + 1)) failure = "records out of order";
            benchmark::DoNotOptimize(v.rec.columns().data());
            n++;
        }
        total += n;
        if (failure) break;
    }
    set_rates(st, total, kTypical);
    if (failure) st.SkipWithError(failure);
}

// Walks the files as the raw read does, but next_record leaves a decoded msgpack object where
// next_frame leaves only the body, so the gap between the two rows is roughly the cost of
// decoding.
void read_floor(benchmark::State &st) {
    const Corpus &c = read_corpus();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    int64_t total = 0;
    FloorReader reader;
    for (auto _ : st) {
        int64_t n = 0;
        for (int seq = 1; seq <= c.files; seq++) {
            if (!reader.open(trace_path(c.dir, kAlias, seq))) break;
            while (reader.next_record()) {
                benchmark::DoNotOptimize(reader.object().via.array.ptr);
                n++;
            }
        }
        total += n;
        if (n != c.records) {
            st.SkipWithError("floor read a different number of records");
            break;
        }
    }
    set_rates(st, total, kTypical);
}

void read_sqlite(benchmark::State &st) {
    const Corpus &c = read_corpus_sqlite();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    int64_t total = 0;
    for (auto _ : st) {
        SqliteScan scan(c.dir + "/records.db");
        int64_t n = 0;
        // Reads until next() returns false rather than up to c.records, so the check below finds
        // surplus rows as well as missing ones.
        while (scan.next()) {
            benchmark::DoNotOptimize(scan.record().data);
            n++;
        }
        total += n;
        if (n != c.records) {
            st.SkipWithError("sqlite read a different number of rows");
            break;
        }
    }
    set_rates(st, total, kTypical);
}

} // namespace

// Iterations(1) keeps the benchmark library from choosing a count itself. read_floor is registered
// under two names so that the copying rows and the view rows each have a floor run of their own
// group.
void register_read() {
    repeat(benchmark::RegisterBenchmark("read_typical/library", read_library))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical/floor", read_floor))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical_crc/library", read_library_crc))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical/sqlite", read_sqlite))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical_view/library", read_cxx_view))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical_view/c_view", read_c_view))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical_view/floor", read_floor))->Iterations(1);
    repeat(benchmark::RegisterBenchmark("read_typical_view/raw", read_raw_frames_of_trace))->Iterations(1);
}

} // namespace zelbench
