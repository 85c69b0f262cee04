#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/frame_pool.hpp"
#include "util/task.hpp"

namespace kinovel {
namespace {

TEST(FramePool, AFreedFrameServesTheNextOfItsSizeClass) {
  void* first = rt::allocate_frame(100);
  rt::release_frame(first, 100);
  // 100 and 120 bytes share a class: the block comes back, whole-class sized.
  void* again = rt::allocate_frame(120);
  EXPECT_EQ(again, first);
  static_cast<char*>(again)[127] = 1;  // the class's full size is usable
  void* other_class = rt::allocate_frame(200);
  EXPECT_NE(other_class, first);
  rt::release_frame(again, 120);
  rt::release_frame(other_class, 200);
}

TEST(FramePool, LargeFramesAndFramesMovedBetweenThreadsAreFreed) {
  // Under the sanitizers this checks that nothing leaks or is freed twice:
  // frames made on one thread, destroyed on another that then ends, and
  // frames too large to keep.
  std::vector<void*> frames;
  for (std::size_t size : {64u, 500u, 2048u, 5000u, 100000u}) {
    for (int i = 0; i < 20; ++i) frames.push_back(rt::allocate_frame(size));
  }
  std::thread releaser([&] {
    std::size_t n = 0;
    for (std::size_t size : {64u, 500u, 2048u, 5000u, 100000u}) {
      for (int i = 0; i < 20; ++i) rt::release_frame(frames[n++], size);
    }
  });
  releaser.join();

  auto task = []() -> rt::Task<int> { co_return 7; };
  std::thread runner([&] {
    rt::Task<int> t = task();
    t.handle().resume();
    EXPECT_EQ(t.take_result(), 7);
  });
  runner.join();
}

}  // namespace
}  // namespace kinovel
