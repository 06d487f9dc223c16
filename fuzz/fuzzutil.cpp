#include "fuzzutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "qlibc.h"

namespace zelfuzz {

void fail(const char *what) {
    fprintf(stderr, "zelfuzz: check failed: %s\n", what);
    abort();
}

namespace {

// Under ZEL_FUZZ_SCRATCH when set (scripts/fuzz removes that directory
// afterwards, since a process that crashes or is stopped leaves its scratch
// behind), else on /dev/shm, else under TMPDIR.
std::string make_scratch() {
    const char *given = getenv("ZEL_FUZZ_SCRATCH");
    std::string base = given && *given ? given : "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
        const char *t = getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/zelfuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    return tmpl;
}

void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
}

} // namespace

const std::string &scratch_dir() {
    // Never destroyed, so that the exit handler that removes it can use it.
    static const std::string *dir = [] {
        auto *d = new std::string(make_scratch());
        atexit(remove_scratch);
        return d;
    }();
    return *dir;
}

void write_file(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("open for writing");
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) fail("write");
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

Bytes read_file(const std::string &path) {
    Bytes out;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) fail("open for reading");
    uint8_t chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(fp);
    return out;
}

void clear_scratch() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(scratch_dir(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

void seal_header(tracing_file_header *h) {
    h->meta.cksum = 0;
    h->meta.cksum = qhashmurmur3_32(h, sizeof *h);
}

tracing_file_header make_header(bool current, ACDSN begin_dsn, ACDSN end_dsn) {
    tracing_file_header h;
    memset(&h, 0, sizeof h);
    qstrcpy(h.extract.alias, sizeof h.extract.alias, "fz");
    qstrcpy(h.extract.version, sizeof h.extract.version, TRC_WRITER_VERSION);
    qstrcpy(h.extract.begin_timestamp, sizeof h.extract.begin_timestamp, "2026-01-01 00:00:00");
    h.extract.begin_commit_dsn = begin_dsn;
    if (current) {
        memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
        h.extract.end_commit_dsn = FFPADDING;
    } else {
        qstrcpy(h.extract.end_timestamp, sizeof h.extract.end_timestamp, "2026-01-01 00:00:01");
        h.extract.end_commit_dsn = end_dsn;
    }
    seal_header(&h);
    return h;
}

Bytes make_frame(int32_t index, uint32_t tba, const uint8_t *body, size_t len) {
    tracing_record_bracket opener{index, TRC_FLAG_OPENER, 0, static_cast<uint16_t>(len), tba};
    tracing_record_bracket closer{index, TRC_FLAG_CLOSER, 0, static_cast<uint16_t>(len), 0};
    Bytes out(TRC_FRAME_OVERHEAD + len);
    memcpy(out.data(), &opener, TRC_BRACKET_SIZE);
    if (len > 0) memcpy(out.data() + TRC_BRACKET_SIZE, body, len);
    memcpy(out.data() + TRC_BRACKET_SIZE + len, &closer, TRC_BRACKET_SIZE);
    return out;
}

namespace {

Reference build_reference() {
    Reference r;
    memset(&r.rec, 0, sizeof r.rec);
    memset(&r.col, 0, sizeof r.col);
    r.rec.header.command = 3;
    r.rec.header.type = 7;
    r.rec.header.data_length = 42;
    qstrcpy(r.rec.header.timestamp, TRC_TIMESTAMP_LEN, "2026-01-01 00:00:00.5");
    r.rec.header.sequence = 9;
    r.rec.header.col_count = 1;
    qstrcpy(r.rec.header.schema, TRC_SCHEMA_LEN, "shop");
    qstrcpy(r.rec.header.object, TRC_OBJECT_LEN, "orders");
    r.col.colno = 1;
    r.col.type = 2;
    r.col.length = 3;
    memcpy(r.col.str, "abc", 3);
    r.rec.data = &r.col;
    qstrcpy(r.rec.transaction.rowid, TRC_ROWID_LEN, "AAAB");
    r.rec.transaction.commit_dsn = ACDSN{0, 0, 500};
    qstrcpy(r.rec.transaction.tx_id, TRC_TXID_LEN, "tx-1");

    // Let the library's writer frame it, then take the body back out.
    const std::string dir = scratch_dir() + "/reference";
    std::filesystem::create_directories(dir);
    actracer_t *w = actracer("ref", dir.c_str(), 0, 0, TRC_OPT_FLUSH);
    if (w == nullptr) fail("actracer for the reference record");
    ACDSN begin{0, 0, 1};
    char ts[] = "2026-01-01 00:00:00";
    w->set_extract(w, &begin, ts);
    if (!w->append_record(w, &r.rec)) fail("append of the reference record");
    char path[TRC_PATH_MAX];
    snprintf(path, sizeof path, "%s", w->filepath);
    w->tfree(w);
    Bytes file = read_file(path);
    if (file.size() < TRC_FIRST_FRAME_OFFSET + TRC_FRAME_OVERHEAD) fail("reference frame missing");
    tracing_record_bracket opener;
    memcpy(&opener, file.data() + TRC_FIRST_FRAME_OFFSET, sizeof opener);
    const uint8_t *body = file.data() + TRC_FIRST_FRAME_OFFSET + TRC_BRACKET_SIZE;
    if (file.size() != TRC_FIRST_FRAME_OFFSET + TRC_FRAME_OVERHEAD + opener.length)
        fail("reference trace is not one frame");
    r.body.assign(body, body + opener.length);
    std::filesystem::remove_all(dir);
    return r;
}

} // namespace

const Reference &reference() {
    static const Reference r = build_reference();
    return r;
}

bool equals_reference(const tracing_record &got) {
    const Reference &r = reference();
    const tracing_record_header &a = got.header, &b = r.rec.header;
    if (a.command != b.command || a.type != b.type || a.data_length != b.data_length ||
        strcmp(a.timestamp, b.timestamp) != 0 || a.sequence != b.sequence ||
        a.block != b.block || a.offset != b.offset || a.tx_index != b.tx_index ||
        a.tx_continue != b.tx_continue || a.col_count != b.col_count ||
        strcmp(a.schema, b.schema) != 0 || strcmp(a.object, b.object) != 0)
        return false;
    if (got.data == nullptr) return false;
    const tracing_record_data &c = got.data[0];
    if (c.colno != r.col.colno || c.flag != r.col.flag || c.type != r.col.type ||
        c.is_null != r.col.is_null || c.length != r.col.length ||
        memcmp(c.str, r.col.str, r.col.length) != 0)
        return false;
    const tracing_record_transaction &x = got.transaction, &y = r.rec.transaction;
    return strcmp(x.rowid, y.rowid) == 0 && dsncmp(&x.commit_dsn, &y.commit_dsn) == 0 &&
           strcmp(x.tx_id, y.tx_id) == 0;
}

namespace {

bool terminated(const char *field, size_t width) { return memchr(field, 0, width) != nullptr; }

} // namespace

void check_and_release(tracing_record *rec, tracing_record_buffer *buf) {
    const tracing_record_header &h = rec->header;
    ZF_CHECK(h.col_count >= 0);
    ZF_CHECK(terminated(h.timestamp, TRC_TIMESTAMP_LEN));
    ZF_CHECK(terminated(h.schema, TRC_SCHEMA_LEN));
    ZF_CHECK(terminated(h.object, TRC_OBJECT_LEN));
    ZF_CHECK(terminated(rec->transaction.rowid, TRC_ROWID_LEN));
    ZF_CHECK(terminated(rec->transaction.tx_id, TRC_TXID_LEN));
    ZF_CHECK(h.col_count == 0 || rec->data != nullptr);
    // Touch every byte of the array so that a short allocation shows.
    unsigned sum = 0;
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &c = rec->data[i];
        const auto *p = reinterpret_cast<const unsigned char *>(&c);
        for (size_t k = 0; k < sizeof c; ++k) sum += p[k];
        ZF_CHECK(terminated(c.str, TRC_VALUE_LEN));
        // A caller reads `length` bytes of `str`; it must stay inside it.
        ZF_CHECK(c.length <= TRC_VALUE_LEN);
    }
    free(rec->data);
    rec->data = nullptr;
    if (buf != nullptr) {
        if (buf->data != nullptr) {
            for (size_t k = 0; k < buf->opener.length; ++k)
                sum += static_cast<unsigned char>(buf->data[k]);
        }
        free(buf->data);
        buf->data = nullptr;
    }
    // Keep the reads from being optimised away.
    asm volatile("" : : "r"(sum));
}

} // namespace zelfuzz
