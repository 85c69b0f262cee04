#pragma once
// Decoding JSON answers into wire records.
//
// T is a wire record of wire_records.hpp, std::vector of one, std::optional
// of one (accepts null), Nothing (any value), or nlohmann::json (any value,
// generic). The error is the decoding message ("missing field `id`", ...).
// Decoding never throws.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/expected.hpp"

namespace kinovel::models {

// Spare capacity `decode` needs after the text; a body read with this much
// reserved is parsed without being copied.
inline constexpr std::size_t kDecodePadding = 64;

// Decodes `body` in place: reserves parsing padding in its capacity (no copy
// of the text) and parses one JSON document, trailing white space allowed.
template <class T>
Expected<T, std::string> decode(std::string& body);

// Same rules for text the caller cannot lend (copies it once).
template <class T>
Expected<T, std::string> decode_text(std::string_view text);

// Same rules, applied to an already parsed generic value.
template <class T>
Expected<T, std::string> decode_value(const nlohmann::json& value);

}  // namespace kinovel::models
