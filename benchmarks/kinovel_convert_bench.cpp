// Times one way of turning a motion file into CSV, for bench_convert.py.
//
//   kinovel_convert_bench <variant> <file> [runs [output]]
//
// Variants: "trc" and "mot" run the converters; "memcpy" copies the bytes
// into a new buffer (the floor for any conversion that returns a new
// buffer); "memchr-copy" is a bare TRC loop that finds tabs and line feeds
// with memchr and copies the cells with commas, without trimming, checks or
// padding. The file is read into memory first; each run is timed alone, by
// the wall clock and by the process's CPU time, and the medians are printed
// as "seconds=<s> cpu_seconds=<s> output_bytes=<n>". With an output
// path, the last run's output is written there (the CSV other benchmarks
// read).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "motion/motion_conversion.hpp"

namespace {

// Every variant writes into the ByteBuffer the converters return, so all pay
// the same for their output's memory.
bool memchr_copy(std::string_view bytes, kinovel::ByteBuffer& out) {
  if (!out.reserve(bytes.size())) return false;
  char* dst = out.data();
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (line_end == nullptr) line_end = end;
    for (;;) {
      const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(line_end - p)));
      const char* cell_end = tab != nullptr ? tab : line_end;
      std::memcpy(dst, p, static_cast<std::size_t>(cell_end - p));
      dst += cell_end - p;
      if (tab == nullptr) break;
      *dst++ = ',';
      p = tab + 1;
    }
    *dst++ = '\n';
    p = line_end + 1;
  }
  out.set_size(static_cast<std::size_t>(dst - out.data()));
  return true;
}

bool run_variant(const std::string& variant, std::string_view bytes, kinovel::ByteBuffer& out) {
  if (variant == "trc" || variant == "mot") {
    auto result = variant == "trc" ? kinovel::trc_to_csv(bytes) : kinovel::mot_to_csv(bytes);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message().c_str());
      return false;
    }
    out = std::move(*result);
    return true;
  }
  if (variant == "memcpy") return out.reserve(bytes.size()) && out.append(bytes.data(), bytes.size());
  if (variant == "memchr-copy") return memchr_copy(bytes, out);
  std::fprintf(stderr, "unknown variant %s\n", variant.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <trc|mot|memcpy|memchr-copy> <file> [runs [output]]\n", argv[0]);
    return 2;
  }
  const std::string variant = argv[1];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::ifstream file(argv[2], std::ios::binary | std::ios::ate);
  std::string bytes(file ? static_cast<std::size_t>(file.tellg()) : 0, '\0');
  file.seekg(0);
  if (!file || !file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }

  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  kinovel::ByteBuffer out;
  for (int i = 0; i < runs; ++i) {
    out = kinovel::ByteBuffer();
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    if (!run_variant(variant, bytes, out)) return 1;
    const std::clock_t cpu_stop = std::clock();
    const auto stop = std::chrono::steady_clock::now();
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
    cpu_seconds.push_back(static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC);
  }
  const std::size_t output_bytes = out.size();
  if (argc > 4) {
    std::ofstream output(argv[4], std::ios::binary);
    if (!output.write(out.data(), static_cast<std::streamsize>(out.size()))) {
      std::fprintf(stderr, "cannot write %s\n", argv[4]);
      return 2;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu_seconds.begin(), cpu_seconds.end());
  std::printf("seconds=%.6f cpu_seconds=%.6f output_bytes=%zu\n", seconds[seconds.size() / 2],
              cpu_seconds[cpu_seconds.size() / 2], output_bytes);
  return 0;
}
