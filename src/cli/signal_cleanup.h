#pragma once

#include <signal.h>

#include <array>

namespace edgewick {

// Keeps a half-written temporary file from outliving an interrupted run. While a name is armed,
// SIGINT, SIGTERM and SIGHUP remove that file and then end the process by the same signal, so
// that the shell still sees the signal as the cause. Signals the process was started ignoring
// (nohup) stay ignored. SIGKILL cannot be caught: a killed run may leave its temporary behind.
class SignalCleanup {
 public:
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

  // `path` must stay valid until disarm(); arming and disarming happen with the signals blocked
  // (see SignalBlock), so that a signal sees either no file or one that exists.
  static void arm(const char* path);
  static void disarm();

 private:
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
};

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; one that arrives meanwhile is delivered
// when the block ends.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace edgewick
