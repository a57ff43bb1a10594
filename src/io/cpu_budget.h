#pragma once

#include <string>

namespace edgewick::io {

// How many CPUs a cgroup CPU quota lets the process keep busy: ceil(quota / period) of the
// tightest quota from its own cgroup (named in `processCgroups`, /proc/self/cgroup's format) up
// to the root of the hierarchy, the root included: cpu.max under `cgroupRoot` for cgroup v2, and
// cpu.cfs_quota_us and cpu.cfs_period_us under `cgroupRoot`/cpu,cpuacct (or /cpu) for v1. 0 when
// no quota applies or none can be read.
unsigned cgroupCpuLimit(const std::string& processCgroups, const std::string& cgroupRoot);

// The CPUs this process may use, and so how many workers make sense: its affinity mask, capped
// by any CPU quota (a container's --cpus, systemd's CPUQuota).
unsigned usableCpus(const std::string& processCgroups = "/proc/self/cgroup",
                    const std::string& cgroupRoot = "/sys/fs/cgroup");

}  // namespace edgewick::io
