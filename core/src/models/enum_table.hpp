#pragma once
// Shared machinery for the fixed value sets: each enumeration lists its rows
// once (value, Python-facing name, wire string, plus any extra columns) in
// declared order, and every conversion is a look-up in that one table.
//
// An enumeration E opts in by specialising EnumTraits<E> with
//   static constexpr const auto& rows = <constexpr std::array of rows>;
// where each row has the members `value`, `name` and `wire`. Row i must hold
// the value whose underlying integer is i (checked by rows_in_declared_order).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kinovel {

template <class E>
struct EnumRow {
  E value;
  std::string_view name;  // what Python passes and reads
  std::string_view wire;  // what the server sends and receives
};

template <class E>
struct EnumTraits;  // specialised next to each enumeration

template <class Rows>
constexpr bool rows_in_declared_order(const Rows& rows) {
  std::size_t index = 0;
  for (const auto& row : rows) {
    if (static_cast<std::size_t>(row.value) != index++) return false;
  }
  return true;
}

template <class E>
constexpr const auto& enum_rows() {
  return EnumTraits<E>::rows;
}

template <class E>
constexpr std::size_t enum_count() {
  return std::size(EnumTraits<E>::rows);
}

// Value at declared position `index`, or nothing past the end.
template <class E>
constexpr std::optional<E> enum_at(std::size_t index) {
  if (index >= enum_count<E>()) return std::nullopt;
  return EnumTraits<E>::rows[index].value;
}

// Exact, case-sensitive match on the Python-facing names; first match wins.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& row : EnumTraits<E>::rows) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

template <class E>
constexpr std::optional<E> enum_from_wire(std::string_view wire) {
  for (const auto& row : EnumTraits<E>::rows) {
    if (row.wire == wire) return row.value;
  }
  return std::nullopt;
}

template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumTraits<E>::rows[static_cast<std::size_t>(value)].name;
}

template <class E>
constexpr std::string_view enum_wire(E value) {
  return EnumTraits<E>::rows[static_cast<std::size_t>(value)].wire;
}

// "one of `a`, `b`, `c`": the accepted wire strings, as decoding errors list them.
template <class E>
std::string enum_expected_list() {
  std::string text = "one of ";
  bool first = true;
  for (const auto& row : EnumTraits<E>::rows) {
    if (!first) text += ", ";
    first = false;
    text += '`';
    text += row.wire;
    text += '`';
  }
  return text;
}

// "unknown variant `{}`, expected {}" for a wire string outside E.
template <class E>
std::string unknown_variant_message(std::string_view received) {
  std::string text = "unknown variant `";
  text += received;
  text += "`, expected ";
  text += enum_expected_list<E>();
  return text;
}

// Python-side rejection of a name, with the text exactly as passed.
inline std::string invalid_value_message(std::string_view passed) {
  std::string text = "Invalid value: ";
  text += passed;
  return text;
}

}  // namespace kinovel
