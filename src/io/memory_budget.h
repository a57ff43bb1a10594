#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace edgewick::io {

// What this process may still take before its memory cgroup's limit: the tightest room (limit
// less usage) from its own cgroup (named in `processCgroups`, /proc/self/cgroup's format) up to
// the root of the hierarchy: the lower of memory.max and memory.high less memory.current under
// `cgroupRoot` for cgroup v2, memory.limit_in_bytes less memory.usage_in_bytes under
// `cgroupRoot`/memory for v1. Nothing when no limit applies or none can be read.
std::optional<std::uint64_t> cgroupMemoryRoom(const std::string& processCgroups,
                                              const std::string& cgroupRoot);

// MemAvailable in `meminfo` (/proc/meminfo's format), in bytes: what can be had without
// swapping, page cache included, where free pages leave the cache out.
std::optional<std::uint64_t> availableMemory(const std::string& meminfo);

// How much a spill may hold in memory where no file can be made anywhere: half of the least of
// what the machine has available, what the memory cgroup leaves (a container's limit) and the
// address-space limit, each less what the rest of the run may take on any number of CPUs, so
// that such a run fails cleanly rather than meet the OOM killer, and fails or succeeds alike on
// one CPU and on many.
std::uint64_t memoryForSpills(const std::string& processCgroups = "/proc/self/cgroup",
                              const std::string& cgroupRoot = "/sys/fs/cgroup",
                              const std::string& meminfo = "/proc/meminfo");

// The CPUs a run may keep busy within an address-space limit (ulimit -v), so that what each
// thread reserves never decides whether a run fits: glibc gives threads malloc arenas of their
// own, each reserving 64 MiB, which are held to a number the limit alone sets, and the workers
// to as many as their stacks and their bands fit in an eighth of the limit. Without a limit,
// `cpus`.
unsigned fitToAddressSpace(unsigned cpus);

}  // namespace edgewick::io
