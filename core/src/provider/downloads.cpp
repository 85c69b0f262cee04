/*
 * Turns an activity's result records into downloaded data. Motion types are grouped by the result
 * tag they come from, so each file is fetched once; each type then either gets a CSV converted
 * from that body or the raw bytes. Analysis outputs are found by tag, using the activity type that
 * analysis_kind infers, and metrics are cut out of their JSON file. Downloads run together through
 * join_all, and a file that fails to download or convert is logged and left out instead of failing
 * the whole call.
 */
#include "provider/downloads.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/decode.hpp"
#include "models/json_writer.hpp"
#include "motion/motion_conversion.hpp"
#include "network/request_functions.hpp"
#include "network/request_log.hpp"
#include "util/join.hpp"

namespace kinovel::provider {

namespace {

constexpr std::string_view kFunctionResultTag = "analysis_function_result";

// The first result tagged exactly `tag`, if it has a media URL.
std::optional<std::string> first_media(const Activity& trial, std::string_view tag) {
  // The media of the first match is returned even when it has none; later results with the same
  // tag are not tried.
  for (const auto& r : trial.results) {
    if (r.tag && *r.tag == tag) return r.media;
  }
  return std::nullopt;
}

// Only the MotionDataKind alternative can convert. Its table row decides: a CSV of kinematics
// comes from MOT, a CSV of markers from TRC, and anything else is served as it is.
MotionConversion conversion_for(const MotionDataType& type) {
  const auto* kind = std::get_if<MotionDataKind>(&type);
  if (!kind) return MotionConversion::None;
  const auto& row = motion_data_kind_row(*kind);
  if (row.format != MotionDataFormat::csv) return MotionConversion::None;
  if (row.group == MotionDataGroup::kinematics) return MotionConversion::MotToCsv;
  if (row.group == MotionDataGroup::markers) return MotionConversion::TrcToCsv;
  return MotionConversion::None;
}

// One result file and every requested type served from it.
struct SharedDownload {
  std::string tag;
  std::string url;
  std::vector<MotionDataType> types;
};

// Never fails as a whole: a download error gives an empty list, and a failed conversion drops only
// that type.
rt::Task<std::vector<MotionData>> download_motion_file(const ServiceClient& client, SharedDownload entry) {
  std::vector<MotionData> items;
  auto body = co_await download_bytes(client, entry.url, client.api_key);
  if (!body) {
    // The type names are joined only when left-out logging is wanted.
    if (left_out_wanted()) {
      std::string names;  // every type this file would have served
      for (const auto& type : entry.types) {
        if (!names.empty()) names += ", ";
        names += motion_data_type_name(type);
      }
      log_left_out("Motion data", names, entry.url, client.base_origin, body.error());
    }
    co_return items;
  }
  // The conversions read the body, so they run first; the types served as
  // they are then take the body itself, the last of them without a copy.
  std::vector<MotionConversion> conversions;
  conversions.reserve(entry.types.size());
  for (const auto& type : entry.types) conversions.push_back(conversion_for(type));
  // The slots keep the output in the requested order, even though conversions and raw copies are
  // filled in two separate passes.
  std::vector<std::optional<MotionData>> slots(entry.types.size());
  // Counts the types that take the raw body, so that the last of them can move it instead of
  // copying.
  std::size_t unconverted = 0;
  for (std::size_t i = 0; i < entry.types.size(); ++i) {
    std::string name(motion_data_type_name(entry.types[i]));
    if (conversions[i] == MotionConversion::None) {
      ++unconverted;
      continue;
    }
    auto converted = convert_motion_data(conversions[i], body->view());
    if (converted) {
      slots[i] = MotionData{std::move(name), std::move(*converted)};
    } else if (left_out_wanted()) {
      log_left_out("Motion data", name, entry.url, client.base_origin,
                   "cannot convert to CSV: " + converted.error().message());
    }
  }
  for (std::size_t i = 0; i < entry.types.size(); ++i) {
    if (conversions[i] != MotionConversion::None) continue;
    // With three raw types the counter goes 3 to 2, 1, 0: the first two get copies and the third
    // gets the moved body, which nothing reads afterwards.
    ByteBuffer data = --unconverted == 0 ? std::move(*body) : copy_to_buffer(body->view());
    slots[i] = MotionData{std::string(motion_data_type_name(entry.types[i])), std::move(data)};
  }
  // Empty slots are failed conversions, and they are dropped.
  for (auto& slot : slots) {
    if (slot) items.push_back(std::move(*slot));
  }
  co_return items;
}

// "analysis_function_result:N" with N an unsigned 32-bit decimal, optional "+".
std::optional<std::uint32_t> function_id_in_tag(std::string_view tag) {
  // At least one character must follow the colon, so "analysis_function_result:" gives nothing and
  // "analysis_function_result:12" gives 12.
  if (tag.size() <= kFunctionResultTag.size() + 1 || tag.substr(0, kFunctionResultTag.size()) != kFunctionResultTag ||
      tag[kFunctionResultTag.size()] != ':')
    return std::nullopt;
  std::string_view digits = tag.substr(kFunctionResultTag.size() + 1);
  // A single leading '+' is dropped, and the rest must not start with another sign, so "++5" and
  // "-5" give nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must parse as a 32-bit value, so "12x" and "4294967296" give nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

rt::Task<std::optional<AnalysisData>> download_analysis_file(const ServiceClient& client,
                                                             AnalysisDataType type, std::string url) {
  const std::string name(enum_name(type));
  auto body = co_await download_bytes(client, url, client.api_key);
  if (!body) {
    // A failed analysis download is always logged, whatever left_out_wanted says.
    log_left_out("Analysis data", name, url, client.base_origin, body.error());
    co_return std::nullopt;
  }
  // Only metrics is reshaped; data and report are returned as the raw bytes.
  if (type != AnalysisDataType::metrics) co_return AnalysisData{name, std::move(*body)};

  auto document = models::decode_text<nlohmann::json>(body->view());
  if (!document || !document->is_object()) {
    log_left_out("Analysis data", name, url, client.base_origin, "not a JSON object");
    co_return std::nullopt;
  }
  // Only the value of "metrics" is kept and written out again, e.g. {"metrics":{"a":1},"b":2}
  // yields the text of {"a":1}.
  auto member = document->find("metrics");
  if (member == document->end()) {
    log_left_out("Analysis data", name, url, client.base_origin, "no \"metrics\" member");
    co_return std::nullopt;
  }
  auto text = models::write_json(*member);
  if (!text) {
    log_left_out("Analysis data", name, url, client.base_origin, text.error());
    co_return std::nullopt;
  }
  co_return AnalysisData{name, copy_to_buffer(*text)};
}

}  // namespace

std::optional<ActivityType> analysis_kind(const Activity& trial) {
  // Evidence is tried in order: the activity's own type, then a function-id tag matched against
  // the table, then a tag equal to a row's data tag. Within each pass the results are scanned in
  // order and the first match wins.
  if (trial.activity_type) return trial.activity_type;
  for (const auto& r : trial.results) {
    if (!r.tag) continue;
    if (auto id = function_id_in_tag(*r.tag)) {
      for (const auto& row : kActivityTypes) {
        // Rows with a negative function id are skipped, and the cast comes after that check so a
        // negative id is never compared as a large unsigned value.
        if (row.analysis_function_id >= 0 && static_cast<std::uint32_t>(row.analysis_function_id) == *id)
          return row.value;
      }
    }
  }
  for (const auto& r : trial.results) {
    if (!r.tag) continue;
    for (const auto& row : kActivityTypes) {
      if (*r.tag == row.data_tag) return row.value;
    }
  }
  return std::nullopt;
}

rt::Task<CoreResult<std::vector<MotionData>>> motion_data_for_activity(
    const ServiceClient& client, Activity trial, std::vector<MotionDataType> data_types) {
  std::vector<SharedDownload> table;
  for (auto& type : data_types) {
    const std::string_view tag = motion_data_result_tag(type);
    auto url = first_media(trial, tag);
    // A type whose tag has no media URL is dropped without a log entry.
    if (!url) continue;
    // A later type with a tag already in the table joins that entry, so one download serves, e.g.,
    // a CSV and a raw type from the same file.
    auto entry = std::find_if(table.begin(), table.end(), [&](const SharedDownload& d) { return d.tag == tag; });
    if (entry == table.end()) {
      table.push_back(SharedDownload{std::string(tag), std::move(*url), {}});
      entry = table.end() - 1;
    }
    entry->types.push_back(std::move(type));
  }

  std::vector<rt::Task<std::vector<MotionData>>> downloads;
  downloads.reserve(table.size());
  for (auto& entry : table) downloads.push_back(download_motion_file(client, std::move(entry)));
  // join_all waits for every file, and the output follows table order: grouped by file, in the
  // order each tag was first requested.
  auto per_file = co_await rt::join_all(std::move(downloads));

  std::vector<MotionData> items;
  for (auto& file_items : per_file) {
    for (auto& item : file_items) items.push_back(std::move(item));
  }
  co_return items;
}

namespace {

// The media URL an analysis output of `type` is fetched from, if the activity has one.
std::optional<std::string> analysis_url(const Activity& trial, std::optional<ActivityType> kind,
                                        AnalysisDataType type) {
  switch (type) {
    case AnalysisDataType::metrics:
      for (const auto& r : trial.results) {
        // For metrics, the tag only has to contain the function-result prefix anywhere; it does
        // not have to match exactly.
        if (r.tag && r.tag->find(kFunctionResultTag) != std::string::npos) return r.media;
      }
      return std::nullopt;
    case AnalysisDataType::data:
      if (!kind) return std::nullopt;
      if (auto url = first_media(trial, data_result_tag(*kind))) return url;
      // Gait falls back to a second data tag when its own data tag has no media.
      if (*kind == ActivityType::gait) return first_media(trial, "overground_walking_data");
      return std::nullopt;
    case AnalysisDataType::report:
      if (kind) return first_media(trial, report_result_tag(*kind));
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

rt::Task<CoreResult<std::vector<AnalysisData>>> analysis_data_for_activity(
    const ServiceClient& client, Activity trial, std::vector<AnalysisDataType> data_types) {
  const std::optional<ActivityType> kind = analysis_kind(trial);
  std::vector<rt::Task<std::optional<AnalysisData>>> downloads;
  for (const AnalysisDataType type : data_types) {
    // A type with no URL is skipped without a log entry.
    if (auto url = analysis_url(trial, kind, type))
      downloads.push_back(download_analysis_file(client, type, std::move(*url)));
  }
  auto results = co_await rt::join_all(std::move(downloads));
  std::vector<AnalysisData> items;
  for (auto& r : results) {
    // Failed downloads come back empty and are dropped.
    if (r) items.push_back(std::move(*r));
  }
  co_return items;
}

std::optional<std::string> served_file_url(const Activity& trial, std::string_view type_name) {
  if (auto kind = enum_from_name<MotionDataKind>(type_name)) {
    // A kind produced by conversion is not the file byte for byte, so it has no URL here.
    if (conversion_for(*kind) != MotionConversion::None) return std::nullopt;
    return first_media(trial, motion_data_kind_row(*kind).result_tag);
  }
  if (auto type = enum_from_name<AnalysisDataType>(type_name)) {
    if (*type == AnalysisDataType::metrics) return std::nullopt;  // a member taken out of the file
    // Data and report are served unchanged, from the same URL their download uses.
    return analysis_url(trial, analysis_kind(trial), *type);
  }
  return std::nullopt;
}

}  // namespace kinovel::provider
