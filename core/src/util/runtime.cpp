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

// The options the runtime sets on every transfer, put back when the transfer
// leaves the multi handle, so a pooled handle carries nothing of it.
void clear_runtime_options(CURL* easy) noexcept {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 0L);
}

}  // namespace

namespace detail {
CurrentRuntimeScope::CurrentRuntimeScope(Runtime* rt) noexcept : previous_(current_runtime) {
  current_runtime = rt;
}
CurrentRuntimeScope::~CurrentRuntimeScope() { current_runtime = previous_; }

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

void Runtime::wake(ReadyNode& node) { wake(node, context_); }

void Runtime::wake(ReadyNode& node, CallContext* context) {
  if (node.queue_) return;
  node.queue_ = this;
  node.context_ = context;
  node.prev_ = ready_tail_;
  node.next_ = nullptr;
  (ready_tail_ ? ready_tail_->next_ : ready_head_) = &node;
  ready_tail_ = &node;
}

void Runtime::run_ready() {
  // Restored after: a call made from a status callback may run this runtime
  // again inside one of the resumptions.
  CallContext* const outer = context_;
  while (ready_head_) {
    ReadyNode* node = ready_head_;
    context_ = node->context_;
    node->unlink();
    node->handle.resume();
  }
  context_ = outer;
}

// ----- timers -----

SleepAwaiter::~SleepAwaiter() {
  if (timer_) runtime_.timers_.erase(*timer_);
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  wake_.handle = h;
  context_ = runtime_.context_;
  timer_ = runtime_.timers_.emplace(deadline_, this);
}

void Runtime::fire_timers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    SleepAwaiter* sleeper = timers_.begin()->second;
    timers_.erase(timers_.begin());
    sleeper->timer_.reset();
    wake(sleeper->wake_, sleeper->context_);
  }
}

// ----- transfers -----

TransferAwaiter::~TransferAwaiter() { runtime_.remove_transfer(*this); }

// Called by libcurl on every pass over the transfer, moving or not: counts
// the call's bytes when its call counts them, and watches for an idle
// transfer. For the idle watch response header bytes count as movement too
// (libcurl's counters hold body bytes only).
int TransferAwaiter::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                                 curl_off_t ulnow) {
  auto* t = static_cast<TransferAwaiter*>(self);
  if (t->progress_) t->count_progress(dlnow, ultotal, ulnow);
  if (!t->idle_too_long(Clock::now())) return 0;
  t->stalled_ = true;
  return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

bool TransferAwaiter::idle_too_long(Clock::time_point now) noexcept {
  if (runtime_.limits_.idle.count() <= 0) return false;
  curl_off_t received = 0;
  curl_off_t sent = 0;
  long header_bytes = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &header_bytes);
  const curl_off_t moved = received + sent + header_bytes;
  if (moved != moved_) {
    moved_ = moved;
    last_moved_ = now;
    return false;
  }
  return now - last_moved_ >= runtime_.limits_.idle;
}

// A transfer's size is known once its response head gave a Content-Length
// (plus what it sends), or while it is still sending a body of known length
// with no response head yet (the answer counts once it begins).
void TransferAwaiter::count_progress(curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) noexcept {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  std::optional<std::int64_t> size;
  if (status != 0) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      size = ultotal + length;
  } else if (ultotal > 0) {
    size = ultotal;
  }
  progress_->update(tally_, dlnow + ulnow, size);
}

// The final counts, read from libcurl: its progress callback need not have
// run since the last bytes arrived.
void TransferAwaiter::finish_progress() noexcept {
  curl_off_t received = 0;
  curl_off_t sent = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
  progress_->finish(tally_, received + sent);
  progress_ = nullptr;
}

void TransferAwaiter::await_suspend(std::coroutine_handle<> h) {
  wake_.handle = h;
  context_ = runtime_.context_;
  runtime_.add_transfer(*this);
}

