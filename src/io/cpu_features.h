#pragma once

// What the CPU offers the byte loops, as the C library learnt it at start-up: asking the CPU
// itself again costs a small image's run a few per cent on a virtual machine, where each such
// question traps to the hypervisor.
#ifdef __cplusplus
extern "C" {
#endif

// Nonzero where AVX2 is there and usable (the C library has not been told to leave it alone);
// zero wherever that cannot be told.
int edgewick_cpu_has_avx2(void);

#ifdef __cplusplus
}
#endif
