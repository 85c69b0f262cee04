#pragma once
// The awaitable call bridge: the same entry structs as the blocking bridge
// (bridge.hpp), registered on AsyncKinovelService with async_method_def<Entry>().
// A call matches and converts its arguments exactly as the blocking one
// (errors raise before anything is sent), then starts its operation on the
// object's loop-driven runtime and returns a future that the operation's
// end settles with the same result or exception.

#include "async_service.hpp"
#include "bridge.hpp"

namespace kinovel::py {

namespace async_detail {

template <class Entry>
class EntryCall final : public PendingCall {
  using R = bridge_detail::ResultOf<Entry>;

 public:
  explicit EntryCall(rt::Task<CoreResult<R>> task) : task_(std::move(task)) {}
  void start(rt::Runtime& runtime) override { runtime.spawn(*this, task_); }

 protected:
  PyObject* result() override {
    if (context.abandon_requested) return raise_abandoned_by_callback();
    try {
      return bridge_detail::convert_result<Entry, R>(task_.take_result());
    } catch (...) {
      return raise_message(kinovel_error(),
                           "Internal error: " + rt::detail::describe_exception(std::current_exception()));
    }
  }

 private:
  rt::Task<CoreResult<R>> task_;
};

template <class Entry>
PyObject* start(PyObject* self, PyObject* const* values) {
  using R = bridge_detail::ResultOf<Entry>;
  if (!async_service_class().check_instance(self)) return nullptr;
  bridge_detail::RecursionGuard recursion;
  if (!recursion.ok()) return nullptr;
  AsyncServiceState& state = payload<AsyncServiceState>(self);
  if (!bind_running_loop(self, state)) return nullptr;

  Call call(*state.client, bridge_detail::signature_of<Entry>(), values);
  Started<R> started = Entry::start(call);
  if (!started) return nullptr;
  refresh_log_levels();
  auto pending = std::make_unique<EntryCall<Entry>>(std::move(*started));
  if (!pending->observed.find_observer(false)) return nullptr;
  pending->context.progress = pending->observed.counts();
  return launch(self, state, std::move(pending));
}

}  // namespace async_detail

// The method table entry for `Entry` on AsyncKinovelService.
template <class Entry>
PyMethodDef async_method_def() {
  return method_def<Entry, &async_detail::start<Entry>>();
}

}  // namespace kinovel::py
