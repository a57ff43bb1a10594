/*
 * Makes one thread with its own stack size and signals masked, and joins it before the object
 * goes. If a setup step fails, started_ stays false and `run` is not called, so the caller has to
 * check started().
 */
#include "io/worker_thread.h"

#include <signal.h>

#include <utility>

namespace edgewick::io {

WorkerThread::WorkerThread(std::function<void()> run) : run_(std::move(run)) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  if (::pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0) {
    // The new thread starts with the mask of the thread that makes it.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    if (::pthread_sigmask(SIG_BLOCK, &all, &previous) == 0) {
      started_ = ::pthread_create(&thread_, &attributes, start, this) == 0;
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  }
  ::pthread_attr_destroy(&attributes);
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  // Makes a second join, such as the destructor's after an explicit one, do nothing.
  started_ = false;
}

void* WorkerThread::start(void* self) {
  static_cast<WorkerThread*>(self)->run_();
  return nullptr;
}

}  // namespace edgewick::io
