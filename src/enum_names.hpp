#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The one idiom for an enum's names: a constexpr table of {value, name}
// pairs, looked up both ways. Header-only, for the daemon and the client.
namespace ostrel {

template <typename Enum>
struct enum_name {
  Enum value;
  std::string_view name;
};

// The name of value in table; empty when it has none.
template <typename Enum, std::size_t size>
constexpr std::string_view name_of(const enum_name<Enum> (&table)[size], Enum value) {
  for (const enum_name<Enum>& entry : table) {
    if (entry.value == value) {
      return entry.name;
    }
  }
  return {};
}

// The value named name in table, or none.
template <typename Enum, std::size_t size>
constexpr std::optional<Enum> value_of(const enum_name<Enum> (&table)[size], std::string_view name) {
  for (const enum_name<Enum>& entry : table) {
    if (entry.name == name) {
      return entry.value;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel
