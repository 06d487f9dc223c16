// The records of a torture run.  Every record is a pure function of its id,
// so a process that finds a record in a trace can tell whether it is exactly
// the one that was appended: the id travels in the commit change number
// (wrap, base) and in tx_id, and everything else is derived from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tracing.h"

namespace torture {

// header.command of the record that ends a run: the reader stops there.
constexpr uint8_t kLastCommand = 0x7f;

// A record with its own column array; `rec.data` points into `columns`.
struct OwnedRecord {
    tracing_record rec{};
    std::unique_ptr<tracing_record_data[]> columns;
};

// Fills `out` with record `id`.  `last` marks the final record of a run.
void make_record(uint64_t id, bool last, OwnedRecord &out);

// The id carried by a record's commit change number.
uint64_t record_id(const tracing_record &rec);

// Empty when `rec` equals record `id` field by field (as a reader returns
// it), otherwise what differs.
std::string record_mismatch(uint64_t id, const tracing_record &rec);

ACDSN dsn_of(uint64_t id);

} // namespace torture
