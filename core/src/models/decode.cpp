#include "models/decode.hpp"

#include <exception>
#include <new>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/wire_records.hpp"

namespace kinovel::models {
namespace {

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// A parser keeps its buffers between documents; one per thread avoids
// reallocating for every large answer. Past this size the buffers are
// released after use so one huge body does not pin its memory.
constexpr std::size_t kRetainedCapacity = std::size_t{64} << 20;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

void release_if_oversized(simdjson::dom::parser& parser) {
  if (parser.capacity() > kRetainedCapacity) parser = simdjson::dom::parser{};
}

// A parser whose buffers could not be allocated may believe it still has the
// capacity it asked for; parsing with it again would write through null
// buffers. After such a failure the thread starts over with a fresh parser.
void discard_thread_parser() noexcept { thread_parser() = simdjson::dom::parser{}; }

template <class T>
Expected<T, std::string> decode_padded(const simdjson::padded_string_view& text) {
  auto& parser = thread_parser();
  simdjson::dom::element root;
  if (auto code = parser.parse(text).get(root); code != simdjson::SUCCESS) {
    if (code == simdjson::MEMALLOC) discard_thread_parser();
    else release_if_oversized(parser);
    return unexpected(std::string(simdjson::error_message(code)));
  }
  T value{};
  std::string error;
  const bool ok = json_reader::read_value(root, value, error);
  release_if_oversized(parser);
  if (!ok) return unexpected(std::move(error));
  return value;
}

}  // namespace

template <class T>
Expected<T, std::string> decode(std::string& body) {
  try {
    if (body.capacity() - body.size() < kDecodePadding) body.reserve(body.size() + kDecodePadding);
    return decode_padded<T>(simdjson::padded_string_view(body.data(), body.size(), body.capacity()));
  } catch (const std::bad_alloc&) {
    discard_thread_parser();
    return unexpected(std::string("out of memory while decoding JSON"));
  } catch (const std::exception& e) {
    discard_thread_parser();
    return unexpected(std::string(e.what()));
  }
}

template <class T>
Expected<T, std::string> decode_text(std::string_view text) {
  try {
    std::string copy;
    copy.reserve(text.size() + kDecodePadding);
    copy.assign(text);
    return decode<T>(copy);
  } catch (const std::bad_alloc&) {
    return unexpected(std::string("out of memory while decoding JSON"));
  }
}

template <class T>
Expected<T, std::string> decode_value(const nlohmann::json& value) {
  // Reading back the value's text applies exactly the rules of a body.
  auto text = write_json(value);
  if (!text) return unexpected(std::move(text).error());
  return decode<T>(*text);
}

#define KINOVEL_DECODABLE(T)                                                          \
  template Expected<T, std::string> decode<T>(std::string&);                         \
  template Expected<T, std::string> decode_text<T>(std::string_view);                \
  template Expected<T, std::string> decode_value<T>(const nlohmann::json&);

#define KINOVEL_DECODABLE_RECORD(T) \
  KINOVEL_DECODABLE(T)              \
  KINOVEL_DECODABLE(std::vector<T>) \
  KINOVEL_DECODABLE(std::optional<T>)

KINOVEL_DECODABLE_RECORD(SessionResponse)
KINOVEL_DECODABLE_RECORD(TrialResponse)
KINOVEL_DECODABLE_RECORD(VideoResponse)
KINOVEL_DECODABLE_RECORD(ResultResponse)
KINOVEL_DECODABLE_RECORD(ActivityTypeResponse)
KINOVEL_DECODABLE_RECORD(SubjectResponse)
KINOVEL_DECODABLE_RECORD(SubjectListResponse)
KINOVEL_DECODABLE_RECORD(PaginatedTrialResponse)
KINOVEL_DECODABLE_RECORD(MaybeWrappedTrialResponse)
KINOVEL_DECODABLE_RECORD(ActivityTagResponse)
KINOVEL_DECODABLE_RECORD(ProgressInfo)
KINOVEL_DECODABLE_RECORD(SessionStatusResponse)
KINOVEL_DECODABLE_RECORD(CalibrationImgResponse)
KINOVEL_DECODABLE_RECORD(CalibratedCamerasResponse)
KINOVEL_DECODABLE_RECORD(AnalysisResponse)
KINOVEL_DECODABLE_RECORD(AnalysisStatusResult)
KINOVEL_DECODABLE_RECORD(AnalysisStatusResponse)
KINOVEL_DECODABLE_RECORD(AsyncDownloadResponse)
KINOVEL_DECODABLE_RECORD(ArchiveReadyResponse)
KINOVEL_DECODABLE_RECORD(MetricResponse)
KINOVEL_DECODABLE_RECORD(MetricsGroupResponse)
KINOVEL_DECODABLE_RECORD(ActivityMetricsResponse)
KINOVEL_DECODABLE_RECORD(ImportVideo)
KINOVEL_DECODABLE_RECORD(ImportActivity)
KINOVEL_DECODABLE(Nothing)
KINOVEL_DECODABLE(nlohmann::json)

}  // namespace kinovel::models
