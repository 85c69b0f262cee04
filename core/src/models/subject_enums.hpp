/*
 * Pairs each enumerator of the two subject enums with its Python-facing name and its server
 * string, and registers each table as EnumTraits<E>::rows so code templated on the enum type can
 * reach it.
 */
#pragma once
// Gender identity and sex at birth: Python-facing names and the server's strings.

#include <array>
#include <cstdint>

#include "models/enum_table.hpp"

namespace kinovel {

enum class Gender : std::uint8_t { woman, man, transgender, non_binary, no_response };

// Each row holds the enumerator, the Python name, then the server string; only non_binary and
// no_response differ between the two names.
inline constexpr std::array<EnumRow<Gender>, 5> kGenders{{
    {Gender::woman, "woman", "woman"},
    {Gender::man, "man", "man"},
    {Gender::transgender, "transgender", "transgender"},
    {Gender::non_binary, "non_binary", "non-binary"},
    {Gender::no_response, "no_response", "prefer-not-respond"},
}};
// Keep the rows in the enum's declaration order; compilation stops if rows_in_declared_order
// rejects the table.
static_assert(rows_in_declared_order(kGenders));

template <>
struct EnumTraits<Gender> {
  static constexpr const auto& rows = kGenders;
};

enum class SexAtBirth : std::uint8_t { woman, man, intersex, not_listed, no_response };

// Three of five server strings differ from the Python names: "intersect", "not-listed" and
// "prefer-not-respond".
inline constexpr std::array<EnumRow<SexAtBirth>, 5> kSexesAtBirth{{
    {SexAtBirth::woman, "woman", "woman"},
    {SexAtBirth::man, "man", "man"},
    {SexAtBirth::intersex, "intersex", "intersect"},
    {SexAtBirth::not_listed, "not_listed", "not-listed"},
    {SexAtBirth::no_response, "no_response", "prefer-not-respond"},
}};
static_assert(rows_in_declared_order(kSexesAtBirth));

template <>
struct EnumTraits<SexAtBirth> {
  static constexpr const auto& rows = kSexesAtBirth;
};

}  // namespace kinovel
