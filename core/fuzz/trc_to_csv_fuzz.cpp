// libFuzzer harness for the TRC to CSV converter: any input must give a CSV
// or one of the converter's errors, with output memory in proportion to the
// CSV. Also checks the fast row paths against the general one: every vector
// scan the CPU has must give what the row-by-row converter gives, and a space
// after every tab forces every row onto the general path, which, since cells
// are trimmed, must not change the CSV.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "motion/motion_conversion.hpp"
#include "motion/plain_trc_rows.hpp"

namespace {

constexpr std::string_view kPrefix = "Internal error: TRC to CSV conversion failed: ";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_error(const kinovel::CoreError& error) {
  if (error.kind() != kinovel::CoreError::Kind::Internal) fail("error kind");
  const std::string message = error.message();
  if (message.rfind(kPrefix, 0) != 0) fail("error prefix");
  const std::string_view inner = std::string_view(message).substr(kPrefix.size());
  if (inner == "Failed to read TRC data: stream did not contain valid UTF-8") return;
  if (inner.rfind("TRC data too short — expected at least 5 header lines, got ", 0) == 0) return;
  fail("error message");
}

void check_csv(const kinovel::ByteBuffer& output, std::size_t input_size) {
  const std::string_view csv = output.view();
  if (csv.empty() || csv.back() != '\n') fail("CSV must end with a line feed");
  if (csv.rfind("frame,time", 0) != 0) fail("CSV header");
  if (output.capacity() > 2 * (csv.size() + input_size) + (std::size_t{1} << 20)) fail("output memory");
}

std::string with_space_after_tabs(std::string_view bytes) {
  std::string spaced;
  spaced.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    spaced += c;
    if (c == '\t') spaced += ' ';
  }
  return spaced;
}

}  // namespace

// The same outcome, CSV or error message.
bool same(const kinovel::CoreResult<kinovel::ByteBuffer>& a, const kinovel::CoreResult<kinovel::ByteBuffer>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? a->view() == b->view() : a.error().message() == b.error().message();
}

void check_scans_agree(std::string_view bytes) {
  using kinovel::motion::RowScan;
  const auto row_by_row = kinovel::trc_to_csv_with(bytes, RowScan::Portable);
  const RowScan best = kinovel::motion::best_row_scan();
  if (best == RowScan::Portable) return;
  if (!same(kinovel::trc_to_csv_with(bytes, RowScan::Sse2), row_by_row)) fail("SSE2 scan and row by row disagree");
  if (best == RowScan::Avx2 && !same(kinovel::trc_to_csv_with(bytes, RowScan::Avx2), row_by_row)) {
    fail("AVX2 scan and row by row disagree");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_scans_agree(bytes);
  const auto result = kinovel::trc_to_csv(bytes);
  if (!result) {
    check_error(result.error());
    return 0;
  }
  check_csv(*result, size);
  if (bytes.find('\t') != std::string_view::npos) {
    const auto spaced = kinovel::trc_to_csv(with_space_after_tabs(bytes));
    if (!spaced || spaced->view() != result->view()) fail("fast and general row paths disagree");
  }
  return 0;
}
