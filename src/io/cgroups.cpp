/*
 * Turns the text files that describe cgroups into pieces a limit reader can use. hierarchiesWith
 * picks the paths out of a process's cgroup list, eachOnTheWayUp turns such a path into
 * directories, and numberAt takes figures out of text that smallFile has read. Failure shows only
 * as an empty string, an empty list or an empty optional. The parsing works on views, so the
 * string behind them must outlive them.
 */
#include "io/cgroups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "io/file_handle.h"

namespace edgewick::io {
namespace {

// Compares whole names between commas: "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool hasController(std::string_view controllers, std::string_view controller) {
  while (!controllers.empty()) {
    const std::size_t end = std::min(controllers.find(','), controllers.size());
    if (controllers.substr(0, end) == controller) return true;
    // The last name has no comma after it, so `end` is the size and `end + 1` would lie past the
    // view, which remove_prefix does not allow.
    controllers.remove_prefix(std::min(end + 1, controllers.size()));
  }
  return false;
}

}  // namespace

std::string smallFile(const std::string& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  std::string text;
  if (!file) return text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the text just as the end of the file does, keeping what came before it.
    if (got <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::vector<Hierarchy> hierarchiesWith(std::string_view controller,
                                       const std::string& processCgroups) {
  const std::string text = smallFile(processCgroups);
  std::vector<Hierarchy> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields; a path may hold colons of its own.
    const std::size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // eachOnTheWayUp cuts at slashes and counts on the leading one.
    if (!path.starts_with('/')) continue;
    if (id == "0" && controllers.empty()) {
      found.push_back({"", std::string(path)});
    } else if (hasController(controllers, controller)) {
      found.push_back({std::string(controllers), std::string(path)});
    }
  }
  return found;
}

std::optional<unsigned long long> numberAt(std::string_view& text) {
  unsigned long long value = 0;
  // from_chars skips no blanks and takes no sign for an unsigned value, so " 5" and "-1" both give
  // nothing and leave `text` where it was.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;  // no digits, or too large
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return value;
}

void eachOnTheWayUp(std::string group, const std::string& mount,
                    const std::function<void(const std::string& directory)>& visit) {
  for (;;) {
    visit(group.size() > 1 ? mount + group : mount);
    if (group.size() <= 1) return;
    // "/a/b" becomes "/a" and then "/", which stands for the mount itself and ends the loop after
    // its visit.
    group.resize(std::max<std::size_t>(1, group.find_last_of('/')));
  }
}

}  // namespace edgewick::io
