/*
 * Exercises the coroutine runtime's sleep, join and abandon paths through small timed tasks.
 * after, succeed_after and fail_after each sleep and then yield a value or a CoreError. A DropFlag
 * kept in a frame sets a bool owned by the test when that frame is destroyed, so the test can tell
 * whether a task's frame was freed. Most tests drive one task through testing::run on a fresh
 * runtime. The abandon tests call block_on directly with a check callback, so they can count how
 * often it is consulted and then reuse the same runtime.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/core_error.hpp"
#include "support/run.hpp"
#include "util/join.hpp"
#include "util/sleep.hpp"

namespace kinovel {
namespace {

using testing::run;

// Records whether a frame was destroyed, to see abandoned tasks go away.
struct DropFlag {
  bool* dropped;
  // Runs whenever the frame that holds the flag is destroyed, whether the task reached its end or
  // was dropped while suspended.
  ~DropFlag() { *dropped = true; }
};

rt::Task<int> after(std::uint64_t ms, int value) {
  co_await rt::sleep_ms(ms);
  co_return value;
}

// The flag is a local of the coroutine frame, so *dropped turns true only when that frame goes
// away.
rt::Task<CoreResult<int>> succeed_after(std::uint64_t ms, int value, bool* dropped) {
  DropFlag flag{dropped};
  co_await rt::sleep_ms(ms);
  co_return value;
}

rt::Task<CoreResult<int>> fail_after(std::uint64_t ms, std::string text) {
  co_await rt::sleep_ms(ms);
  // The text ends up inside the error's message; the fail-fast test expects "Internal error:
  // third" for the text "third".
  co_return unexpected(CoreError::internal(std::move(text)));
}

TEST(Runtime, SleepSplitsMillisecondsIntoSecondsAndNanoseconds) {
  using namespace std::chrono;
  // 1500 ms must come out as 1.5 s in Clock's units, and 999 ms as 999000000 ns, where the
  // whole-seconds part is zero.
  EXPECT_EQ(rt::milliseconds_duration(1500), duration_cast<rt::Clock::duration>(milliseconds(1500)));
  EXPECT_EQ(rt::milliseconds_duration(999), duration_cast<rt::Clock::duration>(nanoseconds(999000000)));
  const auto start = rt::Clock::now();
  run(after(30, 1));
  // Checked against the wall clock, so a sleep that returned at once would fail here.
  EXPECT_GE(rt::Clock::now() - start, milliseconds(30));
}

TEST(Runtime, JoinAllKeepsTaskOrderNotCompletionOrder) {
  auto joined = [] () -> rt::Task<std::vector<int>> {
    std::vector<rt::Task<int>> tasks;
    // They finish in the order 2 (0 ms), 3 (20 ms), 1 (40 ms), yet the result must follow the
    // order of push_back.
    tasks.push_back(after(40, 1));
    tasks.push_back(after(0, 2));
    tasks.push_back(after(20, 3));
    co_return co_await rt::join_all(std::move(tasks));
  };
  EXPECT_EQ(run(joined()), (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, FailFastJoinReturnsFirstFailureInTimeAndDestroysTheRest) {
  bool slow_dropped = false;
  auto joined = [&]() -> rt::Task<CoreResult<std::vector<int>>> {
    std::vector<rt::Task<CoreResult<int>>> tasks;
    // 60000 ms is far longer than the test runs, so this task can only end by having its frame
    // destroyed when the join fails fast.
    tasks.push_back(succeed_after(60000, 1, &slow_dropped));
    tasks.push_back(fail_after(30, "second"));
    // The 10 ms failure comes first in time though it is last in the vector, so its text must be
    // the one returned.
    tasks.push_back(fail_after(10, "third"));
    co_return co_await rt::join_fail_fast(std::move(tasks));
  };
  auto result = run(joined());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Internal error: third");
  EXPECT_TRUE(slow_dropped);
}

TEST(Runtime, FailFastJoinCollectsAllValuesOnSuccess) {
  bool a = false, b = false;
  auto joined = [&]() -> rt::Task<CoreResult<std::vector<int>>> {
    std::vector<rt::Task<CoreResult<int>>> tasks;
    tasks.push_back(succeed_after(20, 7, &a));
    tasks.push_back(succeed_after(0, 8, &b));
    co_return co_await rt::join_fail_fast(std::move(tasks));
  };
  auto result = run(joined());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<int>{7, 8}));
  // Both frames are gone once the join is done.
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(Runtime, AbandonDestroysTheTaskAndStopsWaiting) {
  bool dropped = false;
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime.has_value());
  int checks = 0;
  // The callback returns true on its third call, so block_on must give up at that point with
  // Abandoned.
  auto result = (*runtime)->block_on(succeed_after(60000, 1, &dropped), [&] { return ++checks >= 3; });
  EXPECT_EQ(result.outcome, rt::RunOutcome::Abandoned);
  EXPECT_EQ(checks, 3);  // abandoned at the first check that asked for it
  EXPECT_TRUE(dropped);
  // The runtime is still usable afterwards.
  bool dropped_again = false;
  // Reuses the runtime after an abandon, with a 1 ms task that must complete normally.
  auto again = (*runtime)->block_on(succeed_after(1, 5, &dropped_again));
  ASSERT_EQ(again.outcome, rt::RunOutcome::Completed);
  // again.value holds the task's CoreResult<int>, which holds the int, hence the two dereferences.
  EXPECT_EQ(**again.value, 5);
  EXPECT_TRUE(dropped_again);
}

// Asks its runtime to stop, then goes on: to a wait, or to its end.
rt::Task<CoreResult<int>> stop_then(bool wait, bool* dropped) {
  DropFlag flag{dropped};
  // The request is made before the task's first suspension, so the runtime has to honour it
  // without ever consulting the check callback.
  rt::Runtime::current().abandon_soon();
  if (wait) co_await rt::sleep_ms(60000);
  co_return 7;
}

TEST(Runtime, AbandonSoonFromInsideTheTaskEndsItAtItsNextStop) {
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime.has_value());
  // With wait true the task is left suspended on a long sleep; with wait false it runs on to
  // co_return, and must still come out as Abandoned.
  for (const bool wait : {true, false}) {
    bool dropped = false;
    int checks = 0;
    // This callback counts every call, so checks staying 0 shows that the task's own request ended
    // it.
    auto result = (*runtime)->block_on(stop_then(wait, &dropped), [&] { return ++checks > 0; });
    EXPECT_EQ(result.outcome, rt::RunOutcome::Abandoned) << wait;  // a finished task too
    EXPECT_EQ(checks, 0) << wait;  // not left to the periodic check
    EXPECT_TRUE(dropped);
  }
  bool dropped = false;
  auto again = (*runtime)->block_on(succeed_after(1, 5, &dropped));
  ASSERT_EQ(again.outcome, rt::RunOutcome::Completed);
  EXPECT_EQ(**again.value, 5);
}

TEST(Runtime, EmptyJoinsFinishAtOnce) {
  auto joined = []() -> rt::Task<CoreResult<std::vector<int>>> {
    // An empty vector must give an empty success at once rather than wait on nothing.
    co_return co_await rt::join_fail_fast(std::vector<rt::Task<CoreResult<int>>>{});
  };
  auto result = run(joined());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace kinovel

namespace kinovel {
namespace {

TEST(Runtime, JoinAllWaitsForEveryTaskEvenAfterAFailure) {
  bool slow_dropped = false;
  auto joined = [&]() -> rt::Task<std::vector<CoreResult<int>>> {
    std::vector<rt::Task<CoreResult<int>>> tasks;
    // The failure is immediate, but join_all must still wait the 30 ms for the second task and
    // keep both results in order.
    tasks.push_back(fail_after(0, "early"));
    tasks.push_back(succeed_after(30, 2, &slow_dropped));
    co_return co_await rt::join_all(std::move(tasks));
  };
  auto results = testing::run(joined());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].has_value());
  ASSERT_TRUE(results[1].has_value());
  EXPECT_EQ(*results[1], 2);
  EXPECT_TRUE(slow_dropped);  // finished, not abandoned, and its frame freed
}

}  // namespace
}  // namespace kinovel
