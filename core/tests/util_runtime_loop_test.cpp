// The runtime driven by an event loop: spawned calls run at once, each is
// reported when it ends, and one can be abandoned without the others.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "util/runtime.hpp"
#include "util/sleep.hpp"

namespace kinovel {
namespace {

// An event loop reduced to its timer: no task here uses a socket.
struct TimerLoop final : rt::LoopHooks {
  std::optional<rt::Clock::time_point> when;
  void watch(curl_socket_t, int) noexcept override {}
  void wake_at(std::optional<rt::Clock::time_point> at) noexcept override { when = at; }

  // Turns the runtime until `done` or until it has nothing left to wait for.
  void run(rt::Runtime& runtime, const std::function<bool()>& done) {
    runtime.step();
    while (!done() && when) {
      std::this_thread::sleep_until(*when);
      runtime.due();
    }
  }
};

struct Events {
  std::vector<int> started;
  std::vector<int> finished;
  std::vector<int> reported;
  std::vector<int> dropped;
};

struct DropFlag {
  Events* events;
  int id;
  ~DropFlag() { events->dropped.push_back(id); }
};

rt::Task<int> nap(Events* events, int id, std::uint64_t ms, bool abandon_after = false) {
  DropFlag flag{events, id};
  events->started.push_back(id);
  co_await rt::sleep_ms(ms);
  if (abandon_after) {
    rt::Runtime::current().abandon_soon();
    co_await rt::sleep_ms(ms);  // never resumed: the call is reported first
  }
  events->finished.push_back(id);
  co_return id;
}

class Call final : public rt::Spawned {
 public:
  Call(Events* events, int id, rt::Task<int> task) : events_(events), id_(id), task_(std::move(task)) {}
  void start(rt::Runtime& runtime) { runtime.spawn(*this, task_); }
  bool reported = false;
  bool abandoned = false;

 private:
  void on_finished() noexcept override {
    reported = true;
    abandoned = context.abandon_requested;
    events_->reported.push_back(id_);
    if (abandoned) task_ = rt::Task<int>();  // as an owner must
  }
  Events* events_;
  int id_;
  rt::Task<int> task_;
};

std::unique_ptr<rt::Runtime> loop_runtime(TimerLoop& loop) {
  auto runtime = rt::Runtime::create();
  EXPECT_TRUE(runtime.has_value());
  (*runtime)->attach_loop(&loop);
  return std::move(*runtime);
}

TEST(RuntimeLoop, SpawnedCallsRunAtOnceAndAreReportedAsEachEnds) {
  TimerLoop loop;
  auto runtime = loop_runtime(loop);
  Events events;
  Call slow(&events, 1, nap(&events, 1, 60));
  Call quick(&events, 2, nap(&events, 2, 10));
  Call middle(&events, 3, nap(&events, 3, 30));
  for (Call* call : {&slow, &quick, &middle}) call->start(*runtime);
  loop.run(*runtime, [&] { return slow.reported && quick.reported && middle.reported; });
  // All three were asleep together before the first ended.
  EXPECT_EQ(events.started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(events.finished, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(events.reported, events.finished);
  EXPECT_FALSE(loop.when.has_value());  // nothing left to wake up for
  EXPECT_FALSE(runtime->has_spawned());
}

TEST(RuntimeLoop, DestroyingACallCancelsItsTimerAndLeavesTheOthers) {
  TimerLoop loop;
  auto runtime = loop_runtime(loop);
  Events events;
  auto kept = std::make_unique<Call>(&events, 1, nap(&events, 1, 20));
  auto dropped = std::make_unique<Call>(&events, 2, nap(&events, 2, 5));
  kept->start(*runtime);
  dropped->start(*runtime);
  runtime->step();
  ASSERT_EQ(events.started, (std::vector<int>{1, 2}));
  dropped.reset();  // as a cancelled future does
  EXPECT_EQ(events.dropped, (std::vector<int>{2}));
  loop.run(*runtime, [&] { return kept->reported; });
  EXPECT_EQ(events.finished, (std::vector<int>{1}));
  EXPECT_EQ(events.reported, (std::vector<int>{1}));
}

TEST(RuntimeLoop, AbandonSoonEndsOnlyTheCallThatAsked) {
  TimerLoop loop;
  auto runtime = loop_runtime(loop);
  Events events;
  Call asking(&events, 1, nap(&events, 1, 5, /*abandon_after=*/true));
  Call other(&events, 2, nap(&events, 2, 30));
  asking.start(*runtime);
  other.start(*runtime);
  loop.run(*runtime, [&] { return asking.reported && other.reported; });
  EXPECT_TRUE(asking.abandoned);
  EXPECT_FALSE(other.abandoned);
  EXPECT_EQ(events.finished, (std::vector<int>{2}));
  EXPECT_EQ(events.reported, (std::vector<int>{1, 2}));
  // The abandoned frame went first, without finishing; the other's at its end.
  EXPECT_EQ(events.dropped, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kinovel
