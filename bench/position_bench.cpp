// Positioning workloads, each against its floor:
//   search_file_scn_1000  search_file_scn for a change number of file 1 in
//                         a trace of 1000 files (the walk back over all);
//                         floor: the directory scan, then open, read and
//                         checksum each header from the newest down.
//   seek_record_64M       seek_record to the last frame of a 64 MiB file;
//                         floor: fread of every frame before it.
//   seek_scn_64M          seek_scn to the last record of the same file;
//                         floor: fread and one unpack of every frame
//                         before it, comparing tx_index and change number.
//   bisect_scn_64M        actloader_bisect_scn to the last record of the
//   bisect_scn_1G         64 MiB file and of a 1 GiB one: time in the
//                         logarithm of the file size (items: positionings).
//   lookup_dsn_1M         the record with a given change number near the
//                         end of a file of 1M records: search_file_scn,
//                         actloader_bisect_dsn and the next record, on one
//                         reader lookup after lookup (items: lookups;
//                         p50_us: the median lookup); sqlite: the same
//                         lookup by SQLite's index on the same records.
// Items are files checked or frames passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sqlite_store.h"

#include "lookups.h"

#include "corpus.h"
#include "floor.h"
#include "workloads.h"

namespace zelbench {

namespace {

bool usable(benchmark::State &st, const Corpus &c) {
    if (c.error.empty()) return true;
    st.SkipWithError(c.error.c_str());
    return false;
}

void search_library(benchmark::State &st) {
    const Corpus &c = thousand_files();
    if (!usable(st, c)) return;
    actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
    if (l == nullptr) {
        st.SkipWithError("actloader failed");
        return;
    }
    ACDSN target{0, 0, 0};
    bool ok = true;
    for (auto _ : st) ok = l->search_file_scn(l, &target) == 1 && ok;
    l->tfree(l);
    st.SetItemsProcessed(st.iterations() * c.files);
    if (!ok) st.SkipWithError("search_file_scn did not find file 1");
}

void search_floor(benchmark::State &st) {
    const Corpus &c = thousand_files();
    if (!usable(st, c)) return;
    ACDSN target{0, 0, 0};
    bool ok = true;
    tracing_file_header h;
    for (auto _ : st) {
        int found = 0;
        for (int seq = get_last_tracing_seq(c.dir.c_str(), kAlias); seq >= 1; seq--) {
            FILE *fp = fopen(trace_path(c.dir, kAlias, seq).c_str(), "rb");
            bool held = fp != nullptr && fread(&h, sizeof h, 1, fp) == 1 && checksum_header(&h) &&
                        dsncmp(&h.extract.begin_commit_dsn, &target) <= 0 &&
                        dsncmp(&h.extract.end_commit_dsn, &target) > 0;
            if (fp) fclose(fp);
            if (held || seq == 1) {
                found = seq;
                break;
            }
        }
        ok = found == 1 && ok;
    }
    st.SetItemsProcessed(st.iterations() * c.files);
    if (!ok) st.SkipWithError("floor search did not find file 1");
}

void seek_record_library(benchmark::State &st) {
    const Corpus &c = one_big_file();
    if (!usable(st, c)) return;
    actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
    if (l == nullptr) {
        st.SkipWithError("actloader failed");
        return;
    }
    bool ok = true;
    for (auto _ : st) ok = l->seek_record(l, long(c.records)) == long(c.last_frame) && ok;
    l->tfree(l);
    st.SetItemsProcessed(st.iterations() * (c.records - 1));
    if (!ok) st.SkipWithError("seek_record did not stop before the last frame");
}

void seek_record_floor(benchmark::State &st) {
    const Corpus &c = one_big_file();
    if (!usable(st, c)) return;
    FloorReader reader;
    bool ok = true;
    for (auto _ : st) {
        ok = reader.open(trace_path(c.dir, kAlias, 1)) && ok;
        for (int64_t k = 1; k < c.records && reader.next_frame(); k++) {
        }
        ok = reader.position() == long(c.last_frame) && ok;
    }
    st.SetItemsProcessed(st.iterations() * (c.records - 1));
    if (!ok) st.SkipWithError("floor did not stop before the last frame");
}

void seek_scn_library(benchmark::State &st) {
    const Corpus &c = one_big_file();
    if (!usable(st, c)) return;
    actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
    if (l == nullptr) {
        st.SkipWithError("actloader failed");
        return;
    }
    // Records carry change numbers 1..records: the first one above
    // records - 1 is the last record.
    ACDSN target{0, 0, uint32_t(c.records - 1)};
    bool ok = true;
    for (auto _ : st) ok = l->seek_scn(l, &target) == long(c.last_frame) && ok;
    l->tfree(l);
    st.SetItemsProcessed(st.iterations() * (c.records - 1));
    if (!ok) st.SkipWithError("seek_scn did not stop before the last record");
}

// Bisection to the last record of the file, over and over.
void bisect_library(benchmark::State &st, const Corpus &(*corpus)()) {
    const Corpus &c = corpus();
    if (!usable(st, c)) return;
    actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
    if (l == nullptr) {
        st.SkipWithError("actloader failed");
        return;
    }
    const ACDSN last{0, 0, uint32_t(c.records - 1)};
    bool ok = true;
    for (auto _ : st) ok = actloader_bisect_dsn(l, &last) == long(c.last_frame) && ok;
    l->tfree(l);
    st.SetItemsProcessed(st.iterations());
    st.counters["file_mib"] = double(c.bytes) / double(kMiB);
    if (!ok) st.SkipWithError("actloader_bisect_scn did not stop before the last record");
}

int64_t as_int(const msgpack_object &o) {
    return o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER ? o.via.i64 : int64_t(o.via.u64);
}

void seek_scn_floor(benchmark::State &st) {
    const Corpus &c = one_big_file();
    if (!usable(st, c)) return;
    const ACDSN target{0, 0, uint32_t(c.records - 1)};
    FloorReader reader;
    bool ok = true;
    for (auto _ : st) {
        ok = reader.open(trace_path(c.dir, kAlias, 1)) && ok;
        long start = reader.position();
        long found = -1;
        while (reader.next_record()) {
            const msgpack_object *body = reader.object().via.array.ptr;
            const msgpack_object *dsn = body[2].via.array.ptr[1].via.array.ptr;
            ACDSN at{uint32_t(as_int(dsn[0])), uint32_t(as_int(dsn[1])), uint32_t(as_int(dsn[2]))};
            if (as_int(body[0].via.array.ptr[7]) == 0 && dsncmp(&target, &at) < 0) {
                found = start;
                break;
            }
            start = reader.position();
        }
        ok = found == long(c.last_frame) && ok;
    }
    st.SetItemsProcessed(st.iterations() * (c.records - 1));
    if (!ok) st.SkipWithError("floor did not find the last record");
}

void lookup_library(benchmark::State &st) {
    const Corpus &c = million_records();
    if (!usable(st, c)) return;
    actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
    if (l == nullptr) {
        st.SkipWithError("actloader failed");
        return;
    }
    timed_lookups(st, c.records, [l](ACDSN d) -> int64_t {
        tracing_record rec;
        if (l->search_file_scn(l, &d) < 1 || actloader_bisect_dsn(l, &d) < 0 || l->get_next_record(l, &rec) <= 0)
            return -1;
        const int64_t got = rec.transaction.commit_dsn.base;
        free(rec.data);
        return got;
    });
    l->tfree(l);
}

void lookup_sqlite(benchmark::State &st) {
    const Corpus &c = million_records_sqlite();
    if (!usable(st, c)) return;
    SqliteLookup db(c.dir + "/records.db");
    if (!db.ok()) {
        st.SkipWithError("sqlite lookup statement failed");
        return;
    }
    timed_lookups(st, c.records, [&db](ACDSN d) -> int64_t {
        if (!db.find_after(d)) return -1;
        return db.record().transaction.commit_dsn.base;
    });
}

} // namespace

void register_position() {
    repeat(benchmark::RegisterBenchmark("search_file_scn_1000/library", search_library))->Iterations(20);
    repeat(benchmark::RegisterBenchmark("search_file_scn_1000/floor", search_floor))->Iterations(20);
    repeat(benchmark::RegisterBenchmark("seek_record_64M/library", seek_record_library))->Iterations(2);
    repeat(benchmark::RegisterBenchmark("seek_record_64M/floor", seek_record_floor))->Iterations(2);
    repeat(benchmark::RegisterBenchmark("seek_scn_64M/library", seek_scn_library))->Iterations(2);
    repeat(benchmark::RegisterBenchmark("seek_scn_64M/floor", seek_scn_floor))->Iterations(2);
    repeat(benchmark::RegisterBenchmark("bisect_scn_64M/library", bisect_library, &one_big_file))->Iterations(2000);
    repeat(benchmark::RegisterBenchmark("bisect_scn_1G/library", bisect_library, &one_gib_file))->Iterations(2000);
    repeat(benchmark::RegisterBenchmark("lookup_dsn_1M/library", lookup_library))->Iterations(2000);
    repeat(benchmark::RegisterBenchmark("lookup_dsn_1M/sqlite", lookup_sqlite))->Iterations(2000);
}

} // namespace zelbench
