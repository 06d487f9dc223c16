// The typical workloads on the ordered key-value stores of this build
// (kv_store.h), rows "<workload>/<store>" beside the library and SQLite:
//   append_typical   the same records and count as append_typical/sqlite
//                    (48 MiB of frames, scaled), batches of 100
//   read_typical     one iterator over the records of the read trace in
//                    order, each value unpacked into a tracing_record
//   lookup_dsn_1M    the lookups of lookup_dsn_1M/library on the same
//                    1,000,000 records (scaled): Seek on the change number
//                    key, then one Get of the record and its unpacking
// The stores read by the last two are loaded once per run and compacted
// (a store at rest); the loading is not timed.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corpus.h"
#include "kv_store.h"
#include "lookups.h"
#include "workloads.h"

namespace zelbench {

namespace {

// A loaded store: its directory, the records it holds, or why loading failed.
struct KvCorpus {
    std::shared_ptr<ScratchDir> owner;
    int64_t records = 0;
    std::string error;
};

// Typical records 1..n into a fresh store of `kind`, compacted after.
KvCorpus load(const KvKind &kind, const char *tag, int64_t n, bool index) {
    KvCorpus c;
    c.owner = std::make_shared<ScratchDir>(std::string(tag) + "-" + kind.name);
    std::unique_ptr<KvStore> store = kind.open(c.owner->path(), &c.error);
    if (!store) return c;
    KvWriter writer(*store, index);
    RecordMaker maker(kTypical);
    for (int64_t i = 1; i <= n; i++) {
        if (!writer.append(*maker.make(uint64_t(i)))) break;
        c.records++;
    }
    if (!writer.finish() || c.records != n || !store->compact()) c.error = store->error();
    if (c.error.empty() && c.records != n) c.error = std::string(kind.name) + ": load stopped early";
    return c;
}

// One corpus per store kind and tag, built on first use and kept until
// the program ends (as the traces of corpus.h).
const KvCorpus &corpus(const KvKind &kind, const char *tag, const Corpus &(*like)(), bool index) {
    static std::mutex lock;
    static std::map<std::string, KvCorpus> built;
    std::lock_guard<std::mutex> hold(lock);
    const std::string id = std::string(tag) + "/" + kind.name;
    auto it = built.find(id);
    if (it == built.end()) {
        const Corpus &trace = like();
        KvCorpus c = trace.error.empty() ? load(kind, tag, trace.records, index) : KvCorpus{};
        if (!trace.error.empty()) c.error = trace.error;
        it = built.emplace(id, std::move(c)).first;
    }
    return it->second;
}

// The store of a loaded corpus, opened; null (the row failed) when the
// corpus could not be made or the store cannot be opened.
std::unique_ptr<KvStore> open_corpus(benchmark::State &st, KvKind kind, const KvCorpus &c) {
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return nullptr;
    }
    std::string why;
    std::unique_ptr<KvStore> store = kind.open(c.owner->path(), &why);
    if (!store) st.SkipWithError(why.c_str());
    return store;
}

void append_kv(benchmark::State &st, KvKind kind) {
    ScratchDir dir(std::string("append-") + kind.name);
    std::string why;
    std::unique_ptr<KvStore> store = kind.open(dir.path(), &why);
    if (!store) {
        st.SkipWithError(why.c_str());
        return;
    }
    bool ok = true;
    {
        KvWriter writer(*store, false);
        RecordMaker maker(kTypical);
        uint64_t i = 0;
        for (auto _ : st) {
            if (!writer.append(*maker.make(++i))) {
                ok = false;
                break;
            }
        }
        ok = writer.finish() && ok;
    }
    set_rates(st, st.iterations(), kTypical);
    if (!ok) st.SkipWithError(store->error().c_str());
}

void read_kv(benchmark::State &st, KvKind kind) {
    const KvCorpus &c = corpus(kind, "read", &read_corpus, false);
    std::unique_ptr<KvStore> store = open_corpus(st, kind, c);
    if (!store) return;
    int64_t total = 0;
    KvDecoder decoder;
    bool ok = true;
    for (auto _ : st) {
        std::unique_ptr<KvCursor> cur = store->cursor();
        int64_t n = 0;
        const std::string first = kv_record_key(0);
        for (cur->seek(first); cur->valid() && cur->key()[0] == kKvRecordPrefix; cur->next()) {
            if (!decoder.decode(cur->value())) {
                ok = false;
                break;
            }
            benchmark::DoNotOptimize(decoder.record().data);
            n++;
        }
        total += n;
        if (!ok || n != c.records) {
            st.SkipWithError(ok ? "the store read a different number of records" : "a value did not unpack");
            break;
        }
    }
    set_rates(st, total, kTypical);
}

void lookup_kv(benchmark::State &st, KvKind kind) {
    const KvCorpus &c = corpus(kind, "million", &million_records, true);
    std::unique_ptr<KvStore> store = open_corpus(st, kind, c);
    if (!store) return;
    KvDecoder decoder;
    // One cursor for every lookup, as the library's rows keep one reader; it
    // goes before its store.
    std::unique_ptr<KvCursor> cur = store->cursor();
    // The first record whose transaction's change number is above d.
    timed_lookups(st, c.records, [&](const ACDSN &d) -> int64_t {
        const std::string key = kv_dsn_key(d);
        cur->seek(key);
        if (cur->valid() && cur->key() == key) cur->next();
        std::string_view value;
        if (!cur->valid() || cur->key()[0] != 'd' || !store->get(cur->value(), &value) || !decoder.decode(value))
            return -1;
        return decoder.record().transaction.commit_dsn.base;
    });
}

} // namespace

void register_peers() {
    const int64_t appended = iterations_for(scaled_bytes(48 * kMiB), kTypical);
    for (const KvKind &kind : kv_kinds()) {
        const std::string name = kind.name;
        repeat(benchmark::RegisterBenchmark(("append_typical/" + name).c_str(), append_kv, kind))->Iterations(appended);
        repeat(benchmark::RegisterBenchmark(("read_typical/" + name).c_str(), read_kv, kind))->Iterations(1);
        repeat(benchmark::RegisterBenchmark(("lookup_dsn_1M/" + name).c_str(), lookup_kv, kind))->Iterations(2000);
    }
}

} // namespace zelbench
