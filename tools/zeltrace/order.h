// The order of commit change numbers across a trace.
//
// Positioning by change number (search_file_scn, seek_scn) assumes that
// transactions follow each other in commit order.  OrderCheck is fed the
// records of a trace in the order they are stored and reports every place
// where a transaction's commit change number is below the one of the
// transaction before it.  Equal numbers are not a break.  A transaction
// begins at a record whose tx_index is 0 (and at the first record fed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tracing.h"

namespace zeltrace {

// Where a transaction begins: the file and the frame offset of its first
// record, and its commit change number.
struct TxStart {
    std::string path;
    uint64_t offset = 0;
    ACDSN commit{};
};

struct OrderBreak {
    TxStart before; // the transaction before
    TxStart at;     // the one whose commit change number goes backwards
};

class OrderCheck {
public:
    // One record, in stored order.
    void add(const std::string &path, uint64_t offset, const ACDSN &commit, int tx_index);

    const std::vector<OrderBreak> &breaks() const { return breaks_; }

    // "commit change number goes backwards: FILE offset N begins a
    // transaction at H.W.B, below H.W.B of the transaction at FILE offset M"
    static std::string describe(const OrderBreak &b);

private:
    bool started_ = false;
    TxStart last_;
    std::vector<OrderBreak> breaks_;
};

} // namespace zeltrace