CURLM* Runtime::multi() {
  // A child process after fork() leaves the parent's multi handle alone
  // (whatever it holds belongs to the parent) and starts a fresh one.
  if (multi_ && multi_fork_generation_ != fork_generation() && active_head_ == nullptr) {
    multi_ = nullptr;
  }
  if (!multi_) {
    ensure_curl_global();
    multi_ = curl_multi_init();
    multi_fork_generation_ = fork_generation();
    if (multi_ && hooks_) use_socket_interface();
  }
  return multi_;
}

void Runtime::apply_limits(TransferAwaiter& t) {
  // Always set: a pooled handle may come from a runtime with another limit.
  curl_easy_setopt(t.easy_, CURLOPT_CONNECTTIMEOUT_MS, std::max(0L, static_cast<long>(limits_.idle.count())));
  if (limits_.idle.count() <= 0 && !(t.context_ && t.context_->progress)) return;
  curl_xferinfo_callback on_progress = &TransferAwaiter::on_progress;
  curl_easy_setopt(t.easy_, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(t.easy_, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.easy_, CURLOPT_NOPROGRESS, 0L);
  t.moved_ = 0;
  t.last_moved_ = Clock::now();
}

void Runtime::add_transfer(TransferAwaiter& t) {
  CURLM* m = multi();
  if (!m) {
    t.result_ = CURLE_OUT_OF_MEMORY;
    wake(t.wake_, t.context_);
    return;
  }
  curl_easy_setopt(t.easy_, CURLOPT_PRIVATE, &t);
  apply_limits(t);
  const CURLMcode rc = curl_multi_add_handle(m, t.easy_);
  if (rc != CURLM_OK) {
    clear_runtime_options(t.easy_);
    t.result_ = rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    wake(t.wake_, t.context_);
    return;
  }
  t.in_multi_ = true;
  t.received_ = 0;
  t.prev_active_ = nullptr;
  t.next_active_ = active_head_;
  if (active_head_) active_head_->prev_active_ = &t;
  active_head_ = &t;
  if (TransferProgress* progress = t.context_ ? t.context_->progress : nullptr) {
    t.progress_ = progress;
    progress->join(t.tally_);
  }
}

void Runtime::remove_transfer(TransferAwaiter& t) noexcept {
  if (!t.in_multi_) return;
  if (t.progress_) t.finish_progress();
  curl_multi_remove_handle(multi_, t.easy_);
  clear_runtime_options(t.easy_);
  t.in_multi_ = false;
  (t.prev_active_ ? t.prev_active_->next_active_ : active_head_) = t.next_active_;
  if (t.next_active_) t.next_active_->prev_active_ = t.prev_active_;
  t.prev_active_ = t.next_active_ = nullptr;
}

void Runtime::complete_transfer(TransferAwaiter& t, CURLcode result) {
  t.result_ = result;
  remove_transfer(t);
  wake(t.wake_, t.context_);
}

void Runtime::collect_finished_transfers() {
  int running = 0;
  if (!hooks_) curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* t = static_cast<TransferAwaiter*>(priv);
    const CURLcode result = msg->data.result;
    complete_transfer(*t, t->stalled_ && result == CURLE_ABORTED_BY_CALLBACK ? CURLE_OPERATION_TIMEDOUT : result);
  }
}

namespace {
// Interrupted by a signal or not, the caller checks for signals next.
void sleep_for(Clock::duration pause) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  nanosleep(&ts, nullptr);
}
}  // namespace

