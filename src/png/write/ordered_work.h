#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "io/worker_thread.h"

namespace edgewick::png {

// Turns tasks into results on up to `workers` threads while the caller goes on making tasks, and
// hands the results, in the order the tasks were submitted, to `consume` on the caller's thread.
// At most `maxPending` tasks are submitted and not yet consumed at any time: submit() waits, and
// consumes, while that many are. Each thread, and the caller, has a State of its own, made with
// the pool and freed with it, for what producing keeps from task to task (compressors).
//
// A worker whose result could not be made (an empty optional, or an exception: memory, mostly)
// hands its task back, untouched, and stops; once no worker is left the caller's thread does the
// rest, so that fewer threads finish the same results. Only a result the caller's thread cannot
// make, or a consume that returns false, stops everything; submit() and finish() then return
// false. With no worker threads (one worker asked for, or none could be started), each task is
// done and consumed on the caller's thread as it is submitted.
template <typename Task, typename Result, typename State>
class OrderedWorkers {
 public:
  using Produce = std::function<std::optional<Result>(Task&, State&)>;
  using Consume = std::function<bool(Result&)>;

  OrderedWorkers(unsigned workers, std::size_t maxPending, Produce produce, Consume consume)
      : produce_(std::move(produce)),
        consume_(std::move(consume)),
        maxPending_(std::max<std::size_t>(1, maxPending)) {
    if (workers <= 1) return;
    // A thread that cannot start (no memory for its state, no thread left) leaves the work to
    // those there are, or to the caller's thread alone; the results are the same either way.
    try {
      states_.reserve(workers);
      threads_.reserve(workers);
      for (unsigned i = 0; i < workers; ++i) states_.push_back(std::make_unique<State>());
    } catch (...) {
      states_.clear();
      return;
    }
    for (unsigned i = 0; i < workers; ++i) {
      {
        const std::lock_guard lock(mutex_);
        ++liveWorkers_;
      }
      std::unique_ptr<io::WorkerThread> thread;
      try {
        thread = std::make_unique<io::WorkerThread>([this, i] { work(i); });
      } catch (...) {
      }
      if (!thread || !thread->started()) {
        const std::lock_guard lock(mutex_);
        --liveWorkers_;
        break;
      }
      threads_.push_back(std::move(thread));
    }
  }

  ~OrderedWorkers() { stop(); }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  bool submit(Task task) {
    if (threads_.empty()) {
      if (failed_) return false;
      std::optional<Result> result = produceGuarded(task, own_);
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

  // Lets every worker finish the task it has and stop, freeing what it kept; the caller's thread
  // then does the rest. For a caller that cannot get memory while the workers hold theirs.
  void retire() {
    std::unique_lock lock(mutex_);
    retiring_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return liveWorkers_ == 0; });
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
    std::optional<Task> task;  // empty once a thread has taken it
    std::optional<Result> result;
    bool done;
  };

  std::optional<Result> produceGuarded(Task& task, State& state) {
    try {
      return produce_(task, state);
    } catch (...) {
      return std::nullopt;
    }
  }

  // The first slot whose task no thread has taken yet.
  Slot* unclaimed() {
    for (Slot& candidate : slots_) {
      if (candidate.task) return &candidate;
    }
    return nullptr;
  }

  void work(std::size_t index) {
    std::unique_ptr<State>& state = states_[index];
    for (;;) {
      Task task;
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return stopping_ || failed_ || retiring_ || unclaimed() != nullptr; });
        if (stopping_ || failed_ || retiring_) {
          state.reset();
          --liveWorkers_;
          changed_.notify_all();
          return;
        }
        slot = unclaimed();
        task = std::move(*slot->task);
        slot->task.reset();
      }
      // A deque keeps its elements in place while others are added at the back and, since this
      // slot is not done, none is taken from the front past it.
      std::optional<Result> result = produceGuarded(task, *state);
      // A worker that stops lets go of what it kept first, for the threads that go on.
      if (!result) state.reset();
      {
        const std::lock_guard lock(mutex_);
        if (result) {
          slot->result = std::move(result);
          slot->done = true;
        } else {
          slot->task = std::move(task);
          --liveWorkers_;
        }
      }
      changed_.notify_all();
      if (!result) return;
    }
  }

  // Consumes finished results in order, waiting for the next while `mustWait` holds; once no
  // worker is left, makes the results itself.
  template <typename Predicate>
  bool consumeWhile(Predicate mustWait) {
    for (;;) {
      std::optional<Result> result;
      Slot* mine = nullptr;
      Task task;
      {
        std::unique_lock lock(mutex_);
        const auto alone = [&] { return liveWorkers_ == 0 && unclaimed() != nullptr; };
        changed_.wait(lock, [&] {
          return failed_ || (!slots_.empty() && slots_.front().done) || !mustWait() || alone();
        });
        if (failed_) return false;
        if (!slots_.empty() && slots_.front().done) {
          result = std::move(slots_.front().result);
          slots_.pop_front();
        } else if (mustWait() && alone()) {
          mine = unclaimed();
          task = std::move(*mine->task);
          mine->task.reset();
        } else {
          return true;
        }
      }
      if (mine) {
        std::optional<Result> made = produceGuarded(task, own_);
        const std::lock_guard lock(mutex_);
        if (!made) {
          failed_ = true;
          return false;
        }
        mine->result = std::move(made);
        mine->done = true;
        continue;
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
    for (const std::unique_ptr<io::WorkerThread>& thread : threads_) thread->join();
  }

  Produce produce_;
  Consume consume_;
  std::size_t maxPending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
  bool failed_ = false;
  bool stopping_ = false;
  bool retiring_ = false;
  unsigned liveWorkers_ = 0;
  State own_;  // the caller's
  std::vector<std::unique_ptr<State>> states_;
  // Last, so that the threads stop before anything they use goes.
  std::vector<std::unique_ptr<io::WorkerThread>> threads_;
};

}  // namespace edgewick::png
