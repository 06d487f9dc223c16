/*
 * Builds the inputs and checks that the fuzz harnesses share. A scratch directory is made on first
 * use and kept for the whole process; crafted headers and frames are assembled in memory and
 * written there as trace files. The reference record passes once through the library's writer, and
 * its encoded body is cut out of the resulting file, so harnesses can frame it again and later
 * compare what the reader returns. For arbitrary bodies, msgpack-c serves as a second decoder
 * whose result is compared with the reader's. A failed check ends in fail(), which aborts.
 */
#include "fuzzutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <msgpack.h>

#include "common/qlibc.h"

namespace zelfuzz {

void fail(const char *what) {
    fprintf(stderr, "zelfuzz: check failed: %s\n", what);
    // abort() does not run atexit handlers, so remove_scratch is skipped and the files of the
    // failing input stay on disk.
    abort();
}

namespace {

// Under ZEL_FUZZ_SCRATCH when set (scripts/fuzz removes that directory
// afterwards, since a process that crashes or is stopped leaves its scratch
// behind), else on /dev/shm, else under TMPDIR.
std::string make_scratch() {
    const char *given = getenv("ZEL_FUZZ_SCRATCH");
    // An empty variable counts as unset. If the chosen base is not writable, the next choice is
    // TMPDIR, even when the base came from ZEL_FUZZ_SCRATCH.
    std::string base = given && *given ? given : "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
        const char *t = getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/zelfuzz-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and tmpl then holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    return tmpl;
}

void remove_scratch() {
    std::error_code ec;
    // The error_code form is used because this runs as an exit handler, where an escaping
    // exception would terminate the process.
    std::filesystem::remove_all(scratch_dir(), ec);
}

} // namespace

const std::string &scratch_dir() {
    // Never destroyed, so that the exit handler that removes it can use it.
    static const std::string *dir = [] {
        auto *d = new std::string(make_scratch());
        // Registered once, inside the static's initialiser. The handler calls scratch_dir() again
        // at exit, by which time the pointer is set, so no second directory is made.
        atexit(remove_scratch);
        return d;
    }();
    return *dir;
}

// Empties the directory but keeps it, since scratch_dir() returns the same path for the life of
// the process. Subdirectories go too, with all they hold.
void clear_scratch() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(scratch_dir(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

void seal_header(tracing_file_header *h) {
    zeltest::fix_checksum(h);
}

tracing_file_header make_header(bool current, ACDSN begin_dsn, ACDSN end_dsn) {
    tracing_file_header h;
    // Zeroing the whole struct gives padding and unset fields fixed values, so equal arguments
    // produce equal header bytes.
    memset(&h, 0, sizeof h);
    qstrcpy(h.extract.alias, sizeof h.extract.alias, "fz");
    qstrcpy(h.extract.version, sizeof h.extract.version, TRC_WRITER_VERSION);
    qstrcpy(h.extract.begin_timestamp, sizeof h.extract.begin_timestamp, "2026-01-01 00:00:00");
    h.extract.begin_commit_dsn = begin_dsn;
    if (current) {
        // A current file has no end yet: its end timestamp is filled with 0xFF bytes and its end
        // change number is FFPADDING. The end_dsn argument is ignored in this branch.
        memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
        h.extract.end_commit_dsn = FFPADDING;
    } else {
        qstrcpy(h.extract.end_timestamp, sizeof h.extract.end_timestamp, "2026-01-01 00:00:01");
        h.extract.end_commit_dsn = end_dsn;
    }
    // Sealing comes last because the checksum must match the finished fields. A caller that
    // changes the header afterwards has to call seal_header again.
    seal_header(&h);
    return h;
}

// Both brackets repeat the index and length, but the opener alone carries the file offset; the
// closer has 0 there. The length field is 16 bits wide, so len must not exceed 65535: a body of
// 65536 bytes would be announced as 0.
Bytes make_frame(int32_t index, uint32_t tba, const uint8_t *body, size_t len) {
    tracing_record_bracket opener{index, TRC_FLAG_OPENER, 0, static_cast<uint16_t>(len), tba};
    tracing_record_bracket closer{index, TRC_FLAG_CLOSER, 0, static_cast<uint16_t>(len), 0};
    Bytes out(TRC_FRAME_OVERHEAD + len);
    memcpy(out.data(), &opener, TRC_BRACKET_SIZE);
    // An empty body may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (len > 0) memcpy(out.data() + TRC_BRACKET_SIZE, body, len);
    memcpy(out.data() + TRC_BRACKET_SIZE + len, &closer, TRC_BRACKET_SIZE);
    return out;
}

namespace {

Reference build_reference() {
    Reference r;
    // Fields not assigned below, such as block, offset and tx_index, stay 0, and equals_reference
    // compares them as well.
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
    // Copies no terminator; the zero after "abc" comes from the memset above. The count matches
    // the length of 3 set just before.
    memcpy(r.col.str, "abc", 3);
    // Lets the writer find the column during the append below. Later comparisons read r.col
    // directly rather than through this pointer.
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
    // The path belongs to the writer, so it is copied before tfree ends the writer's life.
    snprintf(path, sizeof path, "%s", w->filepath);
    w->tfree(w);
    Bytes file = read_file(path);
    // Guards the copy of the opener below, which would otherwise read past the end of a short
    // file.
    if (file.size() < TRC_FIRST_FRAME_OFFSET + TRC_FRAME_OVERHEAD) fail("reference frame missing");
    tracing_record_bracket opener;
    memcpy(&opener, file.data() + TRC_FIRST_FRAME_OFFSET, sizeof opener);
    const uint8_t *body = file.data() + TRC_FIRST_FRAME_OFFSET + TRC_BRACKET_SIZE;
    // Exact equality shows that a single frame follows the header: with a 100-byte body, the file
    // must be the first frame offset plus the overhead plus 100 bytes long.
    if (file.size() != TRC_FIRST_FRAME_OFFSET + TRC_FRAME_OVERHEAD + opener.length)
        fail("reference trace is not one frame");
    r.body.assign(body, body + opener.length);
    std::filesystem::remove_all(dir);
    return r;
}

} // namespace

const Reference &reference() {
    // Built on the first call and shared afterwards. A harness can call this at start-up so that
    // the writer's work does not fall within an input's run.
    static const Reference r = build_reference();
    return r;
}

// Compares members rather than raw structs, so padding and bytes after a text's terminator do not
// matter. The column count must match the reference's 1 before got.data[0] is read.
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

// The search is bounded by the field's width, so a field without a zero byte is reported instead
// of being read beyond its end.
bool terminated(const char *field, size_t width) { return memchr(field, 0, width) != nullptr; }

} // namespace

// Takes over the column array and the raw body, which must be null or come from malloc, and nulls
// both pointers after freeing them. The rec and buf structs remain the caller's.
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
            // Reads as many bytes as the opener announced, so a sanitizer can report a body buffer
            // allocated shorter than that.
            for (size_t k = 0; k < buf->opener.length; ++k)
                sum += static_cast<unsigned char>(buf->data[k]);
        }
        free(buf->data);
        buf->data = nullptr;
    }
    // Keep the reads from being optimised away.
    asm volatile("" : : "r"(sum));
}

