// A runtime driven by an event loop instead of block_on: libcurl's socket
// interface says which sockets to watch and when its timer is due, the loop
// calls back, and each turn runs what became ready. Calls are spawned and
// reported one by one, so many run at once on one runtime.

#include <algorithm>

#include "util/runtime.hpp"

namespace kinovel::rt {

namespace {
// A turn ends after this many rounds of ready work even if more is ready, so
// one busy runtime cannot hold the loop; the rest runs at the next turn.
constexpr int kMaxRoundsPerTurn = 64;
}  // namespace

Spawned::~Spawned() {
  if (runtime_) runtime_->forget(*this);
  if (root_) root_.destroy();
}

void Runtime::attach_loop(LoopHooks* hooks) {
  hooks_ = hooks;
  if (hooks && multi_) use_socket_interface();
}

void Runtime::use_socket_interface() {
  curl_socket_callback on_socket = &Runtime::on_socket_change;
  curl_multi_timer_callback on_timer = &Runtime::on_timer_change;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

int Runtime::on_socket_change(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* rt = static_cast<Runtime*>(self);
  if (rt->hooks_) rt->hooks_->watch(socket, what);
  return 0;
}

// Only noted here: libcurl must not be re-entered from its own callback. The
// turn that is running, or the loop's wake-up, acts on it.
int Runtime::on_timer_change(CURLM*, long timeout_ms, void* self) {
  auto* rt = static_cast<Runtime*>(self);
  if (timeout_ms < 0) {
    rt->curl_deadline_.reset();
  } else {
    rt->curl_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void Runtime::start_spawned(Spawned& call, std::coroutine_handle<> root) {
  call.runtime_ = this;
  call.root_ = root;
  call.finished_ = false;
  call.prev_ = nullptr;
  call.next_ = spawned_head_;
  if (spawned_head_) spawned_head_->prev_ = &call;
  spawned_head_ = &call;
  call.start_.handle = root;
  wake(call.start_, &call.context);
}

void Runtime::finish_spawned(Spawned& call) noexcept {
  // A call already reported (abandoned) whose owner let it run on ends unheard.
  if (call.runtime_ != this) return;
  call.finished_ = true;
  call.next_finished_ = nullptr;
  (finished_tail_ ? finished_tail_->next_finished_ : finished_head_) = &call;
  finished_tail_ = &call;
}

void Runtime::forget(Spawned& call) noexcept {
  if (call.runtime_ != this) return;
  if (call.finished_) {
    // Off the queue of finished calls (short: it is emptied every round).
    Spawned* previous = nullptr;
    for (Spawned* c = finished_head_; c; previous = c, c = c->next_finished_) {
      if (c != &call) continue;
      (previous ? previous->next_finished_ : finished_head_) = c->next_finished_;
      if (finished_tail_ == c) finished_tail_ = previous;
      break;
    }
    call.next_finished_ = nullptr;
  }
  (call.prev_ ? call.prev_->next_ : spawned_head_) = call.next_;
  if (call.next_) call.next_->prev_ = call.prev_;
  call.prev_ = call.next_ = nullptr;
  call.runtime_ = nullptr;
}

// Between rounds, with no coroutine running: each call that ended, or whose
// callback asked to abandon it, is handed back to its owner, which may
// destroy it (and its task) there.
void Runtime::report_finished_calls() {
  while (Spawned* call = finished_head_) {
    forget(*call);
    call->on_finished();
  }
  // Rare: only then are all the calls looked at.
  if (!abandon_asked_) return;
  abandon_asked_ = false;
  Spawned* call = spawned_head_;
  while (call) {
    Spawned* next = call->next_;
    if (call->context.abandon_requested) {
      forget(*call);
      call->on_finished();
    }
    call = next;
  }
}

// libcurl calls the progress callback only for a transfer it works on, and a
// stalled one gets no socket events: the idle limit is checked here instead,
// at the block_on check's pace.
void Runtime::expire_idle_transfers(Clock::time_point now) {
  next_idle_check_ = now + kSignalCheckInterval;
  TransferAwaiter* t = active_head_;
  while (t) {
    TransferAwaiter* next = t->next_active_;
    if (t->idle_too_long(now)) complete_transfer(*t, CURLE_OPERATION_TIMEDOUT);
    t = next;
  }
}

std::optional<Clock::time_point> Runtime::next_wake() const {
  std::optional<Clock::time_point> when = curl_deadline_;
  auto earliest = [&when](Clock::time_point t) {
    if (!when || t < *when) when = t;
  };
  if (ready_head_) earliest(Clock::now());
  if (!timers_.empty()) earliest(timers_.begin()->first);
  if (active_head_ && limits_.idle.count() > 0) earliest(next_idle_check_);
  return when;
}

void Runtime::socket_ready(curl_socket_t socket, int events) {
  if (multi_ && !stepping_) {
    detail::CurrentRuntimeScope scope(this);
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_finished_transfers();
  }
  step();
}

void Runtime::due() { step(); }

void Runtime::step() {
  // A call spawned from a callback of this runtime's own turn waits for the
  // turn's next round.
  if (stepping_) return;
  detail::CurrentRuntimeScope scope(this);
  stepping_ = true;
  for (int round = 0; round < kMaxRoundsPerTurn; ++round) {
    run_ready();
    if (finished_head_ || abandon_asked_) report_finished_calls();
    const Clock::time_point now = Clock::now();
    if (multi_ && curl_deadline_ && *curl_deadline_ <= now) {
      curl_deadline_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      collect_finished_transfers();
    }
    if (active_head_ && limits_.idle.count() > 0 && now >= next_idle_check_) expire_idle_transfers(now);
    fire_timers();
    if (!ready_head_) break;
  }
  stepping_ = false;
  if (hooks_) hooks_->wake_at(next_wake());
}

}  // namespace kinovel::rt
