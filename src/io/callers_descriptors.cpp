#include "io/callers_descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>

namespace edgewick::io {
namespace {

// Descriptors past this are not looked at one by one: the tool's own take the lowest numbers
// free, and while enough below it are free, none of the tool's can reach past it.
constexpr int kNoted = 1024;
constexpr int kEnoughFree = 64;

bool noted = false;
std::bitset<kNoted> openAtStart;
int freeAtStart = 0;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

void CallersDescriptors::note() {
  // One call for all of them: poll() marks every closed descriptor POLLNVAL, and waits for
  // nothing with a timeout of 0.
  std::array<struct pollfd, kNoted> all{};
  for (int fd = 0; fd < kNoted; ++fd) all[static_cast<std::size_t>(fd)].fd = fd;
  int ready = -1;
  do {
    ready = ::poll(all.data(), all.size(), 0);
  } while (ready < 0 && errno == EINTR);
  freeAtStart = 0;
  for (int fd = 0; fd < kNoted; ++fd) {
    const auto at = static_cast<std::size_t>(fd);
    const bool open = ready >= 0 ? (all[at].revents & POLLNVAL) == 0 : isOpen(fd);
    openAtStart[at] = open;
    freeAtStart += open ? 0 : 1;
  }
  noted = true;
  holdStandardDescriptors();
}

// A standard descriptor the caller closed would be the number the run's next open gets, and
// what libpng prints would land in that file: the output, say. Each is held on /dev/null (or,
// without it, on a pipe's reading end, where a write fails) for the rest of the run, so that
// what is printed goes nowhere; wasOpen() still tells that the caller had closed it.
void CallersDescriptors::holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (openAtStart[static_cast<std::size_t>(fd)] || isOpen(fd)) continue;
    int held = ::open("/dev/null", O_RDWR);
    if (held < 0) {
      std::array<int, 2> ends{};
      if (::pipe(ends.data()) != 0) continue;
      ::close(ends[1]);
      held = ends[0];
    }
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

std::optional<bool> CallersDescriptors::wasOpen(int fd) {
  if (!noted) return std::nullopt;
  if (fd < 0) return false;
  if (fd < kNoted) return openAtStart[static_cast<std::size_t>(fd)] && isOpen(fd);
  if (freeAtStart < kEnoughFree) return std::nullopt;
  return isOpen(fd);
}

}  // namespace edgewick::io
