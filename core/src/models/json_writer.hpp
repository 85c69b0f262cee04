#pragma once
// Writing JSON text: compact, UTF-8, integers in decimal, floats in the
// shortest form that reads back. nlohmann::json objects keep their keys in
// ascending byte order (generic objects); nlohmann::ordered_json keeps
// insertion order (records written in field order). Never throws.

#include <string>

#include <nlohmann/json.hpp>

#include "models/metrics.hpp"
#include "util/expected.hpp"

namespace kinovel::models {

// The error is the writer's message (for example on invalid UTF-8 in a string).
Expected<std::string, std::string> write_json(const nlohmann::json& value);
Expected<std::string, std::string> write_json(const nlohmann::ordered_json& value);

// The metrics export: members in field order, absent values as null, the
// value object led by "type". Pretty output indents by two spaces.
Expected<std::string, std::string> metrics_to_json(const ActivityMetrics& metrics, bool pretty);

}  // namespace kinovel::models
