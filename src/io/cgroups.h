#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the limits a Linux cgroup sets (CPU quota, memory), v2 and v1, with plain system calls:
// this runs on every start, where the streams library's set-up would cost more than the reads.

namespace edgewick::io {

// A small file's text; empty when it cannot be read.
std::string smallFile(const std::string& path);

// A cgroup hierarchy of /proc/self/cgroup's format: "0::/path" for the unified one (v2), and
// "N:cpu,cpuacct:/path" for a v1 hierarchy with its controllers.
struct Hierarchy {
  std::string controllers;  // empty for v2
  std::string path;
};
// The unified hierarchy and every v1 hierarchy with `controller` among its controllers.
std::vector<Hierarchy> hierarchiesWith(std::string_view controller,
                                       const std::string& processCgroups);

// A whole decimal number at the start of `text`, which moves past it and the blanks after it.
std::optional<unsigned long long> numberAt(std::string_view& text);

// Calls `visit` with the directory of the cgroup `group` under `mount` and of each cgroup above
// it, the mount's root last: every one may set a limit of its own, and the tightest holds. Inside
// a container the mount's root is the container's own cgroup, whatever path /proc/self/cgroup
// names, so the root is always visited.
void eachOnTheWayUp(std::string group, const std::string& mount,
                    const std::function<void(const std::string& directory)>& visit);

}  // namespace edgewick::io
