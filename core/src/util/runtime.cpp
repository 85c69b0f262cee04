#include "util/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "util/curl_global.hpp"

namespace kinovel::rt {

namespace {
thread_local Runtime* current_runtime = nullptr;

// Restores the previous runtime when a block_on returns, so nested runtimes
// (a status callback driving another service object) find their own.
class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(Runtime* rt) : previous_(current_runtime) { current_runtime = rt; }
  ~CurrentRuntimeScope() { current_runtime = previous_; }
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  Runtime* previous_;
};
}  // namespace

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

// ----- ready queue -----

void ReadyNode::unlink() noexcept {
  if (!queue_) return;
  Runtime& rt = *queue_;
  (prev_ ? prev_->next_ : rt.ready_head_) = next_;
  (next_ ? next_->prev_ : rt.ready_tail_) = prev_;
  prev_ = next_ = nullptr;
  queue_ = nullptr;
}

void Runtime::wake(ReadyNode& node) {
  if (node.queue_) return;
  node.queue_ = this;
  node.prev_ = ready_tail_;
  node.next_ = nullptr;
  (ready_tail_ ? ready_tail_->next_ : ready_head_) = &node;
  ready_tail_ = &node;
}

void Runtime::run_ready() {
  while (ready_head_) {
    ReadyNode* node = ready_head_;
    node->unlink();
    node->handle.resume();
  }
}

// ----- timers -----

SleepAwaiter::~SleepAwaiter() {
  if (timer_) runtime_.timers_.erase(*timer_);
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  wake_.handle = h;
  timer_ = runtime_.timers_.emplace(deadline_, this);
}

void Runtime::fire_timers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    SleepAwaiter* sleeper = timers_.begin()->second;
    timers_.erase(timers_.begin());
    sleeper->timer_.reset();
    wake(sleeper->wake_);
  }
}

// ----- transfers -----

TransferAwaiter::~TransferAwaiter() { runtime_.remove_transfer(*this); }

void TransferAwaiter::await_suspend(std::coroutine_handle<> h) {
  wake_.handle = h;
  runtime_.add_transfer(*this);
}

CURLM* Runtime::multi() {
  if (!multi_) {
    ensure_curl_global();
    multi_ = curl_multi_init();
  }
  return multi_;
}

void Runtime::add_transfer(TransferAwaiter& t) {
  CURLM* m = multi();
  if (!m) {
    t.result_ = CURLE_OUT_OF_MEMORY;
    wake(t.wake_);
    return;
  }
  curl_easy_setopt(t.easy_, CURLOPT_PRIVATE, &t);
  const CURLMcode rc = curl_multi_add_handle(m, t.easy_);
  if (rc != CURLM_OK) {
    t.result_ = rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    wake(t.wake_);
    return;
  }
  t.in_multi_ = true;
  ++active_transfers_;
}

void Runtime::remove_transfer(TransferAwaiter& t) noexcept {
  if (!t.in_multi_) return;
  curl_multi_remove_handle(multi_, t.easy_);
  t.in_multi_ = false;
  --active_transfers_;
}

void Runtime::collect_finished_transfers() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* t = static_cast<TransferAwaiter*>(priv);
    t->result_ = msg->data.result;
    remove_transfer(*t);
    wake(t->wake_);
  }
}

void Runtime::wait_for_events(std::chrono::milliseconds limit) {
  if (active_transfers_ > 0) {
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limit.count()), nullptr);
    collect_finished_transfers();
    return;
  }
  if (limit.count() <= 0) return;
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(limit.count() / 1000);
  ts.tv_nsec = static_cast<long>((limit.count() % 1000) * 1000000);
  // Interrupted by a signal or not, the caller checks for signals next.
  nanosleep(&ts, nullptr);
}

// ----- driving -----

Expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  auto* rt = new (std::nothrow) Runtime();
  if (!rt) return unexpected(std::string(std::strerror(ENOMEM)));
  return std::unique_ptr<Runtime>(rt);
}

Runtime::~Runtime() {
  if (multi_) curl_multi_cleanup(multi_);
}

Runtime& Runtime::current() { return *current_runtime; }

bool Runtime::drive(std::coroutine_handle<> root, const std::function<bool()>& should_abandon) {
  CurrentRuntimeScope scope(this);
  ReadyNode start(root);
  wake(start);
  for (;;) {
    run_ready();
    if (root.done()) return true;
    if (should_abandon && should_abandon()) return false;
    if (active_transfers_ > 0) collect_finished_transfers();
    if (ready_head_) continue;

    auto limit = std::chrono::milliseconds(kSignalCheckInterval);
    if (!timers_.empty()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
      if (until < limit) limit = std::max(until, std::chrono::milliseconds(0));
    }
    wait_for_events(limit);
    fire_timers();
  }
}

}  // namespace kinovel::rt
