/*
 * Converts decoded wire records into domain records and never fails. Subject conversion maps the
 * server's gender and sex strings onto enums and builds a display name, falling back to the first
 * and last names joined and trimmed of Unicode white space with a small UTF-8 decoder. Metric
 * conversion chooses between a bilateral and a scalar value, and activity metrics are rebuilt
 * group by group. The session-tree records are already domain records, so their conversions only
 * move them.
 */
#include "models/wire_conversion.hpp"

#include <cstdint>
#include <utility>

namespace kinovel::models {
namespace {

// Decodes the UTF-8 character starting at `text[at]`; `length` is 0 when the
// bytes there do not form one.
char32_t decode_utf8(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
  // 11110xxx four; a continuation byte or one from 0xF8 up gives 0, so no character.
  std::size_t count = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 0;
  length = 0;
  // A sequence cut off by the end of the text counts as invalid instead of being read past the
  // end.
  if (count == 0 || at + count > text.size()) return 0;
  // 0x7F >> count masks the lead's payload bits, five for two bytes and four for three. For C3 A9:
  // 0xC3 & 0x1F is 3, then (3 << 6) | (0xA9 & 0x3F) is 0xE9.
  char32_t code = count == 1 ? lead : lead & (0x7F >> count);
  for (std::size_t i = 1; i < count; ++i) {
    // Every following byte must be 10xxxxxx; one that is not makes the whole sequence invalid.
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  length = count;
  return code;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(text, begin, length);
    // An undecodable byte ends the trim, so text that is not valid UTF-8 keeps its bytes from
    // there on.
    if (length == 0 || !is_unicode_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // From the last byte the loop below steps back over 10xxxxxx continuation bytes to the lead of
    // the final character, stopping at `begin`.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const char32_t c = decode_utf8(text, start, length);
    // The decoded length must reach exactly to `end`; a stray continuation byte or a short
    // sequence leaves the tail untrimmed.
    if (length != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

MetricValue to_metric_value(const MetricResponse& wire) {
  // The bilateral flag or either side value makes the metric bilateral, and a scalar `value` sent
  // with them is dropped; one side may still be absent.
  if (wire.value_left || wire.bilateral || wire.value_right) {
    return MetricValueBilateral{wire.value_left, wire.value_right};
  }
  // The scalar may itself be absent when the server sent no value.
  return MetricValueScalar{wire.value};
}

}  // namespace

// Only exact matches count, so "Woman", "non_binary" or an empty string give no_response.
Gender gender_from_wire(std::string_view wire) {
  if (wire == "woman") return Gender::woman;
  if (wire == "man") return Gender::man;
  if (wire == "transgender") return Gender::transgender;
  if (wire == "non-binary") return Gender::non_binary;
  return Gender::no_response;
}

SexAtBirth sex_at_birth_from_wire(std::string_view wire) {
  if (wire == "woman") return SexAtBirth::woman;
  if (wire == "man") return SexAtBirth::man;
  if (wire == "intersect") return SexAtBirth::intersex;
  if (wire == "not-listed") return SexAtBirth::not_listed;
  return SexAtBirth::no_response;
}

std::string subject_display_name(const SubjectResponse& wire) {
  // A present name is returned as it is, even when empty or padded with spaces.
  if (wire.name) return *wire.name;
  // With first "Ada" and no last name the join is "Ada " and the trim gives "Ada"; with neither
  // name it is " " and the result is empty.
  std::string joined = wire.first_name.value_or("");
  joined += ' ';
  joined += wire.last_name.value_or("");
  return trim_unicode_space(joined);
}

// The session tree is decoded as domain records already.
Video to_video(VideoResponse&& wire) { return std::move(wire); }
ActivityResult to_activity_result(ResultResponse&& wire) { return std::move(wire); }
Activity to_activity(TrialResponse&& wire) { return std::move(wire); }
Session to_session(SessionResponse&& wire) { return std::move(wire); }

Subject to_subject(SubjectResponse&& wire) {
  Subject subject;
  subject.id = wire.id;
  subject.name = subject_display_name(wire);
  subject.weight = wire.weight;
  subject.height = wire.height;
  subject.birth_year = wire.birth_year;
  subject.age = wire.age;
  // An absent gender and an unknown one both become no_response.
  subject.gender = wire.gender ? gender_from_wire(*wire.gender) : Gender::no_response;
  subject.sex_at_birth =
      wire.sex_at_birth ? sex_at_birth_from_wire(*wire.sex_at_birth) : SexAtBirth::no_response;
  subject.characteristics = std::move(wire.characteristics);
  return subject;
}

ActivityTag to_activity_tag(ActivityTagResponse&& wire) {
  return ActivityTag{std::move(wire.name), std::move(wire.display_name)};
}

Analysis to_analysis(AnalysisResponse&& wire) { return Analysis{std::move(wire.task_id)}; }

Archive to_archive(AsyncDownloadResponse&& wire) { return Archive{std::move(wire.task_id)}; }

Metric to_metric(MetricResponse&& wire) {
  MetricValue value = to_metric_value(wire);
  return Metric{std::move(wire.name), std::move(wire.description), std::move(value)};
}

ActivityMetrics to_activity_metrics(ActivityMetricsResponse&& wire) {
  ActivityMetrics metrics;
  metrics.activity_id = std::move(wire.activity_id);
  metrics.activity_type_id = wire.activity_type_id;
  // Reserving for every group and each group's metrics keeps the push_back calls from
  // reallocating.
  metrics.groups.reserve(wire.groups.size());
  for (auto& group : wire.groups) {
    MetricsGroup converted;
    // A group without a name gets the empty string.
    converted.name = std::move(group.name).value_or(std::string());
    converted.description = std::move(group.description);
    converted.metrics.reserve(group.metrics.size());
    for (auto& metric : group.metrics) converted.metrics.push_back(to_metric(std::move(metric)));
    metrics.groups.push_back(std::move(converted));
  }
  return metrics;
}

}  // namespace kinovel::models
