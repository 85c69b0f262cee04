#pragma once
// Dashboard metrics of one activity.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kinovel {

struct MetricValueScalar {
  std::optional<double> value;  // absent while not yet computed
};

struct MetricValueBilateral {
  std::optional<double> left;
  std::optional<double> right;
};

using MetricValue = std::variant<MetricValueScalar, MetricValueBilateral>;

struct Metric {
  std::string name;
  std::optional<std::string> description;
  MetricValue value;
};

struct MetricsGroup {
  std::string name;  // empty when the server sent none
  std::optional<std::string> description;
  std::vector<Metric> metrics;
};

struct ActivityMetrics {
  std::string activity_id;
  std::int32_t activity_type_id = 0;
  std::vector<MetricsGroup> groups;
};

}  // namespace kinovel
