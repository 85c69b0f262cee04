#include "request_logging.hpp"

#include "exceptions.hpp"
#include "interpreter_lock.hpp"
#include "ref.hpp"

#include "network/request_log.hpp"

namespace kinovel::py {
namespace {

struct LevelEntry {
  LogLevel level;
  long number;  // the logging module's value
};
constexpr LevelEntry kLevels[] = {
    {LogLevel::Debug, 10}, {LogLevel::Info, 20}, {LogLevel::Warning, 30}};

// Set once, with the interpreter lock held; never freed (process-wide like the
// logger itself).
PyObject* g_logger = nullptr;
PyObject* g_level_cache = nullptr;  // logger._cache, or null where there is none
PyObject* g_numbers[3] = {};
PyObject* g_disabled_name = nullptr;  // "disabled", interned: read on every call

long number_of(LogLevel level) {
  for (const auto& entry : kLevels) {
    if (entry.level == level) return entry.number;
  }
  return 30;
}

// Writes one line on the thread running the operation, taking the
// interpreter lock for the moment it needs.
void write_to_logger(LogLevel level, std::string_view message) {
  InterpreterLock lock;
  if (!lock.held() || g_logger == nullptr) return;
  Ref pending = fetch_exception();
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) {
    Ref result = Ref::steal(PyObject_CallMethod(g_logger, "log", "lO", number_of(level), text.get()));
  }
  PyErr_Clear();  // a failing handler must not fail the operation
  restore_exception(std::move(pending));
}

bool set_up() {
  if (g_logger != nullptr) return true;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "kinovel"));
  if (!logger) return false;
  PyObject* numbers[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    numbers[i] = PyLong_FromLong(kLevels[i].number);
    if (numbers[i] == nullptr) {
      for (PyObject* n : numbers) Py_XDECREF(n);
      return false;
    }
  }
  Ref disabled_name = Ref::steal(PyUnicode_InternFromString("disabled"));
  if (!disabled_name) {
    for (PyObject* n : numbers) Py_DECREF(n);
    return false;
  }
  Ref cache = Ref::steal(PyObject_GetAttrString(logger.get(), "_cache"));
  if (!cache || !PyDict_CheckExact(cache.get())) {
    PyErr_Clear();
    cache = Ref();
  }
  if (g_logger != nullptr) {  // the import let another thread finish first
    for (PyObject* n : numbers) Py_DECREF(n);
    return true;
  }
  for (std::size_t i = 0; i < 3; ++i) g_numbers[i] = numbers[i];
  g_level_cache = cache.release();
  g_disabled_name = disabled_name.release();
  g_logger = logger.release();
  set_log_writer(&write_to_logger);
  return true;
}

// -1 on an error (set), else whether the logger is enabled for level i.
int enabled_for(std::size_t i) {
  if (g_level_cache != nullptr) {
    PyObject* cached = PyDict_GetItemWithError(g_level_cache, g_numbers[i]);  // borrowed
    if (cached != nullptr) return PyObject_IsTrue(cached);
    if (PyErr_Occurred()) return -1;
  }
  Ref answer = Ref::steal(PyObject_CallMethod(g_logger, "isEnabledFor", "O", g_numbers[i]));
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

}  // namespace

void refresh_log_levels() noexcept {
  // The bridge calls this with no exception set; one that is set is kept.
  Ref pending = PyErr_Occurred() != nullptr ? fetch_exception() : Ref();
  unsigned mask = 0;
  if (set_up()) {
    // A logger switched off as a whole (logging.config does that to loggers
    // it was not told about) answers False without filling its cache.
    Ref disabled = Ref::steal(PyObject_GetAttr(g_logger, g_disabled_name));
    const int off = disabled ? PyObject_IsTrue(disabled.get()) : -1;
    if (off == 0) {
      for (std::size_t i = 0; i < 3; ++i) {
        const int on = enabled_for(i);
        if (on < 0) {
          mask = 0;
          break;
        }
        if (on == 1) mask |= static_cast<unsigned>(kLevels[i].level);
      }
    }
  }
  // Logging that cannot be asked is logging switched off.
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  if (pending) restore_exception(std::move(pending));
  set_log_levels(mask);
}

}  // namespace kinovel::py
