// Names of an enumeration's values, as one table per enumeration: the value and its name, in the
// order a listing shows them (a command's help lists the names in table order). Reports name a
// value by the table and the command line picks a value from it, so a new value with its name is
// one row.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv_support {

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// The name of `value`; every value of the enumeration has a row, so the empty name is never
// returned for a complete table.
template <class E, size_t N>
constexpr std::string_view name_of(const EnumName<E> (&table)[N], E value) {
  for (const EnumName<E>& row : table)
    if (row.value == value) return row.name;
  return {};
}

template <class E, size_t N>
constexpr std::optional<E> value_named(const EnumName<E> (&table)[N], std::string_view name) {
  for (const EnumName<E>& row : table)
    if (row.name == name) return row.value;
  return std::nullopt;
}

// Whether each value from 0 to `last` has exactly one row and no row has another: for a
// static_assert beside the table of an enumeration numbered 0, 1, ... `last`.
template <class E, size_t N>
constexpr bool names_every_value(const EnumName<E> (&table)[N], E last) {
  const size_t count = static_cast<size_t>(last) + 1;
  if (N != count) return false;
  for (size_t v = 0; v < count; ++v) {
    size_t rows = 0;
    for (const EnumName<E>& row : table) rows += static_cast<size_t>(row.value) == v;
    if (rows != 1) return false;
  }
  return true;
}

// The names of `table` in its order, as a constant array (a closed list of allowed values).
template <const auto& table>
inline constexpr auto kNamesOf = [] {
  std::array<std::string_view, std::size(table)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = table[i].name;
  return names;
}();

}  // namespace kiv_support
