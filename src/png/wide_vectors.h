#pragma once

// The byte loops (trying five filters on every row, undoing one, converting and counting) are
// much of a run's work. On x86-64 with glibc they are built twice, for the baseline and for AVX2,
// which takes twice the bytes a step, and each call takes the one the CPU runs. The choice reads
// what glibc learnt of the CPU at start-up: the compiler's own dispatch asks the CPU again, which
// on a virtual machine costs a small image's run a few per cent.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define EDGEWICK_WIDE_VECTORS 1
#endif
#endif

// A helper built into each version of the function that calls it, not called from it.
#if defined(__GNUC__)
#define EDGEWICK_BUILT_IN inline __attribute__((always_inline))
#else
#define EDGEWICK_BUILT_IN inline
#endif

#ifdef EDGEWICK_WIDE_VECTORS
#define EDGEWICK_WIDE __attribute__((target("avx2")))
#else
#define EDGEWICK_WIDE
#endif

namespace edgewick::png {

// Whether to call the AVX2 build of a byte loop.
inline bool wideVectors() {
#ifdef EDGEWICK_WIDE_VECTORS
  static const bool wide = CPU_FEATURE_ACTIVE(AVX2);
  return wide;
#else
  return false;
#endif
}

}  // namespace edgewick::png
