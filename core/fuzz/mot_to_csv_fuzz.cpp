// libFuzzer harness for the MOT to CSV converter: any input must give a CSV
// or one of the converter's errors, with output memory in proportion to the
// CSV. Also checks the fast row path against the general one: no-break
// spaces in place of spaces send every line down the general path and must
// not change the CSV.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mot_converter/motion_conversion.hpp"

namespace {

constexpr std::string_view kPrefix = "Internal error: MOT to CSV conversion failed: ";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_error(const kinovel::CoreError& error) {
  if (error.kind() != kinovel::CoreError::Kind::Internal) fail("error kind");
  const std::string message = error.message();
  if (message.rfind(kPrefix, 0) != 0) fail("error prefix");
  const std::string_view inner = std::string_view(message).substr(kPrefix.size());
  if (inner == "Failed to read MOT data: stream did not contain valid UTF-8") return;
  if (inner == "Could not determine number of columns") return;
  fail("error message");
}

void check_csv(const std::string& csv, std::size_t input_size) {
  if (csv.empty() || csv.back() != '\n') fail("CSV must end with a line feed");
  if (csv.capacity() > 2 * (csv.size() + input_size) + (std::size_t{1} << 20)) fail("output memory");
}

std::string with_no_break_spaces(std::string_view bytes) {
  std::string replaced;
  replaced.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    if (c == ' ') {
      replaced += "\u00A0";
    } else {
      replaced += c;
    }
  }
  return replaced;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = kinovel::mot_to_csv(bytes);
  if (!result) {
    check_error(result.error());
  } else {
    check_csv(*result, size);
  }
  // A declared column count is checked against the file size, which the
  // replacement changes; leave such files out of the comparison.
  if (bytes.find(' ') == std::string_view::npos || bytes.find("nColumns") != std::string_view::npos) {
    return 0;
  }
  const auto replaced = kinovel::mot_to_csv(with_no_break_spaces(bytes));
  if (result.has_value() != replaced.has_value()) fail("fast and general row paths disagree");
  if (result) {
    if (*result != *replaced) fail("fast and general row paths disagree");
  } else if (result.error().message() != replaced.error().message()) {
    fail("fast and general row paths disagree on the error");
  }
  return 0;
}
