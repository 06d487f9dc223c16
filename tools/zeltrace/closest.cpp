/*
 * Ranks names by a distance to the text asked for and returns the nearest. The distance is the
 * smallest of several measures, on lower-cased copies: plain edit distance, a cheap score for
 * containment, and both again for the part after the first dot. Sorting pairs of distance and name
 * breaks ties by name.
 */
#include "closest.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zeltrace {

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Levenshtein distance in a single row: `diag` keeps the value up and to the left, which the row
// has already overwritten.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

size_t distance(const std::string &wanted, const std::string &name) {
    const std::string w = lower(wanted), n = lower(name);
    size_t d = edit_distance(w, n);
    // Containment costs 1 plus a quarter of the extra length. "order" against "app.orders" scores
    // (10 - 5) / 4 + 1 = 2 here, and below, against "orders", (6 - 5) / 4 + 1 = 1.
    if (!w.empty() && (n.find(w) != std::string::npos || w.find(n) != std::string::npos))
        d = std::min(d, (n.size() > w.size() ? n.size() - w.size() : w.size() - n.size()) / 4 + 1);
    const size_t dot = n.find('.');
    if (dot != std::string::npos) {
        const std::string part = n.substr(dot + 1);
        d = std::min(d, edit_distance(w, part) + 1);
        if (!w.empty() && part.find(w) != std::string::npos) d = std::min(d, (part.size() - w.size()) / 4 + 1);
    }
    return d;
}

} // namespace

std::vector<std::string> closest_names(const std::string &wanted, const std::vector<std::string> &names, size_t most) {
    std::vector<std::pair<size_t, std::string>> scored;
    scored.reserve(names.size());
    for (const std::string &n : names) scored.emplace_back(distance(wanted, n), n);
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && out.size() < most; ++i) out.push_back(scored[i].second);
    return out;
}

} // namespace zeltrace
