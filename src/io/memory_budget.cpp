#include "io/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <string_view>

#include "io/cgroups.h"
#include "io/worker_thread.h"

namespace edgewick::io {
namespace {

std::optional<unsigned long long> numberIn(const std::string& path) {
  const std::string text = smallFile(path);
  std::string_view rest = text;
  return numberAt(rest);  // "max" has no digits: no limit
}

// A field of memory.stat: "inactive_file 1234".
std::optional<unsigned long long> statField(const std::string& directory, std::string_view field) {
  const std::string text = smallFile(directory + "/memory.stat");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ' ') {
      continue;
    }
    line.remove_prefix(field.size() + 1);
    return numberAt(line);
  }
  return std::nullopt;
}

// The room one cgroup leaves, if it sets a limit. Its usage counts the page cache, of which the
// inactive part is the kernel's to reclaim before it would kill anything, as container tools
// reckon it.
std::optional<std::uint64_t> roomIn(const std::string& directory, bool v1) {
  std::optional<unsigned long long> limit =
      numberIn(directory + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
  if (!v1) {
    const std::optional<unsigned long long> high = numberIn(directory + "/memory.high");
    if (high) limit = limit ? std::min(*limit, *high) : *high;
  }
  if (!limit) return std::nullopt;
  const std::optional<unsigned long long> used =
      numberIn(directory + (v1 ? "/memory.usage_in_bytes" : "/memory.current"));
  const unsigned long long cache =
      statField(directory, v1 ? "total_inactive_file" : "inactive_file").value_or(0);
  const unsigned long long usage = used.value_or(0) > cache ? *used - cache : 0;
  return *limit > usage ? *limit - usage : 0;
}

void tighten(std::optional<std::uint64_t>& room, std::optional<std::uint64_t> here) {
  if (here) room = room ? std::min(*room, *here) : *here;
}

// What a run takes besides its spills, at most and on any number of CPUs: the encoder's budget
// for the bands in flight and their workers (40 MiB), the decoder's rows and the rest of the
// process. Set aside whole, so that a run on fifteen CPUs fits wherever one on one CPU does.
constexpr std::uint64_t kRunReserve = std::uint64_t{64} << 20;

std::uint64_t less(std::uint64_t room, std::uint64_t reserve) {
  return room > reserve ? room - reserve : 0;
}

// The address-space limit (ulimit -v), where one is set.
std::optional<std::uint64_t> addressSpaceLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The address space the process may use: the limit where one is set, and no more than 3 GiB
// where pointers have 32 bits, whatever the machine has.
std::uint64_t addressSpace() {
  const std::uint64_t space = sizeof(void*) < 8 ? std::uint64_t{3} << 30 : ~std::uint64_t{0};
  return std::min(space, addressSpaceLimit().value_or(space));
}

}  // namespace

std::optional<std::uint64_t> cgroupMemoryRoom(const std::string& processCgroups,
                                              const std::string& cgroupRoot) {
  std::optional<std::uint64_t> room;
  for (const Hierarchy& hierarchy : hierarchiesWith("memory", processCgroups)) {
    const bool v1 = !hierarchy.controllers.empty();
    const std::string mount = v1 ? cgroupRoot + "/" + hierarchy.controllers : cgroupRoot;
    eachOnTheWayUp(hierarchy.path, mount,
                   [&](const std::string& directory) { tighten(room, roomIn(directory, v1)); });
  }
  return room;
}

std::optional<std::uint64_t> availableMemory(const std::string& meminfo) {
  const std::string text = smallFile(meminfo);
  constexpr std::string_view kField = "MemAvailable:";
  const std::size_t at = text.find(kField);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + kField.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::optional<unsigned long long> kilobytes = numberAt(rest);
  if (!kilobytes || *kilobytes > ~0ull / 1024) return std::nullopt;
  return *kilobytes * 1024;
}

std::uint64_t memoryForSpills(const std::string& processCgroups, const std::string& cgroupRoot,
                              const std::string& meminfo) {
  std::optional<std::uint64_t> room = availableMemory(meminfo);
  if (!room) {
    // No /proc: the free pages, which leave out the page cache the kernel could give back.
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    room = pages > 0 && pageSize > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
               : 0;
  }
  tighten(room, cgroupMemoryRoom(processCgroups, cgroupRoot));
  *room = less(*room, kRunReserve);
  // In address space the workers' stacks count too, an eighth at most (fitToAddressSpace).
  const std::uint64_t space = addressSpace();
  tighten(room, less(space, kRunReserve + space / 8));
  return *room / 2;
}

unsigned fitToAddressSpace(unsigned cpus) {
  const std::optional<std::uint64_t> set = addressSpaceLimit();
  if (!set) return cpus;
  const std::uint64_t limit = *set;
#ifdef M_ARENA_MAX
  // A quarter of the limit for the arenas, whatever the number of threads.
  constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20;
  ::mallopt(M_ARENA_MAX,
            static_cast<int>(std::clamp<std::uint64_t>(limit / 4 / kArenaBytes, 1, 8)));
#endif
  // A worker's stack, and the bands and compressor state it keeps (about 4 MiB at most).
  constexpr std::uint64_t kWorkerBytes = kWorkerStackBytes + (std::uint64_t{4} << 20);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(limit / 8 / kWorkerBytes, 1, cpus));
}

}  // namespace edgewick::io
