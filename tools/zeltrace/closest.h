// The names nearest to one asked for, for "nothing matched" messages.
#pragma once

#include <string>
#include <vector>

namespace zeltrace {

// Up to `most` of `names` nearest to `wanted`: by edit distance, letters
// compared without case, a name that holds the text asked for (or is held
// in it) counted near; for a "SCHEMA.OBJECT" name, the object part alone is
// compared too.  Nearest first, ties in name order.
std::vector<std::string> closest_names(const std::string &wanted, const std::vector<std::string> &names,
                                       size_t most = 5);

} // namespace zeltrace
