// The records in an ordered key-value store (LevelDB, RocksDB): the other
// stores a user would pick for an append-only log with lookups.
//
// Layout, the same in every store:
//   'r' + sequence (4 bytes, big-endian)  -> the record packed as the trace
//                                            body is (pack_body: header and
//                                            transaction fields and the
//                                            column array, one msgpack blob)
//   'd' + change number (high, wrap, base, 4 bytes each, big-endian)
//                                         -> the 'r' key of the record that
//                                            begins that transaction
// Keys sort as bytes, so the records iterate in append order and the
// change numbers in their own order.  Writes go in batches of 100 records
// (one WriteBatch each), not synced; each store keeps its log.
#pragma once

#include <msgpack.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tracing.h"

namespace zelbench {

// An iterator of a store, over the store as it was when the cursor was
// made.  Views returned by key() and value() stay valid until the cursor
// moves or is destroyed; a cursor is destroyed before its store.
class KvCursor {
public:
    virtual ~KvCursor() = default;
    virtual void seek(std::string_view key) = 0;
    virtual bool valid() const = 0;
    virtual void next() = 0;
    virtual std::string_view key() const = 0;
    virtual std::string_view value() const = 0;
};

// One open store.  Not thread-safe: one user at a time.
class KvStore {
public:
    virtual ~KvStore() = default;
    // Adds to the open batch; `write` commits it as one WriteBatch.
    virtual void put(std::string_view key, std::string_view value) = 0;
    virtual bool write() = 0;
    // The value of `key` into *value (valid until the next get or until
    // the store is destroyed); false when absent or on error.
    virtual bool get(std::string_view key, std::string_view *value) = 0;
    // Compacts the whole key range (a store at rest, after loading).
    virtual bool compact() = 0;
    virtual std::unique_ptr<KvCursor> cursor() = 0;
    virtual const std::string &error() const = 0;
};

// A store kind compiled into this build.
struct KvKind {
    const char *name; // the impl name of its rows
    // Opens (creating when absent) the store in directory `dir`; null with
    // the reason in *why.
    std::unique_ptr<KvStore> (*open)(const std::string &dir, std::string *why);
};

// The kinds this build has (LevelDB, RocksDB when found at configure time).
const std::vector<KvKind> &kv_kinds();

std::unique_ptr<KvStore> open_leveldb(const std::string &dir, std::string *why);
std::unique_ptr<KvStore> open_rocksdb(const std::string &dir, std::string *why);

// A KvCursor over a store's own iterator (LevelDB's and RocksDB's have the
// same calls); Slice is that store's slice type.  Owns the iterator.
template <class Iterator, class Slice> class IteratorCursor final : public KvCursor {
public:
    explicit IteratorCursor(Iterator *it) : it_(it) {}
    void seek(std::string_view key) override { it_->Seek(Slice(key.data(), key.size())); }
    bool valid() const override { return it_->Valid(); }
    void next() override { it_->Next(); }
    std::string_view key() const override { return view(it_->key()); }
    std::string_view value() const override { return view(it_->value()); }

private:
    static std::string_view view(const Slice &s) { return std::string_view(s.data(), s.size()); }
    std::unique_ptr<Iterator> it_;
};

inline constexpr int kKvBatch = 100;

// Appends records through a store: packs each, puts its record key (and
// its change number key when it begins a transaction) and writes a batch
// every kKvBatch records.  finish() writes the last, partial batch.
class KvWriter {
public:
    explicit KvWriter(KvStore &store, bool index);
    ~KvWriter();
    KvWriter(const KvWriter &) = delete;
    KvWriter &operator=(const KvWriter &) = delete;

    bool append(const tracing_record &rec);
    bool finish();

private:
    KvStore &store_;
    bool index_;
    int pending_ = 0;
    msgpack_sbuffer sb_;
    msgpack_packer pk_;
};

// Unpacks stored values into one reused record whose column array the
// decoder owns, the way the SQLite rows are read back.
class KvDecoder {
public:
    KvDecoder();
    ~KvDecoder();
    KvDecoder(const KvDecoder &) = delete;
    KvDecoder &operator=(const KvDecoder &) = delete;

    bool decode(std::string_view value);
    const tracing_record &record() const { return rec_; }

private:
    tracing_record rec_{};
    std::vector<tracing_record_data> cols_;
    msgpack_unpacked unpacked_;
};

// Key of record `sequence` and of change number `dsn`.
std::string kv_record_key(uint32_t sequence);
std::string kv_dsn_key(const ACDSN &dsn);
inline constexpr char kKvRecordPrefix = 'r';

} // namespace zelbench
