/*
 * Checks the JSON text that metrics_to_json and write_json produce: activity metrics in fixed
 * field order with absent values as null, compact versus two-space pretty layout, the spelling of
 * doubles, sorted keys for generic objects against insertion order for ordered ones, and string
 * escaping with an error for bytes that are not UTF-8. sample_metrics and number_text build inputs
 * and cut out fragments that are compared with literal expected text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "models/json_writer.hpp"

namespace kinovel::models {
namespace {

// One group holds a scalar with no value and a bilateral value with only its left side, plus a
// description with quotes, so that null, escaping and both value kinds appear in one document.
ActivityMetrics sample_metrics() {
  ActivityMetrics metrics;
  metrics.activity_id = "a-1";
  metrics.activity_type_id = 8;
  MetricsGroup group;
  group.name = "Jump";
  group.metrics.push_back(Metric{"height", std::nullopt, MetricValueScalar{}});
  group.metrics.push_back(Metric{"force", "peak \"N\"", MetricValueBilateral{1.0, std::nullopt}});
  metrics.groups.push_back(group);
  return metrics;
}

// Absent optionals are written as null, not omitted, so every key appears in the same order
// whatever is set.
TEST(MetricsJson, CompactHasNoWhitespaceAndWritesAbsentAsNull) {
  auto text = metrics_to_json(sample_metrics(), false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            R"({"activity_id":"a-1","activity_type_id":8,"groups":[{"name":"Jump","description":null,)"
            R"("metrics":[{"name":"height","description":null,"value":{"type":"scalar","value":null}},)"
            R"({"name":"force","description":"peak \"N\"","value":{"type":"bilateral","left":1.0,"right":null}}]}]})");
}

TEST(MetricsJson, PrettyIndentsByTwo) {
  auto text = metrics_to_json(sample_metrics(), true);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"({
  "activity_id": "a-1",
  "activity_type_id": 8,
  "groups": [
    {
      "name": "Jump",
      "description": null,
      "metrics": [
        {
          "name": "height",
          "description": null,
          "value": {
            "type": "scalar",
            "value": null
          }
        },
        {
          "name": "force",
          "description": "peak \"N\"",
          "value": {
            "type": "bilateral",
            "left": 1.0,
            "right": null
          }
        }
      ]
    }
  ]
})");
}

// An empty array stays [] even when pretty; a default group shows an empty name and a null
// description, and activity_type_id defaults to 0.
TEST(MetricsJson, EmptyListsStayOnOneLine) {
  ActivityMetrics metrics;
  metrics.activity_id = "a";
  auto text = metrics_to_json(metrics, true);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"activity_id\": \"a\",\n  \"activity_type_id\": 0,\n  \"groups\": []\n}");

  metrics.groups.push_back(MetricsGroup{});
  EXPECT_EQ(*metrics_to_json(metrics, true),
            "{\n  \"activity_id\": \"a\",\n  \"activity_type_id\": 0,\n  \"groups\": [\n    {\n"
            "      \"name\": \"\",\n      \"description\": null,\n      \"metrics\": []\n    }\n  ]\n}");
}

// Writes one scalar compactly and returns the text after the last "value": up to the next brace;
// rfind is needed because the enclosing metric object also has a "value" key.
std::string number_text(double value) {
  ActivityMetrics metrics;
  metrics.groups.push_back(MetricsGroup{"", std::nullopt, {Metric{"", std::nullopt, MetricValueScalar{value}}}});
  std::string text = *metrics_to_json(metrics, false);
  const std::string marker = R"("value":)";
  const auto at = text.rfind(marker) + marker.size();
  return text.substr(at, text.find('}', at) - at);
}

// Integral doubles keep a .0, large or tiny magnitudes switch to exponent form (1e20 becomes
// 1e+20), and NaN and both infinities, which JSON cannot spell, become null.
TEST(JsonNumbers, ShortestRoundTripWithFractionOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{1.0, "1.0"}, Case{-0.0, "-0.0"}, Case{0.1, "0.1"}, Case{1.5, "1.5"},
                        Case{0.1 + 0.2, "0.30000000000000004"}, Case{123456789.0, "123456789.0"},
                        Case{1e20, "1e+20"}, Case{5e-324, "5e-324"},
                        Case{1.7976931348623157e308, "1.7976931348623157e+308"},
                        Case{std::nan(""), "null"},
                        Case{std::numeric_limits<double>::infinity(), "null"},
                        Case{-std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(number_text(c.value), c.text);
  }
  for (double value : {0.1, 2.0 / 3.0, 1e-7, 6.02214076e23, 70.5}) {
    EXPECT_EQ(std::stod(number_text(value)), value);
  }
}

// nlohmann::json keeps object keys sorted, nested objects included, while ordered_json keeps
// insertion order; the largest unsigned 64-bit integer is written exactly.
TEST(JsonWriting, GenericObjectsSortKeysRecordsKeepFieldOrder) {
  nlohmann::json body;
  body["name"] = "Ana";
  body["age"] = 30;
  body["birth_year"] = nullptr;
  EXPECT_EQ(*write_json(body), R"({"age":30,"birth_year":null,"name":"Ana"})");

  nlohmann::ordered_json record;
  record["name"] = "Ana";
  record["age"] = 30;
  record["height"] = 1.75;
  EXPECT_EQ(*write_json(record), R"({"name":"Ana","age":30,"height":1.75})");

  EXPECT_EQ(*write_json(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(*write_json(nlohmann::json::parse(R"({"b":[1,-2,3.0,[],{}],"a":{"z":true,"y":false}})")),
            R"({"a":{"y":false,"z":true},"b":[1,-2,3.0,[],{}]})");
  EXPECT_EQ(*write_json(nlohmann::json(18446744073709551615ull)), "18446744073709551615");
}

// Only the quote, backslash and control bytes below 0x20 are escaped; DEL, non-ASCII characters
// and the slash pass through. An invalid byte gives an error with a nonempty message.
TEST(JsonWriting, StringEscapes) {
  EXPECT_EQ(*write_json(nlohmann::json("q\" b\\ n\n t\t \x01 \x1f \x7f é 🦵 /")),
            "\"q\\\" b\\\\ n\\n t\\t \\u0001 \\u001f \x7f é 🦵 /\"");
  auto invalid = write_json(nlohmann::json("bad \xff"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(invalid.error().empty());
}

}  // namespace
}  // namespace kinovel::models
