// Prints how many CPUs the tool would use, for tests that run it inside a real cgroup.
#include <cstdio>

#include "io/cpu_budget.h"

int main() { std::printf("%u\n", edgewick::io::usableCpus()); }
