// Kit of the writer's tests: records to append and a writer that owns its
// handle; the files it leaves are read back by the oracle (oracle.h), so
// that no test depends on the library's own reader.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "oracle.h"
#include "tracing.h"

namespace zeltest {

using Bytes = ByteVector;

// "93 9C 00" -> {0x93, 0x9C, 0x00}
inline Bytes hex(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes repeat(uint8_t value, size_t n) { return Bytes(n, value); }

// A heap record: the column array lives beside it.
struct Record {
    tracing_record rec{};
    std::vector<tracing_record_data> cols;

    Record() = default;
    Record(const Record &o) : rec(o.rec), cols(o.cols) { rec.data = cols.empty() ? nullptr : cols.data(); }
    Record &operator=(const Record &) = delete;

    // A column holding `value` (length = its size).
    Record &column(int16_t colno, const std::string &value, int16_t type = 1) {
        tracing_record_data d{};
        d.colno = colno;
        d.type = type;
        d.length = static_cast<uint32_t>(value.size());
        memcpy(d.str, value.data(), value.size());
        cols.push_back(d);
        rec.header.col_count = static_cast<int16_t>(cols.size());
        rec.data = cols.data();
        return *this;
    }
    tracing_record *get() { return &rec; }
};

// A typical record: change number (0, 0, n), texts filled in.
inline Record sample_record(uint32_t n, int columns = 2) {
    Record r;
    tracing_record &t = r.rec;
    t.header.command = 3;
    t.header.type = 1;
    t.header.data_length = static_cast<int32_t>(n * 10);
    snprintf(t.header.timestamp, sizeof t.header.timestamp, "2024-01-02 03:04:%02u", n % 60);
    t.header.sequence = static_cast<int32_t>(n);
    t.header.block = 7;
    t.header.offset = -5;
    t.header.tx_index = static_cast<int16_t>(n % 3);
    t.header.tx_continue = 1;
    strcpy(t.header.schema, "SALES");
    strcpy(t.header.object, "ORDERS");
    for (int c = 0; c < columns; ++c) r.column(static_cast<int16_t>(c + 1), "v" + std::to_string(n) + "-" + std::to_string(c));
    snprintf(t.transaction.rowid, sizeof t.transaction.rowid, "AAAR%06u", n);
    t.transaction.commit_dsn = ACDSN{0, 0, n};
    snprintf(t.transaction.tx_id, sizeof t.transaction.tx_id, "tx%u", n);
    return r;
}

// Owns a writer; tfree on destruction.  `w` is null when creation failed.
struct Writer {
    actracer_t *w = nullptr;
    Writer(const std::string &dir, const std::string &alias = "a", int64_t rotateoffset = 0,
           int32_t rotateinterval = 0, int32_t options = 0)
        : w(actracer(alias.c_str(), dir.c_str(), rotateoffset, rotateinterval, options)) {}
    ~Writer() { close(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    actracer_t *operator->() const { return w; }
    explicit operator bool() const { return w != nullptr; }
    void close() {
        if (w) w->tfree(w);
        w = nullptr;
    }
    // A new trace's first file: begin values from (0, 0, begin).
    void start(uint32_t begin = 1, const char *timestamp = "2024-01-02 03:04:00") {
        ACDSN dsn{0, 0, begin};
        w->set_extract(w, &dsn, const_cast<char *>(timestamp));
    }
    bool append(Record &r) { return w->append_record(w, r.get()); }
};

// Runs `body` in a forked child and returns its exit status (the child's
// return value), or -1 when it did not exit normally.  The child leaves
// with _exit, so no test-framework state is torn down twice.
inline int run_in_child(const std::function<int()> &body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int rc = 100;
        try {
            rc = body();
        } catch (...) {
            rc = 101;
        }
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace zeltest
