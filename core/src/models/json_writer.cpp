/*
 * Turns nlohmann JSON values and activity metrics into JSON text through one writer that appends
 * to a string. write_value walks a JSON tree recursively, and metrics_to_json writes the metrics
 * record field by field. Both drive TextWriter's begin/next/key/end protocol. Invalid UTF-8 or a
 * binary value is thrown as WriteFailure, and the public functions turn it, or any std::exception,
 * into an unexpected message.
 */
#include "models/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>

namespace kinovel::models {
namespace {

// Thrown only inside this file and caught by write_any and metrics_to_json, so it never escapes
// the public functions.
struct WriteFailure {
  std::string message;
};

// Decodes each sequence to check it. The lead byte gives the length and the smallest code point
// that length may hold, so overlong forms, surrogates and values above 0x10FFFF fail. For C3 A9,
// count is 2 and code starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and
// passes. C0 80 decodes to 0 and fails.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t count;
    char32_t min;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead >> 5) == 0x6) {
      count = 2, min = 0x80;
    } else if ((lead >> 4) == 0xE) {
      count = 3, min = 0x800;
    } else if ((lead >> 3) == 0x1E) {
      count = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + count > text.size()) return false;
    // Keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t code = lead & (0x7F >> count);
    for (std::size_t k = 1; k < count; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += count;
  }
  return true;
}

// Compact or two-space-indented JSON text. Floats use the shortest text that
// reads back to the same double and always show a fraction or an exponent.
class TextWriter {
 public:
  explicit TextWriter(bool pretty) : pretty_(pretty) {}

  std::string take() { return std::move(out_); }

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }

  template <class Int>
  void integer(Int value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  // Non-finite values have no JSON form and become null. to_chars without a format gives the
  // shortest round-trip text, which for a whole number has no point. So 3.0 prints as 3 and gets
  // .0 appended, while 1e+20 already has an exponent and is left alone.
  void number(double value) {
    if (!std::isfinite(value)) {
      null();
      return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out_ += text;
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  void string(std::string_view text) {
    if (!valid_utf8(text)) throw WriteFailure{"invalid UTF-8 in a string"};
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0xF];
            out_ += kHex[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  // Containers: begin, then before each element `next`, then end.
  void begin(char open) {
    // Marking the new container empty makes its first next() write no comma.
    out_ += open;
    ++depth_;
    empty_ = true;
  }
  // Separates elements with a comma and, when pretty, starts each one on a new line indented two
  // spaces per open level.
  void next() {
    if (!empty_) out_ += ',';
    empty_ = false;
    newline();
  }
  void key(std::string_view name) {
    next();
    string(name);
    out_ += pretty_ ? ": " : ":";
  }
  // An empty container closes with no newline, giving {} or []. Setting empty_ to false afterwards
  // is right for the enclosing container, because this container was just written as one of its
  // elements; that is why one flag serves every depth. Pretty {"a":[1]} comes out as {, newline,
  // two spaces "a": [, newline, four spaces 1, newline, two spaces ], newline, }.
  void end(char close) {
    --depth_;
    if (!empty_) newline();
    out_ += close;
    empty_ = false;
  }

 private:
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  bool pretty_;
  int depth_ = 0;
  bool empty_ = false;  // nothing written yet in the open container
  std::string out_;
};

template <class Json>
void write_value(TextWriter& writer, const Json& value) {
  // Object members come out in the iteration order of the Json type. Discarded values are written
  // as null, and binary values fail the whole write.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: writer.null(); break;
    case nlohmann::json::value_t::boolean: writer.boolean(value.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer:
      writer.integer(value.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      writer.integer(value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: writer.number(value.template get<double>()); break;
    case nlohmann::json::value_t::string:
      writer.string(value.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::json::value_t::array:
      writer.begin('[');
      for (const auto& item : value) {
        writer.next();
        write_value(writer, item);
      }
      writer.end(']');
      break;
    case nlohmann::json::value_t::object:
      writer.begin('{');
      for (auto it = value.begin(); it != value.end(); ++it) {
        writer.key(it.key());
        write_value(writer, it.value());
      }
      writer.end('}');
      break;
    case nlohmann::json::value_t::binary: throw WriteFailure{"cannot write a binary value as JSON"};
  }
}

template <class Json>
Expected<std::string, std::string> write_any(const Json& value, bool pretty) {
  try {
    TextWriter writer(pretty);
    write_value(writer, value);
    return writer.take();
  } catch (const WriteFailure& failure) {
    return unexpected(failure.message);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

void write_optional_number(TextWriter& writer, const std::optional<double>& value) {
  if (value) writer.number(*value);
  else writer.null();
}

void write_optional_string(TextWriter& writer, const std::optional<std::string>& value) {
  if (value) writer.string(*value);
  else writer.null();
}

void write_metric_value(TextWriter& writer, const MetricValue& value) {
  writer.begin('{');
  writer.key("type");
  // "type" is written before the branch, so it leads the object whichever alternative holds.
  if (const auto* scalar = std::get_if<MetricValueScalar>(&value)) {
    writer.string("scalar");
    writer.key("value");
    write_optional_number(writer, scalar->value);
  } else {
    const auto& bilateral = std::get<MetricValueBilateral>(value);
    writer.string("bilateral");
    writer.key("left");
    write_optional_number(writer, bilateral.left);
    writer.key("right");
    write_optional_number(writer, bilateral.right);
  }
  writer.end('}');
}

}  // namespace

Expected<std::string, std::string> write_json(const nlohmann::json& value) {
  return write_any(value, false);
}

Expected<std::string, std::string> write_json(const nlohmann::ordered_json& value) {
  return write_any(value, false);
}

// Every begin is closed by its end in reverse order. An exception part way through leaves a
// partial string that is dropped along with the writer.
Expected<std::string, std::string> metrics_to_json(const ActivityMetrics& metrics, bool pretty) {
  try {
    TextWriter writer(pretty);
    writer.begin('{');
    writer.key("activity_id");
    writer.string(metrics.activity_id);
    writer.key("activity_type_id");
    writer.integer(metrics.activity_type_id);
    writer.key("groups");
    writer.begin('[');
    for (const auto& group : metrics.groups) {
      writer.next();
      writer.begin('{');
      writer.key("name");
      writer.string(group.name);
      writer.key("description");
      write_optional_string(writer, group.description);
      writer.key("metrics");
      writer.begin('[');
      for (const auto& metric : group.metrics) {
        writer.next();
        writer.begin('{');
        writer.key("name");
        writer.string(metric.name);
        writer.key("description");
        write_optional_string(writer, metric.description);
        writer.key("value");
        write_metric_value(writer, metric.value);
        writer.end('}');
      }
      writer.end(']');
      writer.end('}');
    }
    writer.end(']');
    writer.end('}');
    return writer.take();
  } catch (const WriteFailure& failure) {
    return unexpected(failure.message);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace kinovel::models