namespace {

// msgpack-c gives non-negative and negative integers different types, so a signed field has to
// accept both.
bool is_int(const msgpack_object &o) {
    return o.type == MSGPACK_OBJECT_POSITIVE_INTEGER || o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER;
}
bool is_array(const msgpack_object &o, uint32_t n) {
    return o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == n;
}
// Indexes are not checked against the array's size; callers establish it with is_array first.
bool ints(const msgpack_object *o, std::initializer_list<int> at) {
    for (int i : at)
        if (!is_int(o[i])) return false;
    return true;
}
bool bins(const msgpack_object *o, std::initializer_list<int> at) {
    for (int i : at)
        if (o[i].type != MSGPACK_OBJECT_BIN) return false;
    return true;
}
int64_t bits(const msgpack_object &o) {
    // Values above INT64_MAX turn negative but keep their 64 bits: 2^64-1 becomes -1. Range checks
    // for >= 0 therefore refuse them, while a cast to a narrower field still takes the right low
    // bits.
    return o.type == MSGPACK_OBJECT_POSITIVE_INTEGER ? static_cast<int64_t>(o.via.u64) : o.via.i64;
}
// The text rule: up to the first zero byte of at most width - 1 bytes, then
// zero bytes up to that index.
void text(char *field, size_t width, const msgpack_object &o) {
    // For width 20 and 25 bytes without a zero, n and k are both 19 and one zero lands at index
    // 19. For the five bytes "ab", zero, "cd", k is 2 and indexes 2 to 5 are zeroed. Bytes beyond
    // index n keep their old content.
    const size_t n = std::min<size_t>(o.via.bin.size, width - 1);
    size_t k = 0;
    while (k < n && o.via.bin.ptr[k] != 0) ++k;
    memcpy(field, o.via.bin.ptr, k);
    memset(field + k, 0, n - k + 1);
}

bool same_text(const char *a, const char *b, size_t width) {
    const size_t n = strnlen(b, width);
    // Comparing n + 1 bytes includes the terminator, so a longer text in a with the same beginning
    // differs. What follows the terminator is not compared.
    return n < width && memcmp(a, b, n + 1) == 0;
}

} // namespace

