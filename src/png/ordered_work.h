#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace edgewick::png {

// Makes `count` results on up to `workers` threads and hands them, in order, to `consume` on the
// calling thread as soon as each is due, so that work and output overlap. At most two results a
// worker are made ahead of the one being consumed, which bounds memory. A result that could not
// be made (empty optional, or an exception) or a consume that returns false stops everything;
// the call then returns false. With one worker, or where no thread can be started, everything
// runs on the calling thread; a thread that cannot be started leaves the work to the others.
template <typename Result>
bool runInOrder(std::size_t count, unsigned workers,
                const std::function<std::optional<Result>(std::size_t)>& produce,
                const std::function<bool(std::size_t, Result&)>& consume) {
  const auto sequentially = [&] {
    for (std::size_t index = 0; index < count; ++index) {
      std::optional<Result> result = produce(index);
      if (!result || !consume(index, *result)) return false;
    }
    return true;
  };
  if (workers <= 1 || count <= 1) return sequentially();

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t nextToMake = 0;
    std::size_t nextToConsume = 0;
    std::size_t ahead = 0;
    bool failed = false;
    std::vector<std::optional<Result>> ready;
  } shared;
  shared.ahead = std::size_t{2} * workers;
  shared.ready.resize(count);

  const auto work = [&shared, &produce, count] {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] {
          return shared.failed || shared.nextToMake == count ||
                 shared.nextToMake - shared.nextToConsume < shared.ahead;
        });
        if (shared.failed || shared.nextToMake == count) return;
        index = shared.nextToMake++;
      }
      std::optional<Result> result;
      try {
        result = produce(index);
      } catch (...) {
        result.reset();
      }
      const std::lock_guard lock(shared.mutex);
      if (result) {
        shared.ready[index] = std::move(result);
      } else {
        shared.failed = true;
      }
      shared.changed.notify_all();
    }
  };

  // Stops and joins the workers on every way out, an exception included.
  struct Crew {
    Shared& shared;
    std::vector<std::thread> threads;
    ~Crew() {
      {
        const std::lock_guard lock(shared.mutex);
        shared.failed = true;
      }
      shared.changed.notify_all();
      for (std::thread& thread : threads) thread.join();
    }
  } crew{shared, {}};
  crew.threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      crew.threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (crew.threads.empty()) return sequentially();

  for (std::size_t index = 0; index < count; ++index) {
    std::optional<Result> result;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.failed || shared.ready[index].has_value(); });
      if (!shared.ready[index]) return false;
      result = std::move(shared.ready[index]);
      shared.ready[index].reset();
      ++shared.nextToConsume;
    }
    shared.changed.notify_all();
    if (!consume(index, *result)) return false;
  }
  return true;
}

}  // namespace edgewick::png
