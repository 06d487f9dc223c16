#include "corpus.h"

#include "records.h"
#include "sqlite_store.h"
#include "workloads.h"

namespace zelbench {

namespace {

uint64_t rotation_size() { return scale() < 1 ? scaled_bytes(64 * kMiB) : 64 * kMiB; }

// Appends typical records 1, 2, ... while `more` says so.
template <class More>
Corpus write_trace(const char *tag, uint64_t rotate, More more) {
    Corpus c;
    c.owner = std::make_shared<ScratchDir>(tag);
    c.dir = c.owner->path();
    actracer_t *w = open_writer(c.dir, rotate, 0, &c.error);
    if (w == nullptr) return c;
    RecordMaker maker(kTypical);
    while (more(c, w)) {
        uint32_t before = w->ts.tba;
        int seq = w->ts.seqno;
        if (!w->append_record(w, maker.make(uint64_t(c.records) + 1))) {
            c.error = "append_record failed while building " + std::string(tag);
            break;
        }
        c.records++;
        c.last_frame = w->ts.seqno == seq ? before : TRC_FIRST_FRAME_OFFSET;
        c.bytes += frame_size(kTypical);
    }
    c.files = w->ts.seqno;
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

const Corpus &read_corpus_sqlite() {
    static const Corpus c = [] {
        Corpus c;
        c.owner = std::make_shared<ScratchDir>("read-sqlite");
        c.dir = c.owner->path();
        const Corpus &trace = read_corpus();
        SqliteStore db(c.dir + "/records.db");
        RecordMaker maker(kTypical);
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

const Corpus &thousand_files() {
    static const Corpus c = [] {
        const uint64_t rotate = TRC_FIRST_FRAME_OFFSET + 2 * frame_size(kTypical);
        Corpus c = write_trace("thousand", rotate, [](const Corpus &c, actracer_t *w) {
            return w->ts.seqno < 1000 && c.records < 100000;
        });
        if (c.error.empty() && c.files != 1000) c.error = "expected 1000 files, got " + std::to_string(c.files);
        return c;
    }();
    return c;
}

const Corpus &one_big_file() {
    static const Corpus c = [] {
        const uint64_t size = rotation_size();
        const uint64_t frame = frame_size(kTypical);
        Corpus c = write_trace("big", size + kMiB, [size, frame](const Corpus &c, actracer_t *) {
            return TRC_FIRST_FRAME_OFFSET + c.bytes + frame <= size;
        });
        if (c.error.empty() && c.files != 1) c.error = "expected one file, got " + std::to_string(c.files);
        return c;
    }();
    return c;
}

} // namespace zelbench
