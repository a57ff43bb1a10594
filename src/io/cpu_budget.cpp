#include "io/cpu_budget.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "io/cgroups.h"
#include "io/platform.h"

namespace edgewick::io {
namespace {

unsigned cpusFor(unsigned long long allowed, unsigned long long period) {
  const unsigned long long cpus = allowed / period + (allowed % period != 0);
  return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 16));
}

// A cpu.max of "max 100000" sets no limit; "150000 100000" allows 1.5 CPUs, so 2 workers.
std::optional<unsigned> limitIn(const std::string& cpuMax) {
  const std::string text = smallFile(cpuMax);
  std::string_view rest = text;
  const std::optional<unsigned long long> allowed = numberAt(rest);
  if (!allowed) return std::nullopt;
  const std::optional<unsigned long long> period = numberAt(rest);
  if (!period || *period == 0) return std::nullopt;
  return cpusFor(*allowed, *period);
}

// cgroup v1 keeps the two numbers apart, and a quota of -1 sets no limit.
std::optional<unsigned> v1LimitIn(const std::string& directory) {
  const std::string quotaText = smallFile(directory + "/cpu.cfs_quota_us");
  const std::string periodText = smallFile(directory + "/cpu.cfs_period_us");
  std::string_view quota = quotaText;
  std::string_view period = periodText;
  const std::optional<unsigned long long> allowed = numberAt(quota);  // -1 has no digits
  const std::optional<unsigned long long> each = numberAt(period);
  if (!allowed || *allowed == 0 || !each || *each == 0) return std::nullopt;
  return cpusFor(*allowed, *each);
}

// The tightest quota from the cgroup up to the mount's root (see eachOnTheWayUp).
unsigned tightestOnTheWayUp(const std::string& group, const std::string& mount, bool v1) {
  unsigned limit = 0;
  eachOnTheWayUp(group, mount, [&](const std::string& directory) {
    const std::optional<unsigned> here =
        v1 ? v1LimitIn(directory) : limitIn(directory + "/cpu.max");
    if (here) limit = limit == 0 ? *here : std::min(limit, *here);
  });
  return limit;
}

}  // namespace

unsigned cgroupCpuLimit(const std::string& processCgroups, const std::string& cgroupRoot) {
  unsigned limit = 0;
  for (const Hierarchy& hierarchy : hierarchiesWith("cpu", processCgroups)) {
    unsigned here = 0;
    if (hierarchy.controllers.empty()) {
      here = tightestOnTheWayUp(hierarchy.path, cgroupRoot, false);
    } else {
      // v1 mounts a hierarchy under its controllers' names, "cpu,cpuacct" with "cpu" a link.
      here = tightestOnTheWayUp(hierarchy.path, cgroupRoot + "/" + hierarchy.controllers, true);
      if (here == 0) here = tightestOnTheWayUp(hierarchy.path, cgroupRoot + "/cpu", true);
    }
    if (here != 0) limit = limit == 0 ? here : std::min(limit, here);
  }
  return limit;
}

unsigned usableCpus(const std::string& processCgroups, const std::string& cgroupRoot) {
  const unsigned cpus = cpusAvailable();
  const unsigned quota = cgroupCpuLimit(processCgroups, cgroupRoot);
  return quota == 0 ? cpus : std::min(cpus, quota);
}

}  // namespace edgewick::io
