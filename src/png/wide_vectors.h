#pragma once

// The byte loops (trying five filters on every row, undoing one, converting and counting) are
// much of a run's work. On x86-64 they are built twice, for the baseline and for AVX2, which
// takes twice the bytes a step, and each call takes the one the CPU runs, as the C library knows
// it (see io/cpu_features.h; the compiler's own dispatch would ask the CPU again).
#include "io/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define EDGEWICK_WIDE_VECTORS 1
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
  static const bool wide = edgewick_cpu_has_avx2() != 0;
  return wide;
#else
  return false;
#endif
}

// Calls `body`, an EDGEWICK_BUILT_IN function, in the build of it the CPU runs: built into the
// AVX2 instance of wideCall, or into the baseline one.
template <auto body, typename... Arguments>
EDGEWICK_WIDE auto wideCall(Arguments... arguments) {
  return body(arguments...);
}
template <auto body, typename... Arguments>
auto baselineCall(Arguments... arguments) {
  return body(arguments...);
}
template <auto body, typename... Arguments>
auto callWide(Arguments... arguments) {
  return wideVectors() ? wideCall<body>(arguments...) : baselineCall<body>(arguments...);
}

}  // namespace edgewick::png
