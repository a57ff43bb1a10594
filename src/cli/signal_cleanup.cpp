/*
 * Unlinks the armed file when a terminating signal arrives, then lets the signal end the process.
 * The handler finds the path in one process-wide atomic pointer. Objects keep only the actions or
 * mask they replaced, and their destructors put those back.
 */
#include "signal_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace edgewick {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<const char*> armedPath{nullptr};

extern "C" void removeAndDie(int signal) {
  if (const char* path = armedPath.load()) ::unlink(path);
  // SA_RESETHAND has restored the default action; the signal is delivered again once this
  // handler returns, and ends the process.
  ::raise(signal);
}

sigset_t signalSet() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : kSignals) ::sigaddset(&set, signal);
  return set;
}

}  // namespace

SignalCleanup::SignalCleanup() {
  struct sigaction action {};
  action.sa_handler = removeAndDie;
  // Holds back all three signals while the handler runs, so a second one cannot interrupt the
  // unlink.
  action.sa_mask = signalSet();
  action.sa_flags = static_cast<int>(SA_RESETHAND);  // glibc spells it as an unsigned constant
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // Only queries the action, so an ignored signal never has a handler, even briefly.
    if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
    if (previous_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

SignalCleanup::~SignalCleanup() {
  // Comes first, so a signal caught before the old actions return removes nothing.
  disarm();
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

void SignalCleanup::arm(const char* path) { armedPath.store(path); }
void SignalCleanup::disarm() { armedPath.store(nullptr); }

SignalBlock::SignalBlock() {
  const sigset_t set = signalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace edgewick
