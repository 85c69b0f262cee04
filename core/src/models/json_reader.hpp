#pragma once
// Typed reading of a parsed JSON document (simdjson's DOM) into wire records,
// driven by the member tables of wire_schema.hpp. One walk of the document;
// the only allocations are the records' own strings and vectors.
//
// Each reader returns false and sets `error` to the decoding message on
// failure; nothing throws except allocation failure.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "models/enum_table.hpp"
#include "models/wire_schema.hpp"

namespace kinovel::models::json_reader {

using simdjson::dom::element;

// "invalid type: string \"abc\", expected i32"
std::string invalid_type(element value, std::string_view expected);
// "invalid value: integer `-1`, expected u32"
std::string invalid_integer(element value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string no_matching_variant(std::string_view enum_name);

// Any JSON value as a generic value (objects keep the last of duplicate keys).
nlohmann::json to_generic(element value);

template <class T, class = void>
struct ValueReader;

template <class T>
bool read_value(element value, T& out, std::string& error) {
  return ValueReader<T>::read(value, out, error);
}

template <>
struct ValueReader<std::string> {
  static bool read(element value, std::string& out, std::string& error) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      error = invalid_type(value, "a string");
      return false;
    }
    // Built at its exact size (assign would go through the growth path).
    out = std::string(text);
    return true;
  }
};

template <>
struct ValueReader<bool> {
  static bool read(element value, bool& out, std::string& error) {
    if (value.get_bool().get(out) != simdjson::SUCCESS) {
      error = invalid_type(value, "a boolean");
      return false;
    }
    return true;
  }
};

// Integers must be JSON integers (not 1.0) within the member's range.
template <class Int>
struct ValueReader<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
    else return "u64";
  }

  static bool read(element value, Int& out, std::string& error) {
    using Limits = std::numeric_limits<Int>;
    switch (value.type()) {
      case simdjson::dom::element_type::INT64: {
        const std::int64_t n = value.get_int64().value_unsafe();
        if constexpr (Limits::is_signed) {
          if (n >= static_cast<std::int64_t>(Limits::min()) &&
              n <= static_cast<std::int64_t>(Limits::max())) {
            out = static_cast<Int>(n);
            return true;
          }
        } else {
          if (n >= 0 && static_cast<std::uint64_t>(n) <= Limits::max()) {
            out = static_cast<Int>(n);
            return true;
          }
        }
        error = invalid_integer(value, expected());
        return false;
      }
      case simdjson::dom::element_type::UINT64: {
        const std::uint64_t n = value.get_uint64().value_unsafe();
        if (n <= static_cast<std::uint64_t>(Limits::max())) {
          out = static_cast<Int>(n);
          return true;
        }
        error = invalid_integer(value, expected());
        return false;
      }
      default:
        error = invalid_type(value, expected());
        return false;
    }
  }
};

// Any JSON number, integers included.
template <>
struct ValueReader<double> {
  static bool read(element value, double& out, std::string& error) {
    switch (value.type()) {
      case simdjson::dom::element_type::DOUBLE:
        out = value.get_double().value_unsafe();
        return true;
      case simdjson::dom::element_type::INT64:
        out = static_cast<double>(value.get_int64().value_unsafe());
        return true;
      case simdjson::dom::element_type::UINT64:
        out = static_cast<double>(value.get_uint64().value_unsafe());
        return true;
      default:
        error = invalid_type(value, "f64");
        return false;
    }
  }
};

// Null means absent.
template <class T>
struct ValueReader<std::optional<T>> {
  static bool read(element value, std::optional<T>& out, std::string& error) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return read_value(value, out.emplace(), error);
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static bool read(element value, std::vector<T>& out, std::string& error) {
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
      error = invalid_type(value, "a sequence");
      return false;
    }
    out.clear();
    out.reserve(array.size());
    for (element item : array) {
      if (!read_value(item, out.emplace_back(), error)) return false;
    }
    return true;
  }
};

// Enumerated text: only the enumeration's wire strings.
template <class E>
struct ValueReader<E, std::enable_if_t<std::is_enum_v<E>>> {
  static bool read(element value, E& out, std::string& error) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      error = invalid_type(value, "variant identifier");
      return false;
    }
    if (auto parsed = enum_from_wire<E>(text)) {
      out = *parsed;
      return true;
    }
    error = unknown_variant_message<E>(text);
    return false;
  }
};

