#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace edgewick::deflate {

// An allocator whose vectors leave the elements a resize() adds unset instead of zeroing them.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };

  UnsetAllocator() = default;
  template <typename U>
  explicit UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// Compressed bytes on their way out. Room is made for the worst case a compressor may write and
// cut back to what it wrote: unset, that room costs memory only as far as it is written, where
// zeroing it would keep the worst case resident for every band waiting to be written.
using ByteBuffer = std::vector<unsigned char, UnsetAllocator<unsigned char>>;

}  // namespace edgewick::deflate
