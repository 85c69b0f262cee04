/*
 * Builds the decoding messages that the readers of json_reader.hpp return, and holds the
 * out-of-line readers for members with a custom shape. describe renders a parsed element as its
 * kind plus value for those messages, with strings quoted and cut and floating values always
 * marked as non-integers. to_generic copies any element recursively into nlohmann::json. The
 * union-like readers try each accepted shape in turn, drop the inner error and report only that no
 * variant matched.
 */
#include "models/json_reader.hpp"

#include <charconv>

namespace kinovel::models::json_reader {
namespace {

// Long strings are cut in messages so a hostile body cannot balloon them.
constexpr std::size_t kQuotedLimit = 64;

void append_quoted(std::string& out, std::string_view text) {
  bool cut = false;
  if (text.size() > kQuotedLimit) {
    // The cut starts at byte 64, which exists because the text is longer; stepping back over
    // continuation bytes (10xxxxxx) keeps a multi-byte character whole.
    std::size_t end = kQuotedLimit;
    // Back off to a UTF-8 character boundary.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  out += '"';
  for (char c : text) {
    // Only quotes and backslashes are escaped, so the closing quote stays unambiguous; other bytes
    // pass through as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  if (cut) out += "...";
  out += '"';
}

void append_double(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // On a conversion error the text is empty and only ".0" follows.
  std::string_view text(buffer, ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
  out += text;
  // Shortest form prints 2.0 as "2", which would read like an integer, so ".0" is appended to give
  // "2.0"; "1e+20", "inf" and "nan" already contain e, n or i and are left alone.
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

std::string describe(element value) {
  std::string text;
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: return "sequence";
    case simdjson::dom::element_type::OBJECT: return "map";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    case simdjson::dom::element_type::BOOL:
      return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case simdjson::dom::element_type::INT64:
      text = "integer `" + std::to_string(value.get_int64().value_unsafe()) + "`";
      return text;
    case simdjson::dom::element_type::UINT64:
      text = "integer `" + std::to_string(value.get_uint64().value_unsafe()) + "`";
      return text;
    case simdjson::dom::element_type::DOUBLE:
      text = "floating point `";
      append_double(text, value.get_double().value_unsafe());
      text += '`';
      return text;
    case simdjson::dom::element_type::STRING:
      text = "string ";
      append_quoted(text, value.get_string().value_unsafe());
      return text;
  }
  // Reached only for an element type the switch does not list.
  return "value";
}

}  // namespace

std::string invalid_type(element value, std::string_view expected) {
  std::string text = "invalid type: ";
  text += describe(value);
  text += ", expected ";
  text += expected;
  return text;
}

// Differs from invalid_type only in its prefix: the integer readers use it when the JSON type fits
// but the value is out of range.
std::string invalid_integer(element value, std::string_view expected) {
  std::string text = "invalid value: ";
  text += describe(value);
  text += ", expected ";
  text += expected;
  return text;
}

std::string missing_field(std::string_view key) {
  std::string text = "missing field `";
  text += key;
  text += '`';
  return text;
}

std::string duplicate_field(std::string_view key) {
  std::string text = "duplicate field `";
  text += key;
  text += '`';
  return text;
}

std::string no_matching_variant(std::string_view enum_name) {
  std::string text = "data did not match any variant of untagged enum ";
  text += enum_name;
  return text;
}

nlohmann::json to_generic(element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      auto& items = array.get_ref<nlohmann::json::array_t&>();
      simdjson::dom::array source = value.get_array().value_unsafe();
      // The source array's size is known, so the items are allocated once.
      items.reserve(source.size());
      for (element item : source) items.push_back(to_generic(item));
      return array;
    }
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      simdjson::dom::object source = value.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : source) {
        members.insert_or_assign(std::string(member.key), to_generic(member.value));
      }
      return object;
    }
    case simdjson::dom::element_type::INT64: return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE: return value.get_double().value_unsafe();
    case simdjson::dom::element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL: return value.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

bool read_img_field(element value, std::optional<std::vector<std::string>>& out,
                    std::string& error) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
    // A single text is accepted but not kept, so the member ends up absent just as for null.
    case simdjson::dom::element_type::STRING:
      out.reset();
      return true;
    case simdjson::dom::element_type::ARRAY: {
      std::vector<std::string> urls;
      std::string ignored;
      if (read_value(value, urls, ignored)) {
        // An empty array also counts as absent, so a present value always has at least one URL.
        if (urls.empty()) out.reset();
        else out = std::move(urls);
        return true;
      }
      // An array that fails to read falls through to the variant message; its own error is
      // discarded.
      break;
    }
    default: break;
  }
  error = no_matching_variant("ImgField");
  return false;
}

bool read_activity_type_field(element value, std::optional<ActivityType>& out,
                              std::string& error) {
  std::optional<ActivityTypeResponse> wire;
  if (!read_value(value, wire, error)) return false;
  // An id the table does not know gives an absent type while the read still succeeds.
  if (wire) out = activity_type_from_id(wire->id);
  else out.reset();
  return true;
}

bool check_text(element value, std::string& error) {
  if (value.is_string()) return true;
  error = invalid_type(value, "a string");
  return false;
}

bool ValueReader<MaybeWrappedTrialResponse>::read(element value, MaybeWrappedTrialResponse& out,
                                                  std::string& error) {
  std::string ignored;
  schema::WrappedTrialResponse wrapped;
  // Each shape is read into a local first, so a failed attempt leaves out untouched; a body that
  // fits the wrapped shape never reaches the bare one.
  if (read_value(value, wrapped, ignored)) {
    out.trial = std::move(wrapped.data);
    out.wrapped = true;
    return true;
  }
  TrialResponse bare;
  if (read_value(value, bare, ignored)) {
    out.trial = std::move(bare);
    out.wrapped = false;
    return true;
  }
  error = no_matching_variant("MaybeWrappedTrialResponse");
  return false;
}

}  // namespace kinovel::models::json_reader
