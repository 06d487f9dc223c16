// Records for the reader's tests and for the programs they spawn: record
// number n with every field derived from n, and a one-line description of
// a record that names every field, for comparing across processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tracing.h"

namespace loadertest {

inline ACDSN dsn(uint32_t base, uint32_t wrap = 0, uint32_t high = 0) { return ACDSN{high, wrap, base}; }

// A record with its own column storage.
struct Record {
    tracing_record r{};
    std::vector<tracing_record_data> cols;

    Record() = default;
    Record(const Record &o) : r(o.r), cols(o.cols) {}
    Record &operator=(const Record &o) {
        r = o.r;
        cols = o.cols;
        return *this;
    }

    // Record number n: every field depends on n; commit change number n * 10.
    static Record numbered(uint32_t n, int ncols = 2, int16_t tx_index = 0) {
        Record x;
        tracing_record_header &h = x.r.header;
        h.command = static_cast<uint8_t>(n * 7);
        h.type = static_cast<uint8_t>(200 + n % 50);
        h.data_length = static_cast<int32_t>(n * 1000) - 70000;
        snprintf(h.timestamp, sizeof h.timestamp, "2026-12-22 18:%02u:%02u.%u", n / 60 % 60, n % 60, n);
        h.sequence = static_cast<int32_t>(n);
        h.block = -static_cast<int32_t>(n);
        h.offset = static_cast<int32_t>(n * 3);
        h.tx_index = tx_index;
        h.tx_continue = static_cast<uint8_t>(n % 2);
        snprintf(h.schema, sizeof h.schema, "SCHEMA_%u", n % 5);
        snprintf(h.object, sizeof h.object, "TABLE_%u", n);
        for (int c = 0; c < ncols; ++c) {
            tracing_record_data d{};
            d.colno = static_cast<int16_t>(c + 1);
            d.flag = static_cast<uint8_t>(c * 100);
            d.type = static_cast<int16_t>(c + 2);
            d.is_null = static_cast<uint8_t>(c == 1);
            int len = snprintf(d.str, sizeof d.str, "value %u of column %d", n, c + 1);
            d.length = static_cast<uint32_t>(len);
            x.cols.push_back(d);
        }
        snprintf(x.r.transaction.rowid, sizeof x.r.transaction.rowid, "AAAR%06u", n);
        x.r.transaction.commit_dsn = dsn(n * 10);
        snprintf(x.r.transaction.tx_id, sizeof x.r.transaction.tx_id, "tx.%u", n);
        return x;
    }

    tracing_record *get() {
        r.header.col_count = static_cast<int16_t>(cols.size());
        r.data = cols.empty() ? nullptr : cols.data();
        return &r;
    }
};

// Every field of a record on one line (values as their bytes in hex).
inline std::string describe(const tracing_record &r) {
    const tracing_record_header &h = r.header;
    char line[1024];
    snprintf(line, sizeof line,
             "cmd=%u type=%u len=%d ts=%s seq=%d block=%d off=%d txi=%d txc=%u cols=%d %s.%s",
             h.command, h.type, h.data_length, h.timestamp, h.sequence, h.block, h.offset,
             h.tx_index, h.tx_continue, h.col_count, h.schema, h.object);
    std::string out = line;
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &d = r.data[i];
        snprintf(line, sizeof line, " [%d %u %d %u %u ", d.colno, d.flag, d.type, d.is_null, d.length);
        out += line;
        for (uint32_t k = 0; k < d.length && k < sizeof d.str; ++k) {
            snprintf(line, sizeof line, "%02x", static_cast<unsigned char>(d.str[k]));
            out += line;
        }
        out += "]";
    }
    const tracing_record_transaction &t = r.transaction;
    snprintf(line, sizeof line, " row=%s dsn=%u.%u.%u tx=%s", t.rowid, t.commit_dsn.high,
             t.commit_dsn.wrap, t.commit_dsn.base, t.tx_id);
    return out + line;
}

} // namespace loadertest
