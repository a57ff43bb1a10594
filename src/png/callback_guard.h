#pragma once

// No exception may cross libpng's C frames: on some architectures (armhf) they carry no unwind
// tables and the run would end in std::terminate, and everywhere libpng's own state would be
// left half-done. A callback runs whatever may throw through withoutExceptions; when it threw,
// `outOfMemory` is set, the callback jumps back to the read's setjmp, and the C++ frame there
// throws std::bad_alloc on.

namespace edgewick::png {

// False, with `outOfMemory` set, when `work` threw.
template <typename Work>
bool withoutExceptions(bool& outOfMemory, Work work) noexcept {
  try {
    work();
    return true;
  } catch (...) {
    outOfMemory = true;
    return false;
  }
}

}  // namespace edgewick::png
