// One loader created with TRC_OPT_THREADSAFE shared by several threads:
// every record of the trace reaches exactly one of them, file switches
// included.
#include <algorithm>
#include <thread>

#include "reader_kit.h"

using namespace loadertest;

TEST(LoaderThreads, FourReadersShareOneLoader) {
    constexpr int kFiles = 6;
    constexpr uint32_t kPerFile = 80;
    Trace t;
    uint32_t n = 0;
    for (int seq = 1; seq <= kFiles; ++seq) {
        t.start(seq, dsn(n * 10 + 10));
        for (uint32_t k = 0; k < kPerFile; ++k) t.append(seq, Record::numbered(++n, static_cast<int>(k % 3)));
        t.close(seq, dsn(n * 10 + 10));
    }
    Reader r(actloader(t.alias().c_str(), t.dir().c_str(), TRC_OPT_THREADSAFE));
    ASSERT_NE(r.get(), nullptr);
    ACDSN first = dsn(0);
    ASSERT_EQ(r->search_file_scn(r.get(), &first), 1);

    std::vector<std::vector<uint32_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto &mine : seen) {
        threads.emplace_back([&r, &mine] {
            // The trace is closed and whole: the first empty result is its end.
            tracing_record tr;
            while (r->get_next_record(r.get(), &tr) > 0) {
                mine.push_back(static_cast<uint32_t>(tr.header.sequence));
                free(tr.data);
            }
        });
    }
    for (auto &th : threads) th.join();

    std::vector<uint32_t> all;
    for (const auto &mine : seen) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())); // each thread reads forward
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> want(n);
    for (uint32_t i = 0; i < n; ++i) want[i] = i + 1;
    EXPECT_EQ(all, want);
    EXPECT_EQ(r->ts.seqno, kFiles);
}
