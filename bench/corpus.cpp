/*
 * Builds the traces and the SQLite copy that the read workloads run over. The trace builders go
 * through write_trace, which appends numbered typical records until a caller's predicate says stop
 * and notes counts and the last frame's offset. Results are held in function-level statics, so the
 * first call pays for the build and later calls get the same object. A failed build is kept too,
 * with its error set, so users must check that field first.
 */
#include "corpus.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "records.h"
#include "sqlite_store.h"
#include "workloads.h"

namespace zelbench {

namespace {

uint64_t rotation_size() { return scale() < 1 ? scaled_bytes(64 * kMiB) : 64 * kMiB; }

// Appends typical records 1, 2, ... while `more` says so.
template <class More>
Corpus write_trace(const char *tag, uint64_t rotate, More more, int options = 0) {
    Corpus c;
    c.owner = std::make_shared<ScratchDir>(tag);
    c.dir = c.owner->path();
    actracer_t *w = open_writer(c.dir, rotate, options, &c.error);
    if (w == nullptr) return c;
    RecordMaker maker(kTypical);
    while (more(c, w)) {
        // Taken before the append, since afterwards tba has moved on. If seqno is unchanged, the
        // frame began at the old end of file; if it changed, the frame opened a new file.
        uint32_t before = w->ts.tba;
        int seq = w->ts.seqno;
        if (!w->append_record(w, maker.make(uint64_t(c.records) + 1))) {
            c.error = "append_record failed while building " + std::string(tag);
            break;
        }
        c.records++;
        c.last_frame = w->ts.seqno == seq ? before : TRC_FIRST_FRAME_OFFSET;
        // The nominal size, not the measured one, so the read corpora stop at a predictable record
        // count.
        c.bytes += frame_size(kTypical);
    }
    c.files = w->ts.seqno;
    // An earlier append error is kept in preference to this one.
    if (!w->tflush(w) && c.error.empty()) c.error = "tflush failed";
    w->tfree(w);
    return c;
}

} // namespace

const Corpus &read_corpus() {
    static const Corpus c = [] {
        const uint64_t total = scaled_bytes(256 * kMiB, 4 * kMiB);
        return write_trace("read", rotation_size(),
                           [total](const Corpus &c, actracer_t *) { return c.bytes < total; });
    }();
    return c;
}

const Corpus &read_corpus_crc() {
    static const Corpus c = [] {
        const uint64_t total = scaled_bytes(256 * kMiB, 4 * kMiB);
        return write_trace(
            "read_crc", rotation_size(), [total](const Corpus &c, actracer_t *) { return c.bytes < total; },
            TRC_OPT_CHECKSUM);
    }();
    return c;
}

const Corpus &read_corpus_sqlite() {
    static const Corpus c = [] {
        Corpus c;
        c.owner = std::make_shared<ScratchDir>("read-sqlite");
        c.dir = c.owner->path();
        const Corpus &trace = read_corpus();
        SqliteStore db(c.dir + "/records.db");
        RecordMaker maker(kTypical);
        // Uses the same record numbers as the trace, so both stores hold equal data. A short count
        // is reported as an error below.
        for (int64_t i = 1; db.ok() && i <= trace.records; i++) {
            if (!db.insert(*maker.make(uint64_t(i)))) break;
            c.records++;
        }
        if (!db.finish() || c.records != trace.records) c.error = "sqlite: " + db.error();
        c.bytes = trace.bytes;
        return c;
    }();
    return c;
}

namespace {

Corpus files_trace(int files) {
    // Room for the header and two nominal frames, so a third record starts a new file. For 1000
    // files the predicate stops at 1999 records: 999 pairs and one single.
    const uint64_t rotate = TRC_FIRST_FRAME_OFFSET + 2 * frame_size(kTypical);
    // File k holds records 2k - 1 and 2k; the last file one record.
    Corpus c = write_trace("files", rotate, [files](const Corpus &c, actracer_t *) {
        return c.records < 2 * int64_t(files) - 1;
    });
    if (c.error.empty() && c.files != files)
        c.error = "expected " + std::to_string(files) + " files, got " + std::to_string(c.files);
    return c;
}

Corpus single_file(const char *tag, uint64_t size) {
    const uint64_t frame = frame_size(kTypical);
    // By the writer's own end of file: frames of later records are a few
    // bytes longer than the nominal frame (longer integers).
    Corpus c = write_trace(tag, size + kMiB, [size, frame](const Corpus &, actracer_t *w) {
        return std::max<uint64_t>(w->ts.tba, TRC_FIRST_FRAME_OFFSET) + frame + 16 <= size;
    });
    if (c.error.empty() && c.files != 1) c.error = "expected one file, got " + std::to_string(c.files);
    return c;
}

} // namespace

const Corpus &thousand_files() { return many_files(1000); }

// The lock is held during the build, so two callers cannot build the same count twice. References
// stay valid because std::map does not move its elements on insertion.
const Corpus &many_files(int files) {
    static std::mutex lock;
    static std::map<int, Corpus> built;
    std::lock_guard<std::mutex> hold(lock);
    auto it = built.find(files);
    if (it == built.end()) it = built.emplace(files, files_trace(files)).first;
    return it->second;
}

const Corpus &one_big_file() {
    static const Corpus c = single_file("big", rotation_size());
    return c;
}

const Corpus &one_gib_file() {
    static const Corpus c = single_file("gib", scale() < 1 ? scaled_bytes(1024 * kMiB) : 1024 * kMiB);
    return c;
}

const Corpus &large_read_corpus() {
    static const Corpus c = [] {
        const uint64_t total = scaled_bytes(2048 * kMiB, 32 * kMiB);
        return write_trace("read-large", rotation_size(),
                           [total](const Corpus &c, actracer_t *) { return c.bytes < total; });
    }();
    return c;
}

} // namespace zelbench
