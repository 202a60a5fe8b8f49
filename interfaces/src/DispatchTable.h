#pragma once

// Sorted tables of operation names and type ids, searched by binary search.
// Private to interfaces/.

#include <Zul/Config.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace CorvaneDetail {

template <std::size_t N>
using NameTable = std::array<std::string_view, N>;

// True when the table is in ascending byte order without duplicates; the
// tables are checked with it at compile time.
template <std::size_t N>
constexpr bool isStrictlySorted(const NameTable<N>& table) {
    return std::adjacent_find(table.begin(), table.end(),
                              [](std::string_view a, std::string_view b) { return !(a < b); }) ==
           table.end();
}

// The position of `name` in the table, found by its equal range; empty when
// the range is empty. Names compare by bytes, so case matters.
template <std::size_t N>
std::optional<std::size_t> findName(const NameTable<N>& table, std::string_view name) {
    auto [first, last] = std::equal_range(table.begin(), table.end(), name);
    if (first == last) return std::nullopt;
    return static_cast<std::size_t>(first - table.begin());
}

template <std::size_t N>
Zul::StringSeq toStringSeq(const NameTable<N>& table) {
    return Zul::StringSeq(table.begin(), table.end());
}

}  // namespace CorvaneDetail
