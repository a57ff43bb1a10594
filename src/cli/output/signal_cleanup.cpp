#include "cli/output/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace edgewick {
namespace {

// The signals whose default action ends the process, but for those that cannot be caught and
// those that report the program's own faults; some systems have more of them than POSIX names.
// The real-time signals, where there are any, end it too.
constexpr std::array kFixedSignals = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,
    SIGUSR1,   SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

template <typename Visit>
void forEachSignal(Visit visit) {
  for (const int signal : kFixedSignals) visit(signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal);
#endif
}

struct Armed {
  int directory;
  const char* name;
};
Armed armed{-1, nullptr};
std::atomic<const Armed*> armedFile{nullptr};
std::atomic<bool> outputCommitted{false};

extern "C" void removeAndDie(int signal) {
  // Nothing is left to undo, and dying of the signal would say the output was not written.
  if (outputCommitted.load()) ::_exit(0);
  if (const Armed* file = armedFile.load()) ::unlinkat(file->directory, file->name, 0);
  // SA_RESETHAND has restored the default action; the signal is delivered again once this
  // handler returns, and ends the process.
  ::raise(signal);
}

sigset_t signalSet() {
  sigset_t set;
  ::sigemptyset(&set);
  forEachSignal([&set](int signal) { ::sigaddset(&set, signal); });
  return set;
}

}  // namespace

SignalCleanup::SignalCleanup() {
  struct sigaction action {};
  action.sa_handler = removeAndDie;
  action.sa_mask = signalSet();
  action.sa_flags = static_cast<int>(SA_RESETHAND);  // glibc spells it as an unsigned constant
  // Installed and looked at in one call a signal, since this runs in every run that makes a file. A
  // signal that was ignored gets its SIG_IGN back at once; blocked meanwhile, it cannot reach the
  // handler, and restoring SIG_IGN discards it.
  const SignalBlock block;
  forEachSignal([&](int signal) {
    const auto at = static_cast<std::size_t>(signal);
    if (::sigaction(signal, &action, &previous_[at]) != 0) return;
    if (previous_[at].sa_handler == SIG_IGN) {
      ::sigaction(signal, &previous_[at], nullptr);
      return;
    }
    installed_[at] = true;
  });
}

SignalCleanup::~SignalCleanup() {
  disarm();
  // Disarmed, the handler only ends the process by the same signal, which is what the default
  // action does; so only a handler of someone else's is put back, and a run, which starts with
  // every signal at its default or ignored, spends no system call here.
  forEachSignal([&](int signal) {
    const auto at = static_cast<std::size_t>(signal);
    if (installed_[at] && previous_[at].sa_handler != SIG_DFL) {
      ::sigaction(signal, &previous_[at], nullptr);
    }
  });
}

void SignalCleanup::arm(int directory, const char* name) {
  armed = {directory, name};
  armedFile.store(&armed);
}

void SignalCleanup::disarm() { armedFile.store(nullptr); }

void SignalCleanup::committed() {
  armedFile.store(nullptr);
  outputCommitted.store(true);
}

SignalBlock::SignalBlock() {
  const sigset_t set = signalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool SignalBlock::anyHeld() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return true;
  bool held = false;
  forEachSignal([&](int signal) { held = held || ::sigismember(&pending, signal) == 1; });
  return held;
}

}  // namespace edgewick
