// Reading back a trace of torture records (tools/torture/records.h): the ids
// a fresh reader returns from the first record of the oldest file on, until
// it has nothing more.  Every record must be the one its id names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "records.h"
#include "tracing.h"

namespace torture {

// nullopt when no reader can be created on the trace.
inline std::optional<std::vector<uint64_t>> read_trace_ids(const std::string &dir,
                                                           const char *alias) {
    actloader_t *r = actloader(alias, dir.c_str(), 0);
    if (r == nullptr) return std::nullopt;
    ACDSN zero{0, 0, 0};
    r->search_file_scn(r, &zero);
    r->seek_position(r, TRC_FIRST_FRAME_OFFSET);
    std::vector<uint64_t> ids;
    for (int idle = 0; idle < 3;) {
        tracing_record rec{};
        if (r->get_next_record(r, &rec) <= 0) {
            ++idle;
            continue;
        }
        idle = 0;
        const uint64_t id = record_id(rec);
        EXPECT_EQ(record_mismatch(id, rec), "") << "record " << id;
        free(rec.data);
        ids.push_back(id);
    }
    r->tfree(r);
    return ids;
}

} // namespace torture
