// Traces written once per run and shared by the read and positioning
// workloads.  Each is built on first use (outside any timed loop) and lives
// until the program ends.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_env.h"

namespace zelbench {

struct Corpus {
    std::shared_ptr<ScratchDir> owner; // removes `dir` at exit
    std::string dir;      // trace directory (alias kAlias)
    int64_t records = 0;  // records written, change numbers 1..records
    int files = 0;        // files of the trace
    uint64_t bytes = 0;   // frame bytes written
    uint64_t last_frame = 0; // offset of the last frame in the newest file
    std::string error;    // set when building failed
};

// 256 MiB (scaled) of typical records, rotated at 64 MiB (scaled below 1).
const Corpus &read_corpus();
// The same records written with TRC_OPT_CHECKSUM.
const Corpus &read_corpus_crc();
// The same records as SQLite rows; `dir` holds records.db.
const Corpus &read_corpus_sqlite();
// A trace of 1000 files, two typical records each (the last file one).
const Corpus &thousand_files();
// One 64 MiB file (scaled below 1) of typical records, no rotation.
const Corpus &one_big_file();
// The same, 1 GiB (scaled below 1).
const Corpus &one_gib_file();
// 2 GiB (scaled) of typical records, rotated at 64 MiB (scaled below 1):
// the large read trace.
const Corpus &large_read_corpus();

// One file of 1,000,000 typical records (scaled, at least 10,000), change
// numbers 1..records, each record a transaction of its own.
const Corpus &million_records();
// The same records as SQLite rows with an index on the change number;
// `dir` holds records.db.
const Corpus &million_records_sqlite();
// The library's reader over the whole corpus, from its first frame, each
// iteration (read_bench.cpp); records/s and MB/s, the files counted.
void read_trace_library(benchmark::State &st, const Corpus &c);
// fread of every frame of read_corpus(), nothing decoded (read_bench.cpp).
void read_raw_frames_of_trace(benchmark::State &st);
// A trace of `files` files, two typical records each (the last file one);
// built once per count.
const Corpus &many_files(int files);

} // namespace zelbench
