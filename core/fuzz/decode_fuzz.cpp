// Feeds arbitrary bytes to the JSON decoding entry points, the conversions
// and the writers: any input must give a value or a message, never a crash.
// The first byte picks the record type; the rest is the body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "models/decode.hpp"
#include "models/json_writer.hpp"
#include "models/wire_conversion.hpp"

namespace {

using namespace kinovel::models;

template <class T, class Use>
void decode_and(std::string body, Use use) {
  auto result = decode<T>(body);
  if (result) {
    use(std::move(result).value());
  } else if (result.error().empty()) {
    __builtin_trap();  // a failure must say why
  }
}

template <class T>
void decode_only(std::string body) {
  decode_and<T>(std::move(body), [](T&&) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      decode_and<std::vector<SessionResponse>>(body, [](auto&& sessions) {
        for (auto& session : sessions) (void)to_session(std::move(session));
      });
      break;
    case 1:
      decode_and<MaybeWrappedTrialResponse>(body, [](auto&& trial) {
        (void)to_activity(std::move(trial.trial));
      });
      break;
    case 2:
      decode_and<SubjectListResponse>(body, [](auto&& list) {
        for (auto& subject : list.subjects) (void)to_subject(std::move(subject));
      });
      break;
    case 3:
      decode_and<ActivityMetricsResponse>(body, [](auto&& wire) {
        auto metrics = to_activity_metrics(std::move(wire));
        (void)metrics_to_json(metrics, true);
        (void)metrics_to_json(metrics, false);
      });
      break;
    case 4: decode_only<CalibrationImgResponse>(body); break;
    case 5: decode_only<std::optional<SessionStatusResponse>>(body); break;
    case 6: decode_only<AnalysisStatusResponse>(body); break;
    case 7:
      decode_and<std::vector<ImportActivity>>(body, [](auto&& activities) {
        for (const auto& activity : activities) {
          if (activity.meta) (void)write_json(*activity.meta);
          for (const auto& video : activity.videos) (void)write_json(video.parameters);
        }
      });
      break;
    case 8:
      decode_and<nlohmann::json>(body, [](auto&& value) {
        if (auto text = write_json(value)) {
          // What we write must read back to the same value.
          auto again = decode<nlohmann::json>(*text);
          if (!again || *again != value) __builtin_trap();
        }
        (void)decode_value<PaginatedTrialResponse>(value);
      });
      break;
    case 9: decode_only<Nothing>(body); break;
    case 10: decode_only<std::vector<ActivityTagResponse>>(body); break;
    default: decode_only<std::vector<TrialResponse>>(body); break;
  }
  return 0;
}
