// The records in RocksDB: default options (Snappy compression when the
// library has it, 64 MiB write buffer, 8 MiB block cache, 4 KiB blocks),
// create_if_missing, writes not synced with the write-ahead log on.
// Point reads pin the value in the block cache instead of copying it.
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "kv_store.h"

namespace zelbench {

namespace {

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
std::string_view view(const rocksdb::Slice &s) { return std::string_view(s.data(), s.size()); }

using RocksCursor = IteratorCursor<rocksdb::Iterator, rocksdb::Slice>;

class RocksStore final : public KvStore {
public:
    explicit RocksStore(rocksdb::DB *db) : db_(db) {}
    ~RocksStore() override {
        got_.Reset();
        if (db_) db_->Close();
    }
    void put(std::string_view key, std::string_view value) override { batch_.Put(slice(key), slice(value)); }
    bool write() override {
        rocksdb::WriteOptions options;
        options.disableWAL = false;
        rocksdb::Status s = db_->Write(options, &batch_);
        batch_.Clear();
        return check(s);
    }
    bool get(std::string_view key, std::string_view *value) override {
        got_.Reset();
        if (!check(db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slice(key), &got_))) return false;
        *value = view(got_);
        return true;
    }
    bool compact() override { return check(db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr)); }
    std::unique_ptr<KvCursor> cursor() override {
        return std::make_unique<RocksCursor>(db_->NewIterator(rocksdb::ReadOptions()));
    }
    const std::string &error() const override { return error_; }

private:
    bool check(const rocksdb::Status &s) {
        if (s.ok()) return true;
        error_ = "rocksdb: " + s.ToString();
        return false;
    }

    std::unique_ptr<rocksdb::DB> db_;
    rocksdb::WriteBatch batch_;
    rocksdb::PinnableSlice got_; // released before the database closes
    std::string error_;
};

} // namespace

std::unique_ptr<KvStore> open_rocksdb(const std::string &dir, std::string *why) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB *db = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(options, dir, &db);
    if (!s.ok()) {
        *why = "rocksdb: " + s.ToString();
        return nullptr;
    }
    return std::make_unique<RocksStore>(db);
}

} // namespace zelbench
