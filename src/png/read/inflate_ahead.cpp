#include "png/read/inflate_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace edgewick::png {
namespace {

// Pieces long enough that the threads seldom meet, few enough to be small beside the rows.
constexpr std::size_t kPieceBytes = std::size_t{128} * 1024;
constexpr std::size_t kPieces = 4;

}  // namespace

InflateAhead::InflateAhead(std::unique_ptr<ImageDataInflater> inflater)
    : inflater_(std::move(inflater)) {}

InflateAhead::~InflateAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.reset();
}

void InflateAhead::start(std::uint64_t total, bool checkAside) {
  left_ = total;
  if (checkAside) inflater_->checkAside();
  try {
    // Every piece starts spare, so that handing one back never needs more room.
    spare_.resize(kPieces);
    thread_ = std::make_unique<io::WorkerThread>([this] { inflate(); });
  } catch (...) {
    thread_.reset();
  }
  if (thread_ && !thread_->started()) thread_.reset();
}

void InflateAhead::inflate() {
  try {
    while (left_ != 0) {
      std::vector<unsigned char> bytes;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !spare_.empty(); });
        if (stopping_) return;
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      Piece piece;
      piece.size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceBytes));
      left_ -= piece.size;
      bytes.resize(kPieceBytes);
      piece.sound = inflater_->fill({bytes.data(), piece.size});
      piece.bytes = std::move(bytes);
      const bool sound = piece.sound;
      {
        const std::lock_guard lock(mutex_);
        ready_.push_back(std::move(piece));
        over_ = !sound;
      }
      changed_.notify_all();
      if (!sound) return;
    }
    const bool ends = inflater_->endsSoundly();
    {
      const std::lock_guard lock(mutex_);
      endsSoundly_ = ends;
      over_ = true;
    }
  } catch (...) {
    // Memory, mostly: the data goes to libpng, which takes less.
    const std::lock_guard lock(mutex_);
    over_ = true;
  }
  changed_.notify_all();
}

// Hands the piece taken from back and takes the next; false where there is none, or it is not
// sound.
bool InflateAhead::nextPiece() {
  std::unique_lock lock(mutex_);
  if (!current_.bytes.empty()) spare_.push_back(std::move(current_.bytes));
  current_ = Piece{};
  taken_ = 0;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !ready_.empty() || over_; });
  if (ready_.empty()) return false;
  current_ = std::move(ready_.front());
  ready_.pop_front();
  return current_.sound;
}

bool InflateAhead::fill(std::span<unsigned char> out) {
  if (!thread_) return inflater_->fill(out);
  for (std::size_t done = 0; done < out.size();) {
    if (taken_ == current_.size && !nextPiece()) return false;
    const std::size_t count = std::min(out.size() - done, current_.size - taken_);
    std::memcpy(out.data() + done, current_.bytes.data() + taken_, count);
    taken_ += count;
    done += count;
  }
  return true;
}

bool InflateAhead::endsSoundly() {
  if (!thread_) return inflater_->endsSoundly();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return over_; });
  return endsSoundly_ && ready_.empty() && taken_ == current_.size;
}

}  // namespace edgewick::png
