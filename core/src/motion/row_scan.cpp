#include "motion/row_scan.hpp"

#include "motion/x86_simd.hpp"

namespace kinovel::motion {

#if KINOVEL_X86_SIMD

// Every processor with AVX2 so far has BMI1 and BMI2 too, but this is not
// promised; the AVX2 scans of short decimals use all three.
RowScan best_row_scan() noexcept {
  static const RowScan best =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
          ? RowScan::Avx2
          : RowScan::Sse2;
  return best;
}

#else  // no vector scan on this architecture

RowScan best_row_scan() noexcept { return RowScan::Portable; }

#endif

}  // namespace kinovel::motion