// While a body streams in pieces a fast network's pace apart (one every
// 100 us or so), every piece would wake the thread, and a wake-up costs far
// more than the piece it reads. So while the thread is mostly idle, the wait
// after a read of body bytes sleeps first, for as long as a batch takes at the
// pace of the last interval (at most kMaxBatchPause), and one wake-up then
// reads several pieces; the kernel holds them meanwhile. A batch is half the
// receive buffer Linux starts a TCP socket with (128 KiB), and Linux enlarges
// that buffer as the reads grow (to 2 MiB for a 64 MiB/s body), so the peer is
// not kept waiting for room in the window. Waits for a response head or an
// upload are not delayed, nor those of a thread kept busy by what arrives (the
// body comes as fast as it is read).
Clock::duration Runtime::batching_pause(Clock::time_point now) {
  constexpr Clock::duration kShortestPause = std::chrono::microseconds(50);
  curl_off_t received = 0;
  bool mid_body = false;
  for (TransferAwaiter* t = active_head_; t; t = t->next_active_) {
    curl_off_t total = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_SIZE_DOWNLOAD_T, &total);
    mid_body = mid_body || total > 0;
    if (total > t->received_) received += total - t->received_;
    t->received_ = total;
  }
  // Bounded, so that the product below cannot overflow.
  const Clock::duration interval = std::min<Clock::duration>(now - last_wait_, std::chrono::seconds(1));
  const Clock::duration busy = interval - std::min(last_idle_, interval);
  last_wait_ = now;
  if (!mid_body || received <= 0 || busy * 2 > interval) return {};
  const Clock::duration pause = std::min<Clock::duration>(interval * kBatchBytes / received, kMaxBatchPause);
  return pause < kShortestPause ? Clock::duration{} : pause;
}

// A wait sleeps in poll until a socket is ready or the limit passes; it never
// polls in a loop. Polling for a quick peer's answer saved a wake-up on an
// idle processor, but cost the same CPU per call, kept a core busy while a
// body streamed in, and made calls several times slower where other work
// shared the processor (a busy waiter loses the scheduler's wake-up
// preference and its turn).
void Runtime::wait_for_events(std::chrono::milliseconds limit) {
  if (active_head_ != nullptr) {
    const Clock::time_point start = Clock::now();
    const Clock::duration pause = batching_pause(start);
    if (pause > Clock::duration{} && pause < limit) {
      sleep_for(pause);
      limit = std::chrono::ceil<std::chrono::milliseconds>(limit - pause);
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limit.count()), nullptr);
    last_idle_ = Clock::now() - start;
    collect_finished_transfers();
    return;
  }
  if (limit.count() <= 0) return;
  sleep_for(limit);
}

// ----- driving -----

Expected<std::unique_ptr<Runtime>, std::string> Runtime::create(TransferLimits limits) {
  auto* rt = new (std::nothrow) Runtime(limits);
  if (!rt) return unexpected(std::string(std::strerror(ENOMEM)));
  return std::unique_ptr<Runtime>(rt);
}

Runtime::~Runtime() {
  // In a forked child the handle is the parent's: left alone.
  if (multi_ && multi_fork_generation_ == fork_generation()) curl_multi_cleanup(multi_);
}

Runtime& Runtime::current() { return *current_runtime; }

bool Runtime::drive(std::coroutine_handle<> root, const std::function<bool()>& should_abandon) {
  detail::CurrentRuntimeScope scope(this);
  CallContext context{progress_};
  ReadyNode start(root);
  wake(start, &context);
  // should_abandon runs every kSignalCheckInterval, never more often (it may
  // have to take a lock that other threads hold), however busy the transfers
  // keep the loop. Not at once: a call that ends within the interval (most
  // do) never pays for it; the caller checks before it starts.
  auto next_check = Clock::now() + kSignalCheckInterval;
  for (;;) {
    run_ready();
    // Before the root's own end: a stop asked for in its last step wins.
    if (context.abandon_requested) return false;
    if (root.done()) return true;
    auto now = Clock::now();
    if (should_abandon && now >= next_check) {
      if (should_abandon()) return false;
      now = Clock::now();
      next_check = now + kSignalCheckInterval;
    }
    if (active_head_ != nullptr) collect_finished_transfers();
    if (ready_head_) continue;

    auto deadline = should_abandon ? next_check : now + kSignalCheckInterval;
    if (!timers_.empty() && timers_.begin()->first < deadline) deadline = timers_.begin()->first;
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    wait_for_events(std::max(limit, std::chrono::milliseconds(0)));
    fire_timers();
  }
}

}  // namespace kinovel::rt
