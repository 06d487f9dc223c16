// Writes the seed corpora of the harnesses from a real trace.
//
//   fuzz_make_seeds OUTDIR
//
// The library's writer makes a small trace with size rotation (several
// closed files and a current one) from records of varied shape; the seeds
// are its files, their frames and their bodies, laid out as each harness
// reads its input (see the harness sources).  OUTDIR/<harness>/ receives
// one file per seed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzutil.h"
#ifdef ZF_WITH_JSONL
#include "json_out.h"
#endif

namespace fs = std::filesystem;
using namespace zelfuzz;

namespace {

void put(const fs::path &dir, const std::string &name, const Bytes &b) {
    fs::create_directories(dir);
    write_file((dir / name).string(), b.data(), b.size());
}

Bytes with_control(uint8_t ctrl, uint16_t param, const uint8_t *p, size_t n) {
    Bytes out{ctrl, static_cast<uint8_t>(param & 0xFF), static_cast<uint8_t>(param >> 8)};
    out.insert(out.end(), p, p + n);
    return out;
}

// Records of varied shape: no columns, texts of full width, binary values,
// continued transactions, a null column.  The first half in frames without
// checksum, the rest by a writer with TRC_OPT_CHECKSUM that continues the
// newest file: the seeds hold frames of both forms, one file both.
void write_trace(const std::string &dir) {
    actracer_t *w = actracer("seed", dir.c_str(), 3000, 0, TRC_OPT_FLUSH);
    if (w == nullptr) fail("actracer");
    ACDSN begin{0, 0, 1};
    char ts[] = "2026-01-01 00:00:00";
    w->set_extract(w, &begin, ts);
    static tracing_record_data cols[4];
    for (int i = 0; i < 14; ++i) {
        if (i == 7) {
            w->tfree(w);
            w = actracer("seed", dir.c_str(), 3000, 0, TRC_OPT_FLUSH | TRC_OPT_CHECKSUM);
            if (w == nullptr || !w->load_header(w, nullptr)) fail("actracer with checksums");
        }
        tracing_record rec;
        memset(&rec, 0, sizeof rec);
        memset(cols, 0, sizeof cols);
        rec.header.command = static_cast<uint8_t>(1 + i % 3);
        rec.header.type = static_cast<uint8_t>(i);
        rec.header.data_length = 100 * i;
        snprintf(rec.header.timestamp, TRC_TIMESTAMP_LEN, "2026-01-01 00:00:%02d.%06d", i, i);
        rec.header.sequence = i;
        rec.header.block = -i;
        rec.header.offset = 1 << (i % 31);
        rec.header.tx_index = static_cast<int16_t>(i % 3);
        rec.header.tx_continue = static_cast<uint8_t>(i % 2);
        rec.header.col_count = static_cast<int16_t>(i % 5);
        if (i == 5) memset(rec.header.schema, 'S', TRC_SCHEMA_LEN - 1);
        else snprintf(rec.header.schema, TRC_SCHEMA_LEN, "app");
        snprintf(rec.header.object, TRC_OBJECT_LEN, "table_%d", i % 4);
        for (int c = 0; c < rec.header.col_count; ++c) {
            cols[c].colno = static_cast<int16_t>(c + 1);
            cols[c].type = static_cast<int16_t>(c);
            cols[c].is_null = c == 3;
            // Short values, one past the one-byte integer range, one of
            // the largest a reader gives back whole, and an empty one.
            static const uint32_t lengths[4] = {3, 200, 83, 0};
            cols[c].length = i == 9 && c == 1 ? TRC_VALUE_LEN - 1 : lengths[c];
            for (uint32_t k = 0; k < cols[c].length; ++k)
                cols[c].str[k] = static_cast<char>(c == 2 ? 0x80 + k : 'a' + k % 26);
        }
        rec.data = cols;
        snprintf(rec.transaction.rowid, TRC_ROWID_LEN, "AAAR%04d", i);
        rec.transaction.commit_dsn = ACDSN{0, static_cast<uint32_t>(i / 7), 10u + 10u * i};
        snprintf(rec.transaction.tx_id, TRC_TXID_LEN, "%d.%d", i / 3, i);
        if (!w->append_record(w, &rec)) fail("append_record");
    }
    w->tfree(w);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const std::string trace = scratch_dir() + "/trace";
    fs::create_directories(trace);
    write_trace(trace);

    int files = 0, bodies = 0;
    for (int seq = 1;; ++seq) {
        char path[TRC_PATH_MAX];
        snprintf(path, sizeof path, "%s/seed_%06d.trc", trace.c_str(), seq);
        if (!fs::exists(path)) break;
        ++files;
        const Bytes f = read_file(path);
        const std::string tag = "file" + std::to_string(seq);

        put(out / "check", tag, f);
        put(out / "check", tag + "-cut", Bytes(f.begin(), f.begin() + static_cast<long>(f.size() * 3 / 4)));

        const uint8_t *frames = f.data() + TRC_FIRST_FRAME_OFFSET;
        const size_t frames_len = f.size() - TRC_FIRST_FRAME_OFFSET;
        tracing_file_header h;
        memcpy(&h, f.data(), sizeof h);
        const uint8_t current = dsncmp(&h.extract.end_commit_dsn, &FFPADDING) == 0 ? 1 : 0;
        // Plain reading, threadsafe with buffers, seek_record 2,
        // seek_position to the second frame (filled below), seek_scn.
        struct { uint8_t ctrl; uint16_t param; const char *name; } modes[] = {
            {0, 0, "read"}, {2 | 16, 0, "shared-buffer"}, {4, 2, "record2"},
            {8, 0, "position"}, {12, 40, "dsn40"}};
        for (auto &m : modes) {
            uint16_t param = m.param;
            if (m.ctrl == 8) {
                tracing_record_bracket op;
                memcpy(&op, frames, sizeof op);
                param = static_cast<uint16_t>(TRC_FIRST_FRAME_OFFSET + TRC_FRAME_OVERHEAD + op.length);
            }
            put(out / "loader_file", tag + "-" + m.name, with_control(m.ctrl, param, f.data(), f.size()));
            put(out / "loader_frames", tag + "-" + m.name,
                with_control(static_cast<uint8_t>(m.ctrl | current), param, frames, frames_len));
            Bytes scan(1, static_cast<uint8_t>(current));
            scan.insert(scan.end(), frames, frames + frames_len);
            put(out / "scanner", tag + "-" + m.name, scan);
        }

        for (size_t at = 0; at + TRC_FRAME_OVERHEAD <= frames_len;) {
            tracing_record_bracket op;
            memcpy(&op, frames + at, sizeof op);
            const uint8_t *body = frames + at + TRC_BRACKET_SIZE;
            put(out / "decoder", tag + "-body" + std::to_string(op.index), Bytes(body, body + op.length));
            ++bodies;
            at += TRC_FRAME_OVERHEAD + op.length;
        }
    }
    if (files < 2) fail("the seed trace did not rotate");

    const char *texts[] = {"0", "4096", "10K", "64M", "2G", "1k", " 7m", "18446744073709551615",
                           "17179869184G", "-1", "+5K", "12X", ""};
    int n = 0;
    for (const char *t : texts)
        put(out / "human", "text" + std::to_string(n++), Bytes(t, t + strlen(t)));

#ifdef ZF_WITH_JSONL
    // The records as `dump --format jsonl` prints them, one line per seed.
    actloader_t *l = actloader("seed", trace.c_str(), 0);
    if (l == nullptr) fail("actloader over the seed trace");
    ACDSN zero{0, 0, 0};
    l->search_file_scn(l, &zero);
    l->seek_record(l, 1);
    int lines = 0;
    for (;;) {
        tracing_record rec;
        memset(&rec, 0, sizeof rec);
        tracing_record_buffer buf;
        memset(&buf, 0, sizeof buf);
        const long end = l->get_next_record_with_buffer(l, &rec, &buf);
        if (end <= 0) break;
        zeltrace::Position at{l->filepath, l->ts.seqno, buf.opener.tba, buf.opener.index, buf.opener.length};
        const std::string line = zeltrace::record_json(zel::record::from_c(rec), &at).dump();
        put(out / "jsonl", "line" + std::to_string(lines++), Bytes(line.begin(), line.end()));
        free(rec.data);
        free(buf.data);
    }
    l->tfree(l);
#endif

    printf("seeds: %d files, %d bodies from %s\n", files, bodies, trace.c_str());
    return 0;
}
