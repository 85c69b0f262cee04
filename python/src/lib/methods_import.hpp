#pragma once
// KinovelService methods that bring outside data in: importing activities
// recorded elsewhere into a new session, and attaching external files to an
// activity. Included by service_methods.cpp, whose table registers them.

#include "argument_classes.hpp"
#include "bridge.hpp"
#include "record_classes.hpp"

#include "provider/external_upload.hpp"
#include "provider/import_session.hpp"

namespace kinovel::py {

struct AddMotionDataToActivity {
  static constexpr const char* name = "add_motion_data_to_activity";
  static constexpr Param params[] = {{"activity"}, {"files"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc =
      "Upload external files (e.g. sensor data) to an activity.\n\n"
      "Posts each file as a separate result entry and returns a refreshed activity reflecting\n"
      "the new results. All files are uploaded in parallel.\n\n"
      "# Errors\n\n"
      "Returns a ``KinovelError`` if any tag is reserved, empty, or duplicated, or if any\n"
      "file exceeds the size limit. Returns a ``KinovelError`` subclass on network or API\n"
      "failure.";
  static Started<Activity> start(Call& call) {
    Activity activity;
    std::vector<ExternalResultFile> files;  // the data is shared with the Python objects
    if (!call.convert(0, activity) || !call.convert(1, files)) return {};
    return provider::add_motion_data_to_activity(call.client(), std::move(activity.id),
                                                 std::move(files));
  }
};

struct ImportSession {
  static constexpr const char* name = "import_session";
  static constexpr Param params[] = {{"activities_json"},
                                     {"subject"},
                                     {"session_config", true},
                                     {"session_meta_json", true},
                                     {"status_callback", true}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc =
      "Import a set of activities into Kinovel.\n\n"
      "Creates a new session, downloads each video from the activities JSON array,\n"
      "uploads them, triggers server processing and polls until every activity is\n"
      "ready. Returns the newly created session.\n\n"
      "# Errors\n\n"
      "Returns a `KinovelError` subclass on network or API failure.";

  static Started<Session> start(Call& call) {
    provider::ImportRequest request;
    Subject subject;
    if (!call.convert(0, request.activities_json) || !call.convert(1, subject) ||
        !session_config(call.object(2), request.session_config) ||
        !call.convert(3, request.session_meta_json))
      return {};
    request.subject_id = subject.id;
    return provider::import_session(call.client(), std::move(request),
                                    call.optional_status_callback<ImportStatus>(4));
  }

 private:
  // Reads one attribute and converts it as configure_session's argument of
  // the same name. A missing attribute raises the interpreter's AttributeError.
  template <class T>
  static bool attribute(PyObject* object, const char* name, T& out) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    return value && argument(name, value.get(), out);
  }

  // Any object with the six settings as attributes, read in this order; None
  // or omitted: no settings.
  static bool session_config(PyObject* object, std::optional<provider::SessionSettings>& out) {
    if (object == nullptr || object == Py_None) return true;
    provider::SessionSettings settings;
    if (!attribute(object, "framerate", settings.framerate) ||
        !attribute(object, "opensim_model", settings.opensim_model) ||
        !attribute(object, "scaling_setup", settings.scaling_setup) ||
        !attribute(object, "core_engine", settings.core_engine) ||
        !attribute(object, "data_sharing", settings.data_sharing) ||
        !attribute(object, "filter_frequency", settings.filter_frequency))
      return false;
    out = std::move(settings);
    return true;
  }
};

}  // namespace kinovel::py
