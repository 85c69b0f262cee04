// libFuzzer harness for the MOT to CSV converter: any input must give a CSV
// or one of the converter's errors, with output memory in proportion to the
// CSV. Also checks the fast paths against the full conversion: every piece
// of the input that a text route (plain, 16-byte or window) writes must read
// as the text the round trip through a double writes; every scan must give
// the CSV of the value-by-value one; and no-break spaces in place of spaces
// send every line down the general path and must not change the CSV.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "motion/float_text.hpp"
#include "motion/motion_conversion.hpp"
#include "motion/short_decimal.hpp"
#include "motion/short_decimal_run.hpp"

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

void check_csv(const kinovel::ByteBuffer& output, std::size_t input_size) {
  const std::string_view csv = output.view();
  if (csv.empty() || csv.back() != '\n') fail("CSV must end with a line feed");
  if (output.capacity() > 2 * (csv.size() + input_size) + (std::size_t{1} << 20)) fail("output memory");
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

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The full conversion of a number's text: to a double and back.
std::string round_trip(std::string_view text, bool& parsed) {
  double value = 0;
  parsed = kinovel::motion::parse_float(text, value);
  if (!parsed) return {};
  char buffer[kinovel::motion::kMaxDecimalLength];
  return std::string(buffer, kinovel::motion::write_shortest_decimal(buffer, value));
}

// Every piece between ASCII white space (the first few hundred), put through
// both text routes and the round trip.
void check_number_routes(std::string_view bytes) {
  using namespace kinovel::motion;
  char written[kMaxDecimalLength + kShortDecimalWindow];
  std::size_t pieces = 0;
  for (std::size_t start = 0; start < bytes.size() && pieces < 300;) {
    if (is_ascii_white_space(bytes[start])) {
      ++start;
      continue;
    }
    std::size_t stop = start;
    while (stop < bytes.size() && !is_ascii_white_space(bytes[stop])) ++stop;
    ++pieces;
    const std::string_view piece = bytes.substr(start, stop - start);
    const char* const begin = piece.data();
    bool parsed = false;
    const std::string expected = round_trip(piece, parsed);

    const PlainDecimalResult text = write_leading_plain_decimal(written, begin, begin + piece.size());
    if (text.written_end != nullptr && text.read_end == begin + piece.size()) {
      if (!parsed || std::string_view(written, static_cast<std::size_t>(text.written_end - written)) != expected) {
        fail("plain decimal text and round trip disagree");
      }
    }
    if (bytes.size() - start >= kShortDecimalWindow) {
      const ShortDecimalResult vector = write_short_plain_decimal(written, begin);
      if (vector.written_end != nullptr) {
        if (!parsed || std::string_view(written, static_cast<std::size_t>(vector.written_end - written)) != expected) {
          fail("short decimal route and round trip disagree");
        }
        if (vector.next <= begin + piece.size()) fail("short decimal route stopped inside the value");
      }
    }
    if (bytes.size() - start >= kShortDecimalRunWindow) {
      for (const RowScan scan : {RowScan::Sse2, RowScan::Avx2}) {
        const ShortDecimalRun run =
            write_short_decimal_run(scan, written, begin, begin + piece.size(), bytes.data() + bytes.size(), 0, 1);
        if (run.values == 0) continue;
        if (!parsed || std::string_view(written, static_cast<std::size_t>(run.written_end - written)) != expected) {
          fail("window route and round trip disagree");
        }
        if (run.next <= begin + piece.size()) fail("window route stopped inside the value");
      }
    }
    start = stop;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_number_routes(bytes);
  const auto result = kinovel::mot_to_csv_with(bytes, kinovel::motion::RowScan::Portable);
  if (!result) {
    check_error(result.error());
  } else {
    check_csv(*result, size);
  }
  for (const auto scan : {kinovel::motion::RowScan::Sse2, kinovel::motion::RowScan::Avx2}) {
    const auto scanned = kinovel::mot_to_csv_with(bytes, scan);
    if (scanned.has_value() != result.has_value() || (result && scanned->view() != result->view()) ||
        (!result && scanned.error().message() != result.error().message())) {
      fail("scans disagree");
    }
  }
  // A declared column count is checked against the file size, which the
  // replacement changes; leave such files out of the comparison.
  if (bytes.find(' ') == std::string_view::npos || bytes.find("nColumns") != std::string_view::npos) {
    return 0;
  }
  const auto replaced = kinovel::mot_to_csv(with_no_break_spaces(bytes));
  if (result.has_value() != replaced.has_value()) fail("fast and general row paths disagree");
  if (result) {
    if (result->view() != replaced->view()) fail("fast and general row paths disagree");
  } else if (result.error().message() != replaced.error().message()) {
    fail("fast and general row paths disagree on the error");
  }
  return 0;
}
