// The records in LevelDB: default options (Snappy compression when the
// library has it, 4 MiB write buffer, 8 MiB block cache), create_if_missing,
// writes not synced (the log is always on).
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "kv_store.h"

namespace zelbench {

namespace {

leveldb::Slice slice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

using LevelCursor = IteratorCursor<leveldb::Iterator, leveldb::Slice>;

class LevelStore final : public KvStore {
public:
    explicit LevelStore(leveldb::DB *db) : db_(db) {}
    // Only gathers: the batch copies key and value, and no get or cursor sees them before write()
    // applies the batch as a whole.
    void put(std::string_view key, std::string_view value) override { batch_.Put(slice(key), slice(value)); }
    bool write() override {
        leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch_);
        // Cleared after a failed write too, so the next batch starts empty and the failed puts are
        // not retried.
        batch_.Clear();
        return check(s);
    }
    // The view given back points into got_, so the next get on this store invalidates it. A
    // missing key also returns false, with LevelDB's NotFound text left in error_.
    bool get(std::string_view key, std::string_view *value) override {
        if (!check(db_->Get(leveldb::ReadOptions(), slice(key), &got_))) return false;
        *value = got_;
        return true;
    }
    bool compact() override {
        // Two null bounds mean the whole key range; the call returns no status, so there is no
        // failure to report.
        db_->CompactRange(nullptr, nullptr);
        return true;
    }
    // LevelDB needs its iterators deleted before the database, so a cursor must go before its
    // store.
    std::unique_ptr<KvCursor> cursor() override {
        return std::make_unique<LevelCursor>(db_->NewIterator(leveldb::ReadOptions()));
    }
    const std::string &error() const override { return error_; }

private:
    bool check(const leveldb::Status &s) {
        if (s.ok()) return true;
        // Later successes do not clear this text.
        error_ = "leveldb: " + s.ToString();
        return false;
    }

    std::unique_ptr<leveldb::DB> db_;
    leveldb::WriteBatch batch_;
    std::string got_;
    std::string error_;
};

} // namespace

std::unique_ptr<KvStore> open_leveldb(const std::string &dir, std::string *why) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB *db = nullptr;
    leveldb::Status s = leveldb::DB::Open(options, dir, &db);
    if (!s.ok()) {
        *why = "leveldb: " + s.ToString();
        return nullptr;
    }
    return std::make_unique<LevelStore>(db);
}

} // namespace zelbench
