#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "io/worker_thread.h"
#include "png/read/image_data_inflater.h"

namespace edgewick::png {

// An image's inflated data, taken in order: from the inflater as it is asked for, or, once
// start() has run, inflated ahead on a thread of its own a few pieces at a time, so that
// inflating overlaps unfiltering and converting the rows. Either way the same bytes come out,
// and fill() and endsSoundly() say the same of the data, at most a piece sooner.
class InflateAhead {
 public:
  explicit InflateAhead(std::unique_ptr<ImageDataInflater> inflater);
  ~InflateAhead();
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // Inflates the image's `total` bytes of rows ahead on a thread; where no thread can start,
  // they are inflated as they are asked for, as before. With `checkAside`, the deflate check
  // walks on a thread of its own too (see ImageDataInflater::checkAside).
  void start(std::uint64_t total, bool checkAside = false);

  // Fills all of `out` with the next inflated bytes; false where the data is irregular before
  // it is full, or, inflated ahead, in the piece it comes from.
  bool fill(std::span<unsigned char> out);

  // Once all the rows are out: whether the stream ends exactly there, soundly (see
  // ImageDataInflater).
  bool endsSoundly();

 private:
  struct Piece {
    std::vector<unsigned char> bytes;
    std::size_t size = 0;
    bool sound = true;
  };

  void inflate();
  bool nextPiece();

  std::unique_ptr<ImageDataInflater> inflater_;
  std::uint64_t left_ = 0;  // the inflating thread's: bytes of rows not yet inflated
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> ready_;
  std::vector<std::vector<unsigned char>> spare_;
  bool stopping_ = false;
  bool over_ = false;         // the thread has inflated all it will
  bool endsSoundly_ = false;  // what it found after the rows
  Piece current_;             // the caller's, being taken from
  std::size_t taken_ = 0;
  // Last, so that the thread stops before anything it uses goes.
  std::unique_ptr<io::WorkerThread> thread_;
};

}  // namespace edgewick::png
