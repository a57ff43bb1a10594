#include "png/read/deflate_check_aside.h"

#include <utility>

namespace edgewick::png {

std::unique_ptr<DeflateCheckAside> DeflateCheckAside::start() {
  try {
    std::unique_ptr<DeflateCheckAside> aside(new DeflateCheckAside());
    // Room for every piece in either list, so that moving one between them never allocates: on
    // the thread, memory running out would have nowhere to go.
    aside->queued_.reserve(kPieces + 1);
    aside->spare_.reserve(kPieces + 1);
    aside->thread_ = std::make_unique<io::WorkerThread>([raw = aside.get()] { raw->run(); });
    if (!aside->thread_->started()) return nullptr;
    return aside;
  } catch (...) {
    return nullptr;
  }
}

DeflateCheckAside::~DeflateCheckAside() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.reset();
}

bool DeflateCheckAside::feed(std::span<const unsigned char> bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return refused_ || queued_.size() < kPieces; });
  if (refused_) return false;
  std::vector<unsigned char> piece;
  if (!spare_.empty()) {
    piece = std::move(spare_.back());
    spare_.pop_back();
  }
  try {
    piece.assign(bytes.begin(), bytes.end());
    queued_.push_back(std::move(piece));
  } catch (const std::bad_alloc&) {
    refused_ = true;  // not known to be sound: libpng judges
    return false;
  }
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool DeflateCheckAside::finished() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return refused_ || (queued_.empty() && !walking_); });
  return !refused_ && check_.finished();
}

void DeflateCheckAside::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    std::vector<unsigned char> piece = std::move(queued_.front());
    queued_.erase(queued_.begin());
    walking_ = true;
    lock.unlock();
    // The check is the thread's alone while it walks: the feeding side touches only the queue.
    const bool sound = check_.feed(piece);
    lock.lock();
    walking_ = false;
    refused_ = refused_ || !sound;
    spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
}

}  // namespace edgewick::png
