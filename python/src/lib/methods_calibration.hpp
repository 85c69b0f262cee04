/*
 * Describes four capture methods for the bridge. Each gives the method name, its parameters (true
 * marks an optional one), Exclusive borrowing of the service and a start function. start converts
 * the arguments in parameter order and returns the provider operation. It returns an empty Started
 * as soon as one conversion fails.
 */
#pragma once
// KinovelService methods of the capture workflow: recording an activity and
// the two calibrations, which report their progress to a status_callback.
// Included by service_methods.cpp, whose table registers them.

#include "argument_classes.hpp"
#include "bridge.hpp"
#include "record_classes.hpp"

#include "provider/calibration.hpp"
#include "provider/recording.hpp"

namespace kinovel::py {

struct StartRecording {
  static constexpr const char* name = "start_recording";
  // The last four parameters are optional; only name and session must be given.
  static constexpr Param params[] = {{"name"},          {"session"},          {"activity_type", true},
                                     {"framerate", true}, {"filter_frequency", true}, {"tags", true}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Activity> start(Call& call) {
    std::string name;
    Session session;
    provider::RecordingOptions options;
    std::optional<std::vector<std::string>> tags;
    // The || chain stops at the first failed conversion, so later arguments are not converted once
    // an error is set.
    if (!call.convert(0, name) || !call.convert(1, session) || !call.convert(2, options.activity_type) ||
        !call.convert(3, options.framerate) || !call.convert(4, options.filter_frequency) ||
        !call.convert(5, tags))
      return {};
    // Given tags replace options.tags; omitted tags leave the options' own value.
    if (tags) options.tags = std::move(*tags);
    return provider::start_recording(call.client(), std::move(name), std::move(session.id),
                                     std::move(options));
  }
};

struct StopRecording {
  static constexpr const char* name = "stop_recording";
  static constexpr Param params[] = {{"session"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<void> start(Call& call) {
    Session session;
    if (!call.convert(0, session)) return {};
    return provider::stop_recording(call.client(), std::move(session.id));
  }
};

struct CalibrateCamera {
  static constexpr const char* name = "calibrate_camera";
  static constexpr Param params[] = {{"session"}, {"checkerboard"}, {"status_callback"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<void> start(Call& call) {
    Session session;
    CheckerboardDetails checkerboard;
    if (!call.convert(0, session) || !call.convert(1, checkerboard)) return {};
    // The status_callback at index 2 is required here and receives CalibrationStatus values;
    // ImportSession uses the optional form instead.
    return provider::calibrate_camera(call.client(), std::move(session.id), checkerboard,
                                      call.status_callback<CalibrationStatus>(2));
  }
};

struct CalibrateSubject {
  static constexpr const char* name = "calibrate_subject";
  static constexpr Param params[] = {{"subject"}, {"session"}, {"status_callback"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<void> start(Call& call) {
    Subject subject;
    Session session;
    if (!call.convert(0, subject) || !call.convert(1, session)) return {};
    // The subject contributes only its id; the session's id is moved into the call.
    return provider::calibrate_subject(call.client(), subject.id, std::move(session.id),
                                       call.status_callback<CalibrationStatus>(2));
  }
};

}  // namespace kinovel::py
