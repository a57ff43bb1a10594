#include "io/cpu_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "io/file_handle.h"
#include "io/platform.h"

namespace edgewick::io {
namespace {

// A small file's text, read with plain system calls: this runs on every start, where the
// streams library's set-up would cost more than the read. Empty when it cannot be read.
std::string smallFile(const std::string& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  std::string text;
  if (!file) return text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// A cgroup hierarchy of /proc/self/cgroup: "0::/path" for the unified one (v2), and
// "N:cpu,cpuacct:/path" for a v1 hierarchy with the cpu controller.
struct Hierarchy {
  std::string controllers;  // empty for v2
  std::string path;
};

bool hasCpuController(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t end = std::min(controllers.find(','), controllers.size());
    if (controllers.substr(0, end) == "cpu") return true;
    controllers.remove_prefix(std::min(end + 1, controllers.size()));
  }
  return false;
}

std::vector<Hierarchy> cpuHierarchies(const std::string& processCgroups) {
  const std::string text = smallFile(processCgroups);
  std::vector<Hierarchy> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t first = line.find(':');
    const std::size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (id == "0" && controllers.empty()) {
      found.push_back({"", std::string(path)});
    } else if (hasCpuController(controllers)) {
      found.push_back({std::string(controllers), std::string(path)});
    }
  }
  return found;
}

// A whole decimal number at the start of `text`, which moves past it and the blanks after it.
std::optional<unsigned long long> numberAt(std::string_view& text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;  // no digits, or too large
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return value;
}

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

// Every cgroup on the way up, the root of the mount included, may set a quota of its own; the
// tightest holds. Inside a container the mount's root is the container's own cgroup, whatever
// path /proc/self/cgroup names, so the root is always read.
unsigned tightestOnTheWayUp(std::string group, const std::string& mount, bool v1) {
  unsigned limit = 0;
  for (;;) {
    const std::string directory = group.size() > 1 ? mount + group : mount;
    const std::optional<unsigned> here =
        v1 ? v1LimitIn(directory) : limitIn(directory + "/cpu.max");
    if (here) limit = limit == 0 ? *here : std::min(limit, *here);
    if (group.size() <= 1) return limit;
    group.resize(std::max<std::size_t>(1, group.find_last_of('/')));
  }
}

}  // namespace

unsigned cgroupCpuLimit(const std::string& processCgroups, const std::string& cgroupRoot) {
  unsigned limit = 0;
  for (const Hierarchy& hierarchy : cpuHierarchies(processCgroups)) {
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
