// In C: glibc's <sys/platform/x86.h> is written in C's spelling, which C++ compilers need not
// take.
#include "io/cpu_features.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define EDGEWICK_GLIBC_CPU_FEATURES 1
#endif
#endif

int edgewick_cpu_has_avx2(void) {
#ifdef EDGEWICK_GLIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2) ? 1 : 0;
#else
  return 0;
#endif
}
