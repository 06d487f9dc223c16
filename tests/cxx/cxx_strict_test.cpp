// The C++ header under -Wall -Wextra -Wpedantic -Werror (see CMakeLists),
// and the shape of its types.
#include <zel/tracing.hpp>

#include <gtest/gtest.h>

#include <ranges>
#include <type_traits>

namespace {

static_assert(std::ranges::input_range<zel::record_range>);
static_assert(std::input_iterator<zel::record_range::iterator>);
// A non-const reference lets a loop over the range move the records out instead of copying their
// columns.
static_assert(std::is_same_v<std::ranges::range_reference_t<zel::record_range>, zel::record &>);

template <class T>
constexpr bool move_only = std::is_nothrow_move_constructible_v<T> &&
                           std::is_nothrow_move_assignable_v<T> &&
                           !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T>;
static_assert(move_only<zel::writer>);
static_assert(move_only<zel::reader>);

// As aggregates, these types can be filled with braces and designated initialisers, as the tests
// do; adding a constructor to one would break that.
static_assert(std::is_aggregate_v<zel::dsn> && std::is_aggregate_v<zel::record> &&
              std::is_aggregate_v<zel::column> && std::is_aggregate_v<zel::writer_options>);
static_assert(std::is_base_of_v<std::runtime_error, zel::error>);

TEST(CxxHeader, ValueTypesAreRegularAndOrdered) {
    const zel::dsn a{1, 2, 3}, b{1, 2, 4};
    EXPECT_TRUE(a < b && a != b && (a <=> a) == 0);
    zel::record r;
    r.columns.push_back({.colno = 1, .value = "x"});
    // The copy owns its columns: changing the value in r afterwards must leave the copy as it was,
    // so the two then differ.
    const zel::record copy = r;
    EXPECT_EQ(copy, r);
    r.columns[0].value = "y";
    EXPECT_NE(copy, r);
}

}  // namespace
