#include "progress_observer.hpp"

#include "exceptions.hpp"
#include "interpreter_lock.hpp"
#include "once_cell.hpp"

#include <atomic>

namespace kinovel::py {

namespace {

// The observer lives in a context variable: each thread starts with a context
// of its own, and each asyncio task runs in a copy of its creator's, so a
// block observes its thread's calls, or its task's. This flag only spares
// a process that never set one the look-up.
std::atomic<bool> observer_ever_set{false};
// Set while this thread runs its observer: calls the observer makes are not
// reported to it again.
thread_local bool reporting_here = false;
// The observed call this thread is running, if any.
thread_local ObservedCall* running_here = nullptr;

PyObject* observer_variable() {
  static OnceCell cell;
  return cell.get([] { return PyContextVar_New("kinovel.progress.observer", nullptr); },
                  "the progress observer's context variable");
}

// The current context's observer (None or missing: none), new reference.
bool current_observer(Ref& observer) {
  PyObject* variable = observer_variable();
  if (variable == nullptr) return false;
  PyObject* value = nullptr;
  if (PyContextVar_Get(variable, nullptr, &value) < 0) return false;
  observer = Ref::steal(value);
  if (observer.get() == Py_None) observer = Ref();
  return true;
}

PyObject* set_progress_observer(PyObject*, PyObject* observer) {
  return guarded([&]() -> PyObject* {
    if (observer != Py_None && !PyCallable_Check(observer)) {
      PyErr_Format(PyExc_TypeError, "the progress observer must be callable or None, not %.200s",
                   Py_TYPE(observer)->tp_name);
      return nullptr;
    }
    Ref previous;
    if (!current_observer(previous)) return nullptr;
    if (!Ref::steal(PyContextVar_Set(observer_variable(), observer))) return nullptr;
    if (observer != Py_None) observer_ever_set.store(true, std::memory_order_relaxed);
    return previous ? previous.release() : none().release();
  });
}

PyMethodDef progress_functions[] = {
    {"_set_progress_observer", &set_progress_observer, METH_O,
     "_set_progress_observer(observer, /)\n--\n\n"
     "Set the current context's progress observer (None: none); return the previous one."},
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

bool ObservedCall::find_observer(bool join_running) {
  if (reporting_here) return true;
  if (running_here && join_running) {
    reporter_ = running_here->reporter_;
    counts_ = running_here->counts_;
    return true;
  }
  if (!observer_ever_set.load(std::memory_order_relaxed)) return true;
  if (!current_observer(observer_)) return false;
  if (!observer_) return true;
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
