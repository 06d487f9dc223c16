/*
 * Writes tracing records into an SQLite table and reads them back, either in full or by change
 * number. SqliteStore::insert packs the column array into a msgpack blob, binds it with the header
 * and transaction fields and steps one prepared statement, opening a transaction on the first row
 * of a batch; finish commits the last partial batch. SqliteScan and SqliteLookup open their own
 * read-only connections and share read_row, which relies on both SELECTs listing the same columns
 * in the same order. The next read overwrites the record they hand out.
 */
#include "sqlite_store.h"

#include <cstring>

#include "records.h"

namespace zelbench {

namespace {

// With 2500 inserts, commits fall after rows 1000 and 2000, and finish commits the other 500.
constexpr int kRowsPerTransaction = 1000;

const char *kSchema =
    "CREATE TABLE IF NOT EXISTS change_record ("
    " id INTEGER PRIMARY KEY,"
    " command INTEGER, type INTEGER, data_length INTEGER, timestamp TEXT,"
    " sequence INTEGER, block INTEGER, offset INTEGER, tx_index INTEGER,"
    " tx_continue INTEGER, col_count INTEGER, schema_name TEXT, object_name TEXT,"
    " columns BLOB, row_id TEXT, dsn_high INTEGER, dsn_wrap INTEGER,"
    " dsn_base INTEGER, tx_id TEXT)";

// Parameters count from 1 but result columns from 0, so the blob is ?13 here and column 12 in
// read_row.
const char *kInsert =
    "INSERT INTO change_record (command, type, data_length, timestamp, sequence,"
    " block, offset, tx_index, tx_continue, col_count, schema_name, object_name,"
    " columns, row_id, dsn_high, dsn_wrap, dsn_base, tx_id)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

const char *kSelect =
    "SELECT command, type, data_length, timestamp, sequence, block, offset,"
    " tx_index, tx_continue, col_count, schema_name, object_name, columns,"
    " row_id, dsn_high, dsn_wrap, dsn_base, tx_id FROM change_record ORDER BY id";

// strnlen stops at the field's width, so a full field needs no terminator. SQLITE_STATIC makes no
// copy: the text must stay unchanged until the statement has been stepped.
void bind_text(sqlite3_stmt *st, int i, const char *text, size_t width) {
    sqlite3_bind_text(st, i, text, int(strnlen(text, width)), SQLITE_STATIC);
}

// Cuts the text to fit its terminator: 12 bytes into a field of 8 keep 7. SQL NULL has length 0
// and gives an empty string.
void column_text(sqlite3_stmt *st, int i, char *field, size_t width) {
    const unsigned char *t = sqlite3_column_text(st, i);
    size_t n = size_t(sqlite3_column_bytes(st, i));
    if (n >= width) n = width - 1;
    if (t) memcpy(field, t, n);
    field[n] = '\0';
}

// msgpack decodes non-negative integers into u64, even those packed from a signed type; only
// negative ones use i64.
int64_t as_int(const msgpack_object &o) {
    return o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER ? o.via.i64 : int64_t(o.via.u64);
}

} // namespace

SqliteStore::SqliteStore(const std::string &path) {
    // Set up before the first early return, because the destructor destroys the buffer in every
    // case.
    msgpack_sbuffer_init(&cols_);
    msgpack_packer_init(&pk_, &cols_, msgpack_sbuffer_write);
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        // A failed open can still leave a handle, which holds the message and must be closed, so
        // the text is copied first.
        error_ = db_ ? sqlite3_errmsg(db_) : "sqlite3_open failed";
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=OFF") || !exec(kSchema))
        return;
    if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        insert_ = nullptr;
    }
}

SqliteStore::~SqliteStore() {
    finish();
    // SQLite will not close a connection with unfinalized statements, hence this order; both calls
    // accept null.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    msgpack_sbuffer_destroy(&cols_);
}

