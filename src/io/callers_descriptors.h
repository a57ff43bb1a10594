#pragma once

#include <optional>

namespace edgewick::io {

// Which descriptors the caller handed the process, noted before the run opens anything of its
// own: once the tool has opened a file, a descriptor number alone no longer tells whose it is
// (a closed descriptor 3 is reused by the tool's next open).
class CallersDescriptors {
 public:
  // Notes what is open now, then holds any of descriptors 0-2 that was closed, so that no file
  // of the run can get its number; call first thing in the run.
  static void note();
  // Whether `fd` was open when noted and still is; nothing when that cannot be told (never
  // noted, or a number past what was noted while the tool's own may have reached it).
  static std::optional<bool> wasOpen(int fd);

 private:
  static void holdStandardDescriptors();
};

}  // namespace edgewick::io
