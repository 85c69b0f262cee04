#pragma once

// The x86 vector intrinsics the scanners use, and KINOVEL_X86_SIMD set to 1
// where they exist: elsewhere every scan is the portable one.

#if defined(__x86_64__)
#include <immintrin.h>
#define KINOVEL_X86_SIMD 1
#endif