bool SqliteStore::exec(const char *sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error_ = msg ? msg : sql;
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool SqliteStore::insert(const tracing_record &rec) {
    if (pending_ == 0 && !exec("BEGIN")) return false;
    const tracing_record_header &h = rec.header;
    const tracing_record_transaction &t = rec.transaction;
    // Rewinds the buffer but keeps its memory for the next row. Packing comes before the blob is
    // bound, since growth may move cols_.data.
    cols_.size = 0;
    pack_columns(&pk_, rec);
    sqlite3_stmt *st = insert_;
    sqlite3_bind_int(st, 1, h.command);
    sqlite3_bind_int(st, 2, h.type);
    sqlite3_bind_int(st, 3, h.data_length);
    bind_text(st, 4, h.timestamp, sizeof h.timestamp);
    sqlite3_bind_int(st, 5, h.sequence);
    sqlite3_bind_int(st, 6, h.block);
    sqlite3_bind_int(st, 7, h.offset);
    sqlite3_bind_int(st, 8, h.tx_index);
    sqlite3_bind_int(st, 9, h.tx_continue);
    sqlite3_bind_int(st, 10, h.col_count);
    bind_text(st, 11, h.schema, sizeof h.schema);
    bind_text(st, 12, h.object, sizeof h.object);
    sqlite3_bind_blob(st, 13, cols_.data, int(cols_.size), SQLITE_STATIC);
    bind_text(st, 14, t.rowid, sizeof t.rowid);
    // Bound as 64-bit because an unsigned part such as 3000000000 would not fit an int.
    sqlite3_bind_int64(st, 15, t.commit_dsn.high);
    sqlite3_bind_int64(st, 16, t.commit_dsn.wrap);
    sqlite3_bind_int64(st, 17, t.commit_dsn.base);
    bind_text(st, 18, t.tx_id, sizeof t.tx_id);
    int rc = sqlite3_step(st);
    // Resetting lets the next insert bind again; it keeps the error of a failed step, so
    // sqlite3_errmsg below still reports it.
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    if (++pending_ == kRowsPerTransaction) return finish();
    return true;
}

// Other connections, the readers here included, see a batch only once it is committed.
bool SqliteStore::finish() {
    if (pending_ == 0 || db_ == nullptr) return true;
    pending_ = 0;
    return exec("COMMIT");
}

// One initial element keeps cols_.data() non-null even for a record without columns.
SqliteScan::SqliteScan(const std::string &path) : cols_(1) {
    msgpack_unpacked_init(&unpacked_);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    if (sqlite3_prepare_v2(db_, kSelect, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

SqliteScan::~SqliteScan() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
    msgpack_unpacked_destroy(&unpacked_);
}

namespace {

// The row the statement stands on (the columns of kSelect) into rec.
bool read_row(sqlite3_stmt *st, tracing_record &rec_, std::vector<tracing_record_data> &cols_,
              msgpack_unpacked &unpacked_) {
    tracing_record_header &h = rec_.header;
    tracing_record_transaction &t = rec_.transaction;
    h.command = uint8_t(sqlite3_column_int(st, 0));
    h.type = uint8_t(sqlite3_column_int(st, 1));
    h.data_length = sqlite3_column_int(st, 2);
    column_text(st, 3, h.timestamp, sizeof h.timestamp);
    h.sequence = sqlite3_column_int(st, 4);
    h.block = sqlite3_column_int(st, 5);
    h.offset = sqlite3_column_int(st, 6);
    h.tx_index = int16_t(sqlite3_column_int(st, 7));
    h.tx_continue = uint8_t(sqlite3_column_int(st, 8));
    h.col_count = int16_t(sqlite3_column_int(st, 9));
    column_text(st, 10, h.schema, sizeof h.schema);
    column_text(st, 11, h.object, sizeof h.object);
    const char *blob = static_cast<const char *>(sqlite3_column_blob(st, 12));
    size_t blob_len = size_t(sqlite3_column_bytes(st, 12));
    column_text(st, 13, t.rowid, sizeof t.rowid);
    t.commit_dsn.high = uint32_t(sqlite3_column_int64(st, 14));
    t.commit_dsn.wrap = uint32_t(sqlite3_column_int64(st, 15));
    t.commit_dsn.base = uint32_t(sqlite3_column_int64(st, 16));
    column_text(st, 17, t.tx_id, sizeof t.tx_id);

    size_t off = 0;
    // A record without columns must hold an empty msgpack array; a NULL blob is rejected.
    if (h.col_count < 0 || blob == nullptr ||
        msgpack_unpack_next(&unpacked_, blob, blob_len, &off) != MSGPACK_UNPACK_SUCCESS)
        return false;
    const msgpack_object &arr = unpacked_.data;
    if (arr.type != MSGPACK_OBJECT_ARRAY || arr.via.array.size != uint32_t(h.col_count)) return false;
    // The vector only grows, so entries past col_count may be left from earlier rows.
    if (cols_.size() < size_t(h.col_count)) cols_.resize(size_t(h.col_count));
    for (uint32_t c = 0; c < arr.via.array.size; c++) {
        const msgpack_object *f = arr.via.array.ptr[c].via.array.ptr;
        tracing_record_data &d = cols_[c];
        d.colno = int16_t(as_int(f[0]));
        d.flag = uint8_t(as_int(f[1]));
        d.type = int16_t(as_int(f[2]));
        d.is_null = uint8_t(as_int(f[3]));
        // Keeps the low 16 bits: 70000 becomes 4464.
        d.length = uint32_t(as_int(f[4])) & 0xFFFF;
        // Caps the copied bytes to leave room for the terminator; d.length keeps the stored length
        // regardless.
        uint32_t n = f[5].via.bin.size < TRC_VALUE_LEN - 1 ? f[5].via.bin.size : TRC_VALUE_LEN - 1;
        memcpy(d.str, f[5].via.bin.ptr, n);
        d.str[n] = '\0';
    }
    // Set after the resize, which may have moved the array.
    rec_.data = cols_.data();
    return true;
}

const char *kIndex = "CREATE INDEX IF NOT EXISTS change_record_dsn ON change_record (dsn_high, dsn_wrap, dsn_base)";

// Row values compare part by part, so (0, 1, 0) follows (0, 0, 9). The index supplies the order,
// while tx_index is checked on each candidate row.
const char *kLookup =
    "SELECT command, type, data_length, timestamp, sequence, block, offset,"
    " tx_index, tx_continue, col_count, schema_name, object_name, columns,"
    " row_id, dsn_high, dsn_wrap, dsn_base, tx_id FROM change_record"
    " WHERE (dsn_high, dsn_wrap, dsn_base) > (?1, ?2, ?3) AND tx_index = 0"
    " ORDER BY dsn_high, dsn_wrap, dsn_base LIMIT 1";

} // namespace

bool SqliteScan::next() {
    if (stmt_ == nullptr || sqlite3_step(stmt_) != SQLITE_ROW) return false;
    return read_row(stmt_, rec_, cols_, unpacked_);
}

// Building the index once after loading spares each insert its upkeep.
bool SqliteStore::index_dsn() { return db_ != nullptr && exec(kIndex); }

SqliteLookup::SqliteLookup(const std::string &path) : cols_(1) {
    msgpack_unpacked_init(&unpacked_);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    if (sqlite3_prepare_v2(db_, kLookup, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

SqliteLookup::~SqliteLookup() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
    msgpack_unpacked_destroy(&unpacked_);
}

bool SqliteLookup::find_after(const ACDSN &dsn) {
    if (stmt_ == nullptr) return false;
    // The previous lookup leaves the statement on its row, and SQLite refuses new bindings until
    // it is reset.
    sqlite3_reset(stmt_);
    sqlite3_bind_int64(stmt_, 1, dsn.high);
    sqlite3_bind_int64(stmt_, 2, dsn.wrap);
    sqlite3_bind_int64(stmt_, 3, dsn.base);
    if (sqlite3_step(stmt_) != SQLITE_ROW) return false;
    return read_row(stmt_, rec_, cols_, unpacked_);
}

} // namespace zelbench