void write_reference_file(const std::string &path) {
    const Reference &ref = reference();
    tracing_file_header h = make_header(true, ACDSN{0, 0, 100}, ACDSN{});
    Bytes f(reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h) + sizeof h);
    // The frame directly follows the header, so the offset stated in its opener is right as long
    // as sizeof h equals TRC_FIRST_FRAME_OFFSET.
    Bytes frame = make_frame(1, TRC_FIRST_FRAME_OFFSET, ref.body.data(), ref.body.size());
    f.insert(f.end(), frame.begin(), frame.end());
    write_file(path, f.data(), f.size());
}

bool unpack_with_msgpack(const uint8_t *body, size_t n, tracing_record *out,
                         std::vector<tracing_record_data> *columns) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    // Requiring off == n refuses a body with bytes left over after its first complete value.
    const bool whole = msgpack_unpack_next(&u, reinterpret_cast<const char *>(body), n, &off) ==
                           MSGPACK_UNPACK_SUCCESS &&
                       off == n;
    const msgpack_object &root = u.data;
    // The root holds three arrays: 12 header values, the columns, and 3 transaction values. Each
    // test relies on the one before it, so the order of the && terms matters.
    bool ok = whole && is_array(root, 3) && is_array(root.via.array.ptr[0], 12) &&
              root.via.array.ptr[1].type == MSGPACK_OBJECT_ARRAY && is_array(root.via.array.ptr[2], 3);
    const msgpack_object *h = ok ? root.via.array.ptr[0].via.array.ptr : nullptr;
    const msgpack_object *t = ok ? root.via.array.ptr[2].via.array.ptr : nullptr;
    ok = ok && ints(h, {0, 1, 2, 4, 5, 6, 7, 8, 9}) && bins(h, {3, 10, 11}) && bins(t, {0, 2}) &&
         is_array(t[1], 3) && ints(t[1].via.array.ptr, {0, 1, 2});
    const msgpack_object_array cols = ok ? root.via.array.ptr[1].via.array : msgpack_object_array{};
    // The announced count must equal the number of columns present and fit the 16-bit col_count;
    // 40000 would turn negative there.
    ok = ok && bits(h[9]) >= 0 && bits(h[9]) <= INT16_MAX && bits(h[9]) == cols.size;
    for (uint32_t i = 0; ok && i < cols.size; ++i) {
        const msgpack_object &c = cols.ptr[i];
        ok = is_array(c, 6) && ints(c.via.array.ptr, {0, 1, 2, 3, 4}) && bins(c.via.array.ptr, {5}) &&
             bits(c.via.array.ptr[4]) >= 0 && bits(c.via.array.ptr[4]) <= TRC_VALUE_LEN;
    }
    if (ok) {
        // The same 0xA5 fill that the caller gives the reader's record before reading. Padding and
        // bytes behind short texts then agree, which the memcmp in same_as_msgpack depends on. On
        // a refused body, out and columns are left untouched.
        memset(out, 0xA5, sizeof *out);
        out->data = nullptr;
        tracing_record_header &oh = out->header;
        // Casts keep the low bits instead of refusing large values: a command of 300 becomes 44,
        // and -1 becomes 255.
        oh.command = static_cast<uint8_t>(bits(h[0]));
        oh.type = static_cast<uint8_t>(bits(h[1]));
        oh.data_length = static_cast<int32_t>(bits(h[2]));
        text(oh.timestamp, sizeof oh.timestamp, h[3]);
        oh.sequence = static_cast<int32_t>(bits(h[4]));
        oh.block = static_cast<int32_t>(bits(h[5]));
        oh.offset = static_cast<int32_t>(bits(h[6]));
        oh.tx_index = static_cast<int16_t>(bits(h[7]));
        oh.tx_continue = static_cast<uint8_t>(bits(h[8]));
        oh.col_count = static_cast<int16_t>(bits(h[9]));
        text(oh.schema, sizeof oh.schema, h[10]);
        text(oh.object, sizeof oh.object, h[11]);
        columns->assign(cols.size, tracing_record_data{});
        for (uint32_t i = 0; i < cols.size; ++i) {
            const msgpack_object *c = cols.ptr[i].via.array.ptr;
            tracing_record_data &d = (*columns)[i];
            memset(&d, 0xA5, sizeof d);
            d.colno = static_cast<int16_t>(bits(c[0]));
            d.flag = static_cast<uint8_t>(bits(c[1]));
            d.type = static_cast<int16_t>(bits(c[2]));
            d.is_null = static_cast<uint8_t>(bits(c[3]));
            d.length = static_cast<uint32_t>(bits(c[4]));
            text(d.str, sizeof d.str, c[5]);
        }
        tracing_record_transaction &ot = out->transaction;
        text(ot.rowid, sizeof ot.rowid, t[0]);
        const msgpack_object *w = t[1].via.array.ptr;
        ot.commit_dsn = ACDSN{static_cast<uint32_t>(bits(w[0])), static_cast<uint32_t>(bits(w[1])),
                              static_cast<uint32_t>(bits(w[2]))};
        text(ot.tx_id, sizeof ot.tx_id, t[2]);
    }
    // Frees the object tree that root, h, t and cols point into, so it has to follow the last use
    // of them. It runs for refused bodies too.
    msgpack_unpacked_destroy(&u);
    return ok;
}

bool same_as_msgpack(const tracing_record &got, const tracing_record &want,
                     const std::vector<tracing_record_data> &want_columns) {
    // Header and transaction: both were 0xA5 before their texts were
    // written, so the whole structs compare, bytes past the texts included.
    if (memcmp(&got.header, &want.header, sizeof want.header) != 0 ||
        memcmp(&got.transaction, &want.transaction, sizeof want.transaction) != 0)
        return false;
    // Ensures got.data is indexed no further than its own column count in the loop below.
    if (got.header.col_count != static_cast<int16_t>(want_columns.size())) return false;
    for (size_t i = 0; i < want_columns.size(); ++i) {
        const tracing_record_data &g = got.data[i];
        const tracing_record_data &w = want_columns[i];
        // Columns are compared by member and text, not as whole structs, because the reader
        // allocates this array itself and the caller cannot fill it with 0xA5 beforehand.
        if (g.colno != w.colno || g.flag != w.flag || g.type != w.type || g.is_null != w.is_null ||
            g.length != w.length || !same_text(g.str, w.str, sizeof w.str))
            return false;
    }
    return true;
}

} // namespace zelfuzz