template <>
struct ValueReader<nlohmann::json> {
  static bool read(element value, nlohmann::json& out, std::string&) {
    out = to_generic(value);
    return true;
  }
};

template <>
struct ValueReader<Nothing> {
  static bool read(element, Nothing&, std::string&) { return true; }
};

// "img": null, an array of texts (absent when empty), or a single text (absent).
bool read_img_field(element value, std::optional<std::vector<std::string>>& out,
                    std::string& error);

// See schema::ActivityTypeReader.
bool read_activity_type_field(element value, std::optional<ActivityType>& out, std::string& error);

// See schema::UnkeptTextReader.
bool check_text(element value, std::string& error);

// Members with a custom shape.
template <class Reader, class Member>
bool read_member_value(element value, Member& out, std::string& error) {
  if constexpr (std::is_same_v<Reader, schema::ImgFieldReader>) {
    return read_img_field(value, out, error);
  } else if constexpr (std::is_same_v<Reader, schema::ActivityTypeReader>) {
    return read_activity_type_field(value, out, error);
  } else {
    return read_value(value, out, error);
  }
}

// Records: one pass over the object's members, then the required check.
template <class Record>
struct ValueReader<Record, std::void_t<decltype(schema::WireRecord<Record>::fields)>> {
  using Schema = schema::WireRecord<Record>;
  static_assert(schema::schema_is_consistent<Record>());
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Schema::fields)>;

  template <std::size_t I>
  static bool read_field(element value, Record& out, std::uint32_t& seen, std::string& error) {
    constexpr auto& member_field = std::get<I>(Schema::fields);
    using MemberField = std::decay_t<decltype(member_field)>;
    constexpr std::uint32_t bit = std::uint32_t{1} << I;
    if (seen & bit) {
      error = duplicate_field(member_field.key);
      return false;
    }
    seen |= bit;
    if constexpr (std::is_same_v<typename MemberField::reader_type, schema::UnkeptTextReader>) {
      return check_text(value, error);
    } else {
      return read_member_value<typename MemberField::reader_type>(value, out.*(member_field.member),
                                                                  error);
    }
  }

  // The table's key has a length known at compile time: the comparison is a
  // few inline loads instead of a call to memcmp.
  template <std::size_t I>
  static bool key_is(std::string_view key) {
    constexpr std::string_view expected = std::get<I>(Schema::fields).key;
    return key.size() == expected.size() &&
           std::memcmp(key.data(), expected.data(), expected.size()) == 0;
  }

  template <std::size_t... I>
  static bool read_member(std::string_view key, element value, Record& out, std::uint32_t& seen,
                          std::string& error, std::index_sequence<I...>) {
    bool ok = true;
    // Unknown keys match nothing and are skipped.
    (void)((key_is<I>(key) && (ok = read_field<I>(value, out, seen, error), true)) || ...);
    return ok;
  }

  template <std::size_t... I>
  static bool check_required(std::uint32_t seen, std::string& error, std::index_sequence<I...>) {
    std::string_view missing;
    (void)(((std::get<I>(Schema::fields).presence == schema::Presence::required &&
             !(seen & (std::uint32_t{1} << I)) && (missing = std::get<I>(Schema::fields).key, true))) ||
           ...);
    if (missing.data() == nullptr) return true;
    error = missing_field(missing);
    return false;
  }

  static bool read(element value, Record& out, std::string& error) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      std::string expected = "struct ";
      expected += Schema::name;
      error = invalid_type(value, expected);
      return false;
    }
    std::uint32_t seen = 0;
    for (simdjson::dom::key_value_pair member : object) {
      if (!read_member(member.key, member.value, out, seen, error,
                       std::make_index_sequence<kFieldCount>{})) {
        return false;
      }
    }
    return check_required(seen, error, std::make_index_sequence<kFieldCount>{});
  }
};

// Two shapes, tried in order: {"data": <trial>}, then a bare trial.
template <>
struct ValueReader<MaybeWrappedTrialResponse> {
  static bool read(element value, MaybeWrappedTrialResponse& out, std::string& error);
};

}  // namespace kinovel::models::json_reader
