// Appends a few change records to a trace, rotating at 1 MiB.
//   zel_cpp_writer DIR ALIAS [COUNT]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <zel/tracing.hpp>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR ALIAS [COUNT]\n", argv[0]);
        return 2;
    }
    const int count = argc > 3 ? std::atoi(argv[3]) : 10;
    try {
        zel::writer w(argv[1], argv[2], {.size = "1M", .flush_each = true});
        // A resumed file keeps its own header; a new trace gets its begin.
        if (!w.load_header()) w.set_extract(zel::dsn{0, 0, 1}, "2026-01-01 00:00:00");

        // Change numbers rise from run to run: the clock, then a counter.
        const auto now = static_cast<std::uint32_t>(std::time(nullptr));
        for (int i = 1; i <= count; ++i) {
            zel::record r;
            r.command = 2; // the producer's own codes
            r.timestamp = "2026-01-01 00:00:00";
            r.schema = "SALES";
            r.object = "ORDERS";
            r.columns.push_back({.colno = 1, .type = 2, .value = std::to_string(i)});
            r.columns.push_back({.colno = 2, .type = 1, .value = "order " + std::to_string(i)});
            r.rowid = "AAAR" + std::to_string(i);
            r.commit_dsn = zel::dsn{0, now, static_cast<std::uint32_t>(i)};
            r.tx_id = "tx" + std::to_string(i);
            w.append(r);
        }
        std::printf("%s: %d records, file %d\n", w.path().c_str(), count, w.sequence());
    } catch (const zel::error &e) {
        std::fprintf(stderr, "%s (code %d)\n", e.what(), e.code());
        return 1;
    }
    return 0;
}
