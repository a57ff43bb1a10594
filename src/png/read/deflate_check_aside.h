#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "deflate/walker.h"
#include "io/worker_thread.h"

namespace edgewick::png {

// The deflate check on a thread of its own, a few pieces behind the inflater that hands it the
// bytes: where there are CPUs to spare, its walk costs the inflating nothing. Only its verdict at
// the end counts, since a refusal anywhere sends the decode back to libpng from the start.
class DeflateCheckAside {
 public:
  // Null where the thread cannot start.
  static std::unique_ptr<DeflateCheckAside> start();
  ~DeflateCheckAside();
  DeflateCheckAside(const DeflateCheckAside&) = delete;
  DeflateCheckAside& operator=(const DeflateCheckAside&) = delete;

  // Hands a copy of the stream's next bytes over, waiting while the thread is kPieces behind;
  // false once the check has refused, or memory ran out.
  bool feed(std::span<const unsigned char> bytes);
  // Waits until every byte handed over has been walked: whether the stream ended soundly.
  bool finished();

 private:
  static constexpr std::size_t kPieces = 4;

  DeflateCheckAside() = default;
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<unsigned char>> queued_;  // oldest first
  std::vector<std::vector<unsigned char>> spare_;
  bool walking_ = false;  // the thread holds a piece
  bool stopping_ = false;
  bool refused_ = false;
  deflate::Walker check_;
  std::unique_ptr<io::WorkerThread> thread_;
};

}  // namespace edgewick::png
