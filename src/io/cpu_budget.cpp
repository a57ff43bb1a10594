#include "io/cpu_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "io/file_handle.h"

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

// The unified hierarchy's line reads "0::/path".
std::optional<std::string> unifiedCgroup(const std::string& processCgroups) {
  const std::string text = smallFile(processCgroups);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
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

// A cpu.max of "max 100000" sets no limit; "150000 100000" allows 1.5 CPUs, so 2 workers.
std::optional<unsigned> limitIn(const std::string& cpuMax) {
  const std::string text = smallFile(cpuMax);
  std::string_view rest = text;
  const std::optional<unsigned long long> allowed = numberAt(rest);
  if (!allowed) return std::nullopt;
  const std::optional<unsigned long long> period = numberAt(rest);
  if (!period || *period == 0) return std::nullopt;
  const unsigned long long cpus = *allowed / *period + (*allowed % *period != 0);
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
    group->resize(std::max<std::size_t>(1, group->find_last_of('/')));
  }
  return limit;
}

unsigned usableCpus(const std::string& processCgroups, const std::string& cgroupRoot) {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  const unsigned quota = cgroupCpuLimit(processCgroups, cgroupRoot);
  return quota == 0 ? cpus : std::min(cpus, quota);
}

}  // namespace edgewick::io
