#include "progress_observer.hpp"

#include "exceptions.hpp"
#include "interpreter_lock.hpp"
#include "thread_observer.hpp"

namespace kinovel::py {

namespace {

// The observer itself lives in the thread state's dictionary, which the
// interpreter clears when the thread ends. This flag only spares the threads
// that never set one the dictionary look-up; it may stay set after the thread
// state it was set for is gone, which costs a look-up that finds nothing.
thread_local bool observer_set_here = false;
// Set while this thread runs its observer: calls the observer makes are not
// reported to it again.
thread_local bool reporting_here = false;
// The observed call this thread is running, if any.
thread_local ObservedCall* running_here = nullptr;

PyObject* observer_key() {
  static PyObject* key = PyUnicode_InternFromString("kinovel.progress.observer");
  return key;
}

PyObject* set_progress_observer(PyObject*, PyObject* observer) {
  PyObject* previous = swap_thread_observer(observer_key(), observer, "progress observer");
  if (previous != nullptr) observer_set_here = observer != Py_None;
  return previous;
}

PyMethodDef progress_functions[] = {
    {"_set_progress_observer", &set_progress_observer, METH_O,
     "_set_progress_observer(observer, /)\n--\n\n"
     "Set the calling thread's progress observer (None: none); return the previous one."},
    {},
};

// Hides the thread's observer from the calls it makes itself.
class ReportingScope {
 public:
  ReportingScope() noexcept : outer_(reporting_here) { reporting_here = true; }
  ~ReportingScope() { reporting_here = outer_; }
  ReportingScope(const ReportingScope&) = delete;
  ReportingScope& operator=(const ReportingScope&) = delete;

 private:
  bool outer_;
};

}  // namespace

bool add_progress_function(PyObject* module) {
  return PyModule_AddFunctions(module, progress_functions) == 0;
}

bool ObservedCall::find_observer() {
  if (reporting_here) return true;
  if (running_here) {
    reporter_ = running_here->reporter_;
    counts_ = running_here->counts_;
    return true;
  }
  if (!observer_set_here) return true;
  PyObject* key = observer_key();
  PyObject* dict = PyThreadState_GetDict();
  if (key == nullptr || dict == nullptr) return !PyErr_Occurred();
  observer_ = Ref::borrow(PyDict_GetItemWithError(dict, key));
  if (!observer_) return !PyErr_Occurred();
  reporter_ = this;
  counts_ = &own_counts_;
  return true;
}

ObservedCall::Running::Running(ObservedCall& call) noexcept : outer_(running_here) {
  running_here = &call;
}

ObservedCall::Running::~Running() { running_here = outer_; }

bool ObservedCall::check() {
  InterpreterLock lock;
  if (!lock.held()) return true;
  if (PyErr_CheckSignals() != 0) return true;
  return !reporter_->report(true);
}

bool ObservedCall::report(bool only_if_changed) {
  const rt::TransferProgress::Snapshot now = counts_->snapshot();
  if (only_if_changed && reported_ == now) return true;
  reported_ = now;
  Ref done = Ref::steal(PyLong_FromLongLong(now.done));
  Ref total = now.total ? Ref::steal(PyLong_FromLongLong(*now.total)) : none();
  if (!done || !total) return false;
  ReportingScope reporting;
  PyObject* args[] = {done.get(), total.get()};
  return static_cast<bool>(Ref::steal(PyObject_Vectorcall(observer_.get(), args, 2, nullptr)));
}

}  // namespace kinovel::py
