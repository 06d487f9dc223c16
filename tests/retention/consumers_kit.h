// Traces for the consumer and retention tests: records with rising change
// numbers and time stamps, written through the library's writer so that
// rotations give real closed files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <zel/tracing.hpp>

namespace consumertest {

// Record n: transactions of two records, {1, 2}, {3, 4}, ... (tx_index 0
// for odd n), commit change number 0.0.(10 * ((n + 1) / 2)), time stamp 2024-01-01 00:00:00 plus n minutes.
inline zel::record rec(int n) {
    zel::record r;
    r.command = 1;
    r.type = 2;
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-%02d %02d:%02d:00.000", 1 + n / 1440, n / 60 % 24, n % 60);
    r.timestamp = ts;
    r.sequence = n;
    r.tx_index = static_cast<std::int16_t>(n % 2 == 1 ? 0 : 1);
    r.schema = "S";
    r.object = "T";
    zel::column c;
    c.colno = 1;
    c.value = "value of record " + std::to_string(n) + std::string(static_cast<size_t>(n % 7) * 10, 'x');
    r.columns.push_back(c);
    r.rowid = "R" + std::to_string(n);
    r.commit_dsn = zel::dsn{0, 0, static_cast<std::uint32_t>(10 * ((n + 1) / 2))};
    return r;
}

// Records first..last through one writer rotating at `limit` bytes; the
// newest file stays current.
inline void write_records(const std::string &dir, const std::string &alias, int first, int last,
                          std::uint64_t limit = 1024) {
    zel::writer_options o;
    o.size_limit = limit;
    zel::writer w(dir, alias, o);
    if (first > 1) w.load_header();
    for (int n = first; n <= last; ++n) w.append(rec(n));
    w.flush();
}

} // namespace consumertest
