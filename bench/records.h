// The records every workload appends, reads or stores, and the baseline
// encoder that frames them without the library.
#pragma once

#include <msgpack.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tracing.h"

namespace zelbench {

// A record shape: how many columns, how many value bytes in each.
struct Shape {
    const char *name;
    int cols;
    int len;
};

inline constexpr Shape kSmall{"small", 3, 8};
inline constexpr Shape kTypical{"typical", 8, 16};
inline constexpr Shape kWide{"wide", 16, 4000};

// Fills one tracing_record of a shape, reused from record to record.
// Record i carries sequence i, commit change number i (base word, with the
// high word carrying i >> 32), tx_index 0, the time stamp record_time(i)
// and i in the first value bytes of column 0, so no two records are equal.
// The column array belongs to the maker.
// The time stamp of record i: i milliseconds after 2026-12-22 00:00:00.000,
// 23 characters ("2026-12-22 00:00:00.000"), rising with i.
std::string record_time(uint64_t i);

class RecordMaker {
public:
    explicit RecordMaker(const Shape &shape);
    tracing_record *make(uint64_t i);
    tracing_record *last() { return &rec_; }

private:
    tracing_record rec_{};
    std::vector<tracing_record_data> cols_;
};

// msgpack-c packing of a record body in the trace layout, straight from
// the public record: the work any encoder of this format has to do.
void pack_body(msgpack_packer *pk, const tracing_record &rec);
// pack_body for the column array alone (the SQLite rows keep it as a blob).
void pack_columns(msgpack_packer *pk, const tracing_record &rec);

// Body size of a shape's records (they all have the same size).
size_t body_size(const Shape &shape);
// Frame size: body and both brackets.
inline size_t frame_size(const Shape &shape) { return body_size(shape) + TRC_FRAME_OVERHEAD; }

// One whole frame (opener, body, closer) of `rec`, as the trace holds it.
std::string frame_bytes(const tracing_record &rec, uint32_t index, uint32_t tba);

// A reused body buffer with its packer.
struct BodyBuffer {
    msgpack_sbuffer sb;
    msgpack_packer pk;
    BodyBuffer() {
        msgpack_sbuffer_init(&sb);
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    }
    ~BodyBuffer() { msgpack_sbuffer_destroy(&sb); }
    BodyBuffer(const BodyBuffer &) = delete;
    BodyBuffer &operator=(const BodyBuffer &) = delete;
    void pack(const tracing_record &rec) {
        sb.size = 0;
        pack_body(&pk, rec);
    }
};

} // namespace zelbench
