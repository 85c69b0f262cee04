// How an answer's body is received: what a header's length may reserve, how
// the buffer grows, and what happens when memory runs out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/body_sink.hpp"

namespace kinovel {
namespace {

// Every bytes[i] of a body is (i % 251), so a misplaced piece shows.
std::string pattern(std::size_t offset, std::size_t size) {
  std::string piece(size, '\0');
  for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((offset + i) % 251);
  return piece;
}

// Feeds `total` bytes in pieces of `piece` and checks what was received.
void feed(BodySink& sink, std::size_t total, std::size_t piece) {
  for (std::size_t done = 0; done < total; done += piece) {
    const std::string bytes = pattern(done, std::min(piece, total - done));
    ASSERT_TRUE(sink.append(bytes.data(), bytes.size()));
  }
}

class BodySinkTest : public ::testing::TestWithParam<bool> {};

TEST_P(BodySinkTest, AnnouncedLengthReservesAtMostTheBound) {
  // 1 GiB could be had (so reserving it would show); the others could not.
  for (std::int64_t announced : {std::int64_t{1} << 30, std::int64_t{30'000'000'000},
                                 std::int64_t{1} << 39, std::int64_t{INT64_MAX}}) {
    BodySink sink(GetParam());
    sink.head_complete(announced);
    EXPECT_LE(sink.capacity(), BodySink::kReservedFromHeader) << announced;
    // The body that does arrive is kept whole.
    feed(sink, 100'000, 4096);
    EXPECT_EQ(sink.size(), 100'000u);
  }
}

TEST_P(BodySinkTest, TruthfulLengthGetsItsBufferAtOnce) {
  BodySink sink(GetParam());
  sink.head_complete(300'000);
  EXPECT_EQ(sink.capacity(), 300'000u);
  feed(sink, 300'000, 16 * 1024);
  EXPECT_EQ(sink.capacity(), 300'000u);
}

TEST_P(BodySinkTest, GrowsByDoublingUpToTheAnnouncedLength) {
  // Announced beyond the bound: the first reservation is the bound, and the
  // last growth stops at the announced length.
  const std::size_t announced = BodySink::kReservedFromHeader + BodySink::kReservedFromHeader / 2;
  BodySink sink(GetParam());
  sink.head_complete(static_cast<std::int64_t>(announced));
  feed(sink, announced, 1 << 20);
  EXPECT_GE(sink.capacity(), announced);
  if (GetParam()) {
    EXPECT_EQ(sink.capacity(), announced);  // std::string may round its growth up
  }
  EXPECT_LE(sink.capacity(), 2 * BodySink::kReservedFromHeader + BodySink::kPadding);
}

TEST_P(BodySinkTest, BodyBeyondOrWithoutALengthIsKeptWhole) {
  for (std::int64_t announced : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{10}}) {
    BodySink sink(GetParam());
    sink.head_complete(announced);
    feed(sink, 200'003, 7'001);
    ASSERT_EQ(sink.size(), 200'003u);
    const std::string received =
        GetParam() ? std::string(sink.take_bytes().view()) : sink.take_text();
    EXPECT_EQ(received, pattern(0, 200'003)) << announced;
  }
}

TEST(BodySinkText, KeepsTheParserPaddingAfterTheText) {
  for (std::int64_t announced : {std::int64_t{-1}, std::int64_t{5}, std::int64_t{50'000}}) {
    for (std::size_t total : {1u, 333u, 16u * 1024, 16u * 1024 + 1, 50'000u}) {
      BodySink sink(false);
      sink.head_complete(announced);
      feed(sink, total, 333);
      const std::string text = sink.take_text();
      EXPECT_EQ(text.size(), total);
      EXPECT_GE(text.capacity() - text.size(), BodySink::kPadding) << announced << " " << total;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TextAndBytes, BodySinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Bytes" : "Text"; });

// Storage that runs out past a limit, as a download's would under memory pressure.
constexpr std::size_t kLimit = 1 << 20;
void* limited_allocate(std::size_t capacity, char** data) {
  if (capacity > kLimit) return nullptr;
  void* p = std::malloc(capacity == 0 ? 1 : capacity);
  *data = static_cast<char*>(p);
  return p;
}
char* limited_resize(void** owner, std::size_t capacity) {
  void* p = capacity > kLimit ? nullptr : std::realloc(*owner, capacity == 0 ? 1 : capacity);
  if (!p) {
    std::free(*owner);
    *owner = nullptr;
    return nullptr;
  }
  *owner = p;
  return static_cast<char*>(p);
}
constexpr ByteBufferAllocator kLimited{limited_allocate, limited_resize, std::free};

TEST(BodySinkBytes, RunningOutOfStorageFailsTheAppendWithoutThrowing) {
  set_byte_buffer_allocator(&kLimited);
  BodySink sink(true);
  sink.head_complete(30'000'000'000);  // the head start cannot be had: not a failure yet
  const std::string piece = pattern(0, 64 * 1024);
  bool failed = false;
  for (std::size_t total = 0; total <= 2 * kLimit && !failed; total += piece.size())
    failed = !sink.append(piece.data(), piece.size());
  set_byte_buffer_allocator(nullptr);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace kinovel
