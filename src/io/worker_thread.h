#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace edgewick::io {

// What a worker thread's stack holds: its calls into the compressors, whose state is on the
// heap. Sanitized builds put much more on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
#else
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 10;
#endif
#else
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 10;
#endif

// A thread that runs `run` once, with a stack of kWorkerStackBytes (not the 8 MiB a thread
// reserves by default) and every signal that can be blocked blocked, so that only the main
// thread ever runs a handler: a signal sent to the process is never taken on a worker, inside a
// section the main thread holds signals back for. Joined when destroyed.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> run);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool started() const { return started_; }
  void join();

 private:
  static void* start(void* self);

  std::function<void()> run_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace edgewick::io
