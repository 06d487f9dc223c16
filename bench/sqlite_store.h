// The records as SQLite rows: what a user would otherwise reach for.
// One row per record in insertion order; the header and transaction fields
// are columns, the column array is one msgpack blob.  WAL journal,
// synchronous=OFF, one prepared insert, 1000 rows per transaction.
#pragma once

#include <msgpack.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tracing.h"

namespace zelbench {

class SqliteStore {
public:
    explicit SqliteStore(const std::string &path);
    ~SqliteStore();
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    bool ok() const { return db_ != nullptr && insert_ != nullptr; }
    const std::string &error() const { return error_; }

    bool insert(const tracing_record &rec);
    // Commits the open transaction, if any.
    bool finish();
    // Adds the index on the commit change number (after the rows).
    bool index_dsn();

private:
    bool exec(const char *sql);

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    int pending_ = 0;
    msgpack_sbuffer cols_;
    msgpack_packer pk_;
    std::string error_;
};

// Reads the rows back in insertion order into one reused record whose
// column array the reader owns.
class SqliteScan {
public:
    explicit SqliteScan(const std::string &path);
    ~SqliteScan();
    SqliteScan(const SqliteScan &) = delete;
    SqliteScan &operator=(const SqliteScan &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Next row into record(); false at the end.
    bool next();
    const tracing_record &record() const { return rec_; }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
    tracing_record rec_{};
    std::vector<tracing_record_data> cols_;
    msgpack_unpacked unpacked_;
};

// The first row with tx_index 0 whose commit change number is greater than
// a given one, by the change number index, read into one reused record.
class SqliteLookup {
public:
    explicit SqliteLookup(const std::string &path);
    ~SqliteLookup();
    SqliteLookup(const SqliteLookup &) = delete;
    SqliteLookup &operator=(const SqliteLookup &) = delete;
    bool ok() const { return stmt_ != nullptr; }
    bool find_after(const ACDSN &dsn);
    const tracing_record &record() const { return rec_; }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
    tracing_record rec_{};
    std::vector<tracing_record_data> cols_;
    msgpack_unpacked unpacked_;
};

} // namespace zelbench
