/*
 * Turns trace records into key-value pairs and back. On the way in, a record is packed into one
 * reusable buffer, put under its sequence key, and optionally indexed by its transaction's change
 * number; puts gather in the store's open batch until enough records are pending. On the way out,
 * a stored value is unpacked, its shape checked, and its fields copied into a single record that
 * the next decode overwrites.
 */
#include "kv_store.h"

#include <cstring>

#include "records.h"

namespace zelbench {

namespace {

// Most significant byte first, so byte order equals numeric order: 1 is 00 00 00 01 and 256 is 00
// 00 01 00, whereas little-endian bytes would sort 256 before 1.
void put_be32(std::string &out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// msgpack keeps negative integers in i64 and the others in u64, so the type tag picks the union
// member.
int64_t as_int(const msgpack_object &o) {
    return o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER ? o.via.i64 : int64_t(o.via.u64);
}

// A bin field into a fixed text field, cut to fit and terminated.
bool copy_text(const msgpack_object &o, char *field, size_t width) {
    if (o.type != MSGPACK_OBJECT_BIN) return false;
    // One byte is kept for the terminator, so width must be at least 1: a 10-byte value in an
    // 8-byte field keeps 7 bytes.
    size_t n = o.via.bin.size < width - 1 ? o.via.bin.size : width - 1;
    memcpy(field, o.via.bin.ptr, n);
    field[n] = '\0';
    return true;
}

bool is_array(const msgpack_object &o, uint32_t size) {
    return o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == size;
}

} // namespace

std::string kv_record_key(uint32_t sequence) {
    std::string k(1, kKvRecordPrefix);
    put_be32(k, sequence);
    return k;
}

std::string kv_dsn_key(const ACDSN &dsn) {
    std::string k(1, 'd');
    put_be32(k, dsn.high);
    put_be32(k, dsn.wrap);
    put_be32(k, dsn.base);
    return k;
}

const std::vector<KvKind> &kv_kinds() {
    static const std::vector<KvKind> kinds = {
#ifdef ZEL_BENCH_LEVELDB
        {"leveldb", &open_leveldb},
#endif
#ifdef ZEL_BENCH_ROCKSDB
        {"rocksdb", &open_rocksdb},
#endif
    };
    return kinds;
}

KvWriter::KvWriter(KvStore &store, bool index) : store_(store), index_(index) {
    msgpack_sbuffer_init(&sb_);
    msgpack_packer_init(&pk_, &sb_, msgpack_sbuffer_write);
}

KvWriter::~KvWriter() { msgpack_sbuffer_destroy(&sb_); }

bool KvWriter::append(const tracing_record &rec) {
    // Rewinds the buffer but keeps its allocation for the next record.
    sb_.size = 0;
    pack_body(&pk_, rec);
    const std::string key = kv_record_key(uint32_t(rec.header.sequence));
    store_.put(key, std::string_view(sb_.data, sb_.size));
    // The index entry joins the same batch as its record, and holds the record's key, so a lookup
    // needs a second get.
    if (index_ && rec.header.tx_index == 0) store_.put(kv_dsn_key(rec.transaction.commit_dsn), key);
    // Counts records, not puts; true here means queued, not yet committed.
    if (++pending_ < kKvBatch) return true;
    pending_ = 0;
    return store_.write();
}

// Must be called after the last append, since the destructor does not write a partial batch.
bool KvWriter::finish() {
    if (pending_ == 0) return true;
    pending_ = 0;
    return store_.write();
}

KvDecoder::KvDecoder() : cols_(1) { msgpack_unpacked_init(&unpacked_); }

KvDecoder::~KvDecoder() { msgpack_unpacked_destroy(&unpacked_); }

// On false the record may be partly overwritten.
bool KvDecoder::decode(std::string_view value) {
    size_t off = 0;
    if (msgpack_unpack_next(&unpacked_, value.data(), value.size(), &off) != MSGPACK_UNPACK_SUCCESS) return false;
    const msgpack_object &body = unpacked_.data;
    if (!is_array(body, 3) || !is_array(body.via.array.ptr[0], 12) || !is_array(body.via.array.ptr[2], 3))
        return false;
    const msgpack_object *f = body.via.array.ptr[0].via.array.ptr;
    tracing_record_header &h = rec_.header;
    h.command = uint8_t(as_int(f[0]));
    h.type = uint8_t(as_int(f[1]));
    h.data_length = int32_t(as_int(f[2]));
    if (!copy_text(f[3], h.timestamp, sizeof h.timestamp)) return false;
    h.sequence = int32_t(as_int(f[4]));
    h.block = int32_t(as_int(f[5]));
    h.offset = int32_t(as_int(f[6]));
    h.tx_index = int16_t(as_int(f[7]));
    h.tx_continue = uint8_t(as_int(f[8]));
    h.col_count = int16_t(as_int(f[9]));
    if (!copy_text(f[10], h.schema, sizeof h.schema) || !copy_text(f[11], h.object, sizeof h.object)) return false;

    const msgpack_object *t = body.via.array.ptr[2].via.array.ptr;
    tracing_record_transaction &tx = rec_.transaction;
    if (!copy_text(t[0], tx.rowid, sizeof tx.rowid) || !is_array(t[1], 3) ||
        !copy_text(t[2], tx.tx_id, sizeof tx.tx_id))
        return false;
    const msgpack_object *d = t[1].via.array.ptr;
    tx.commit_dsn = ACDSN{uint32_t(as_int(d[0])), uint32_t(as_int(d[1])), uint32_t(as_int(d[2]))};

    const msgpack_object &arr = body.via.array.ptr[1];
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (h.col_count < 0 || !is_array(arr, uint32_t(h.col_count))) return false;
    // Grows only, so entries past col_count can be left from earlier records.
    if (cols_.size() < size_t(h.col_count)) cols_.resize(size_t(h.col_count));
    for (uint32_t c = 0; c < arr.via.array.size; c++) {
        if (!is_array(arr.via.array.ptr[c], 6)) return false;
        const msgpack_object *v = arr.via.array.ptr[c].via.array.ptr;
        tracing_record_data &col = cols_[c];
        col.colno = int16_t(as_int(v[0]));
        col.flag = uint8_t(as_int(v[1]));
        col.type = int16_t(as_int(v[2]));
        col.is_null = uint8_t(as_int(v[3]));
        col.length = uint32_t(as_int(v[4])) & 0xFFFF;
        if (!copy_text(v[5], col.str, TRC_VALUE_LEN)) return false;
    }
    // Set again each time because a resize may move the array.
    rec_.data = cols_.data();
    return true;
}

} // namespace zelbench
