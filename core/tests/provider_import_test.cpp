/*
 * Checks how external result files are refused for their tag or size, and that copies of
 * SharedBytes share one buffer rather than holding their own bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/external_upload.hpp"
#include "provider/import_session.hpp"

namespace kinovel {
namespace {

// The content is `size` copies of 'x', so only its length matters to the checks.
ExternalResultFile file_of(std::string tag, std::size_t size) {
  return ExternalResultFile{std::move(tag), "bin", SharedBytes::owning(std::string(size, 'x'))};
}

// The limit is inclusive: exactly kMaxExternalFileBytes passes with an empty optional, and one
// byte more gives a failure naming the tag.
TEST(ExternalFiles, SizeLimitIncludesItsLastByte) {
  std::vector<ExternalResultFile> files{file_of("acme", provider::kMaxExternalFileBytes)};
  EXPECT_FALSE(provider::check_external_files(files).has_value());
  files[0] = file_of("acme", provider::kMaxExternalFileBytes + 1);
  auto failure = provider::check_external_files(files);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "Invalid input: file for tag 'acme' exceeds the 100 MB per-file limit");
}

// An empty tag gives its own message even for a zero-byte file, which no size check would refuse.
TEST(ExternalFiles, EmptyTagIsRefusedFirst) {
  std::vector<ExternalResultFile> files{file_of("", 0)};
  auto failure = provider::check_external_files(files);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "Invalid input: Tagged variant must have a non-empty tag string");
}

TEST(SharedBytes, CopiesShareOneStorage) {
  const SharedBytes first = SharedBytes::owning(std::string("content"));
  const SharedBytes second = first;
  EXPECT_EQ(second.view(), "content");
  // Equal data() pointers show that the copy shares the buffer instead of copying the seven bytes.
  EXPECT_EQ(second.data(), first.data());
}

}  // namespace
}  // namespace kinovel
