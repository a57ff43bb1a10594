#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace edgewick::png {

// Turns tasks into results on up to `workers` threads while the caller goes on making tasks, and
// hands the results, in the order the tasks were submitted, to `consume` on the caller's thread.
// At most `maxPending` tasks are submitted and not yet consumed at any time: submit() waits, and
// consumes, while that many are. A result that could not be made (an empty optional, or an
// exception) or a consume that returns false stops everything; submit() and finish() then
// return false. With no worker threads (one worker asked for, or none could be started), each
// task is done and consumed on the caller's thread as it is submitted.
template <typename Task, typename Result>
class OrderedWorkers {
 public:
  using Produce = std::function<std::optional<Result>(Task&)>;
  using Consume = std::function<bool(Result&)>;

  OrderedWorkers(unsigned workers, std::size_t maxPending, Produce produce, Consume consume)
      : produce_(std::move(produce)),
        consume_(std::move(consume)),
        maxPending_(std::max<std::size_t>(1, maxPending)) {
    if (workers <= 1) return;
    // A thread that cannot start (no memory for its state, no thread left: std::bad_alloc or
    // std::system_error) leaves the work to those there are, or to the caller's thread alone;
    // the results are the same either way.
    try {
      threads_.reserve(workers);
    } catch (...) {
      return;
    }
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;
      }
    }
  }

  ~OrderedWorkers() { stop(); }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  bool submit(Task task) {
    if (threads_.empty()) {
      if (failed_) return false;
      std::optional<Result> result = produceGuarded(task);
      failed_ = !result || !consume_(*result);
      return !failed_;
    }
    {
      const std::lock_guard lock(mutex_);
      if (failed_) return false;
      slots_.push_back(Slot{std::move(task), std::nullopt, false});
    }
    changed_.notify_all();
    return consumeWhile([this] { return slots_.size() >= maxPending_; });
  }

  // Waits for every task and consumes what is left; true when all of it worked.
  bool finish() {
    if (threads_.empty()) return !failed_;
    const bool done = consumeWhile([this] { return !slots_.empty(); });
    stop();
    return done;
  }

 private:
  struct Slot {
    std::optional<Task> task;  // empty once a worker has taken it
    std::optional<Result> result;
    bool done;
  };

  std::optional<Result> produceGuarded(Task& task) {
    try {
      return produce_(task);
    } catch (...) {
      return std::nullopt;
    }
  }

  void work() {
    for (;;) {
      Task task;
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          if (stopping_ || failed_) return true;
          for (Slot& candidate : slots_) {
            if (candidate.task) return true;
          }
          return false;
        });
        if (stopping_ || failed_) return;
        for (Slot& candidate : slots_) {
          if (candidate.task) {
            slot = &candidate;
            break;
          }
        }
        task = std::move(*slot->task);
        slot->task.reset();
      }
      // A deque keeps its elements in place while others are added at the back and, since this
      // slot is not done, none is taken from the front past it.
      std::optional<Result> result = produceGuarded(task);
      {
        const std::lock_guard lock(mutex_);
        if (result) {
          slot->result = std::move(result);
          slot->done = true;
        } else {
          failed_ = true;
        }
      }
      changed_.notify_all();
    }
  }

  // Consumes finished results in order, waiting for the next while `mustWait` holds.
  template <typename Predicate>
  bool consumeWhile(Predicate mustWait) {
    for (;;) {
      std::optional<Result> result;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return failed_ || (!slots_.empty() && slots_.front().done) || !mustWait();
        });
        if (failed_) return false;
        if (slots_.empty() || !slots_.front().done) return true;
        result = std::move(slots_.front().result);
        slots_.pop_front();
      }
      if (!consume_(*result)) {
        const std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
        return false;
      }
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  Produce produce_;
  Consume consume_;
  std::size_t maxPending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
  bool failed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace edgewick::png
