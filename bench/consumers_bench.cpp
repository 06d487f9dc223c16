// Named consumers and retention, each against its floor:
//   consumer_commit        actloader_commit after every transaction (a
//                          reader standing on a frame), without sync;
//                          floor: write a small file and rename it over
//                          another (the form the registry uses, bare).
//   consumer_commit_sync   the same with TRC_CONSUMER_SYNC; floor: one
//                          fdatasync of a small file rewritten in place.
//   tool_consumers_10000files, tool_purge_10000files
//                          zeltrace consumers and zeltrace purge (a dry run,
//                          --keep-files 2) over a trace of 10,000 files with
//                          100 registered consumers; target: under 1 s.
// Items are saves, or files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "corpus.h"
#include "tool_run.h"
#include "workloads.h"

namespace zelbench {

namespace {

// A reader standing on the last frame of file 1 of the 1000-file trace.
actloader_t *standing_reader(benchmark::State &st) {
    const Corpus &c = thousand_files();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return nullptr;
    }
    actloader_t *l = actloader(kAlias, c.dir.c_str(), 0);
    if (l == nullptr || actloader_seek_sequence(l, 1) != 1) {
        if (l) l->tfree(l);
        st.SkipWithError("actloader failed");
        return nullptr;
    }
    tracing_record r{};
    const long pos = l->get_next_record(l, &r);
    free(r.data);
    if (pos <= 0) {
        l->tfree(l);
        st.SkipWithError("no record in file 1");
        return nullptr;
    }
    return l;
}

void commit_library(benchmark::State &st, int options) {
    actloader_t *l = standing_reader(st);
    if (l == nullptr) return;
    bool ok = true;
    for (auto _ : st) ok = actloader_commit(l, "bench-consumer", options) == TRC_POS_OK && ok;
    tracing_consumer_drop(l->tracedir, l->alias, "bench-consumer");
    l->tfree(l);
    st.SetItemsProcessed(st.iterations());
    if (!ok) st.SkipWithError("actloader_commit failed");
}
void commit_nosync(benchmark::State &st) { commit_library(st, 0); }
void commit_sync(benchmark::State &st) { commit_library(st, TRC_CONSUMER_SYNC); }

const char kText[] = "zel-consumer 1\nposition 1:2200:2:0.0.4:0\nsaved 1718000000.123456789\n";

void commit_rename_floor(benchmark::State &st) {
    ScratchDir d("rename-floor");
    const std::string tmp = d.path() + "/c~tmp", name = d.path() + "/c";
    bool ok = true;
    for (auto _ : st) {
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = fd >= 0 && write(fd, kText, sizeof kText - 1) == ssize_t(sizeof kText - 1) && ok;
        if (fd >= 0) close(fd);
        ok = rename(tmp.c_str(), name.c_str()) == 0 && ok;
    }
    st.SetItemsProcessed(st.iterations());
    if (!ok) st.SkipWithError("write and rename failed");
}

void commit_fdatasync_floor(benchmark::State &st) {
    ScratchDir d("fdatasync-floor");
    const std::string name = d.path() + "/c";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (auto _ : st) {
        ok = pwrite(fd, kText, sizeof kText - 1, 0) == ssize_t(sizeof kText - 1) && ok;
        ok = fdatasync(fd) == 0 && ok;
    }
    if (fd >= 0) close(fd);
    st.SetItemsProcessed(st.iterations());
    if (!ok) st.SkipWithError("fdatasync failed");
}

#ifdef ZEL_ZELTRACE
// The 10,000-file trace with 100 consumers registered over it (consumer i
// at the start of file 100 i + 1), made once.
const Corpus &registered_files() {
    static const Corpus &c = [] () -> const Corpus & {
        const Corpus &t = many_files(10000);
        if (!t.error.empty()) return t;
        char name[32];
        for (int i = 0; i < 100; ++i) {
            std::snprintf(name, sizeof name, "bench-%03d", i);
            tracing_position p{};
            p.seqno = 100 * i + 1;
            p.offset = TRC_FIRST_FRAME_OFFSET;
            tracing_consumer_save(t.dir.c_str(), kAlias, name, &p, 0);
        }
        return t;
    }();
    return c;
}

void tool_registry(benchmark::State &st, std::vector<std::string> args) {
    const Corpus &c = registered_files();
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    args.insert(args.begin() + 1, {c.dir, kAlias});
    bool ok = true;
    for (auto _ : st) {
        struct rusage use;
        ok = run_tool(args, &use) == 0 && ok;
    }
    st.SetItemsProcessed(st.iterations() * c.files);
    st.counters["files"] = static_cast<double>(c.files);
    if (!ok) st.SkipWithError(("zeltrace " + args[0] + " failed").c_str());
}
#endif

} // namespace

void register_consumers() {
    repeat(benchmark::RegisterBenchmark("consumer_commit/library", commit_nosync))->Iterations(2000);
    repeat(benchmark::RegisterBenchmark("consumer_commit/floor", commit_rename_floor))->Iterations(2000);
    repeat(benchmark::RegisterBenchmark("consumer_commit_sync/library", commit_sync))->Iterations(200);
    repeat(benchmark::RegisterBenchmark("consumer_commit_sync/floor", commit_fdatasync_floor))->Iterations(200);
#ifdef ZEL_ZELTRACE
    repeat(benchmark::RegisterBenchmark("tool_consumers_10000files/library", tool_registry,
                                        std::vector<std::string>{"consumers"}))
        ->Iterations(3);
    repeat(benchmark::RegisterBenchmark("tool_purge_10000files/library", tool_registry,
                                        std::vector<std::string>{"purge", "--keep-files", "2"}))
        ->Iterations(3);
#endif
}

} // namespace zelbench
