/*
 * Works out how many CPUs this process may use: the smaller of its scheduler affinity count and
 * its tightest cgroup v2 quota. usableCpus asks cgroupCpuLimit, which finds the process's group
 * and reads cpu.max there and in each parent below the root. A limit of 0 stands for no quota,
 * while usableCpus itself returns at least 1.
 */
#include "cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace edgewick {
namespace {

// The unified hierarchy's line reads "0::/path".
std::optional<std::string> unifiedCgroup(const std::string& processCgroups) {
  std::ifstream in(processCgroups);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

// A cpu.max of "max 100000" sets no limit; "150000 100000" allows 1.5 CPUs, so 2 workers.
std::optional<unsigned> limitIn(const std::string& cpuMax) {
  std::ifstream in(cpuMax);
  std::string quota;
  unsigned long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period == 0) return std::nullopt;
  unsigned long long allowed = 0;
  try {
    allowed = std::stoull(quota);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const unsigned long long cpus = allowed / period + (allowed % period != 0);
  // A quota of 0 would give 0 CPUs, which callers take as no limit, so the lower bound makes it 1.
  return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 16));
}

}  // namespace

unsigned cgroupCpuLimit(const std::string& processCgroups, const std::string& cgroupRoot) {
  std::optional<std::string> group = unifiedCgroup(processCgroups);
  if (!group || !group->starts_with('/')) return 0;
  unsigned limit = 0;
  // Every cgroup on the way up may set a quota of its own; the tightest holds.
  while (group->size() > 1) {
    if (const std::optional<unsigned> here = limitIn(cgroupRoot + *group + "/cpu.max")) {
      limit = limit == 0 ? *here : std::min(limit, *here);
    }
    // "/a/b" becomes "/a", then "/", which ends the loop before the root's own cpu.max is read.
    group->resize(std::max<std::size_t>(1, group->find_last_of('/')));
  }
  return limit;
}

unsigned usableCpus(const std::string& processCgroups, const std::string& cgroupRoot) {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 1;
  // Fails when the kernel's mask is larger than cpu_set_t; cpus then stays 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  const unsigned quota = cgroupCpuLimit(processCgroups, cgroupRoot);
  return quota == 0 ? cpus : std::min(cpus, quota);
}

}  // namespace edgewick
