/*
 * Compares the start of each transaction with the start of the one before and keeps the pairs that
 * go backwards.
 */
#include "order.h"

#include <fmt/format.h>

#include "text.h"

namespace zeltrace {

void OrderCheck::add(const std::string &path, uint64_t offset, const ACDSN &commit, int tx_index) {
    if (started_ && tx_index != 0) return; // inside the transaction
    TxStart here{path, offset, commit};
    if (started_ && dsncmp(&commit, &last_.commit) < 0) breaks_.push_back({last_, here});
    // Replaced after a break too, so each start is compared with its direct predecessor: 5, 3, 4
    // gives one break, not two.
    last_ = std::move(here);
    started_ = true;
}

std::string OrderCheck::describe(const OrderBreak &b) {
    return fmt::format("commit change number goes backwards: {} offset {} begins a transaction at {}, below {} of "
                       "the transaction at {} offset {}",
                       printable(b.at.path), b.at.offset, dsn_text(b.at.commit), dsn_text(b.before.commit),
                       printable(b.before.path), b.before.offset);
}

} // namespace zeltrace
