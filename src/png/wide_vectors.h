#pragma once

// The byte loops (trying five filters on every row, undoing one, converting and counting) are
// much of a run's work. Where the loader can choose between versions of a function, these loops
// also come built for AVX2, which takes twice the bytes a step; elsewhere they are built once, for
// the baseline.
#if defined(__x86_64__) && defined(__gnu_linux__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define EDGEWICK_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef EDGEWICK_WIDE_VECTORS
#define EDGEWICK_WIDE_VECTORS
#endif

// A helper built into each version of the function that calls it, not called from it.
#if defined(__GNUC__)
#define EDGEWICK_BUILT_IN inline __attribute__((always_inline))
#else
#define EDGEWICK_BUILT_IN inline
#endif
