#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

// The one way an enum's values are named: a table of {value, name} pairs,
// looked up both ways. Header-only, so that the daemon's modules and those
// it shares with ostrelctl use the same one.
namespace ostrel {

template <typename Enum, std::size_t size>
using enum_names = std::array<std::pair<Enum, std::string_view>, size>;

// The name of value, or an empty view for a value the table lacks.
template <typename Enum, std::size_t size>
constexpr std::string_view name_of(const enum_names<Enum, size>& names, Enum value) {
  for (const auto& [known, name] : names) {
    if (known == value) {
      return name;
    }
  }
  return {};
}

// The value named name, or nothing.
template <typename Enum, std::size_t size>
constexpr std::optional<Enum> value_of(const enum_names<Enum, size>& names, std::string_view name) {
  for (const auto& [value, known] : names) {
    if (known == name) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel
