#pragma once

#include <signal.h>

#include <array>

namespace edgewick {

// Keeps a half-written temporary file from outliving an interrupted run. While a name is armed,
// every signal whose default action ends the process removes that file and then ends the
// process by the same signal, so that the shell still sees the signal as the cause. Signals the
// process was started ignoring (nohup) stay ignored. Left alone: SIGKILL and SIGSTOP, which
// cannot be caught, and the signals that report a fault in the program itself (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), after which nothing it holds can be trusted; any of
// these may leave a temporary behind.
//
// Once the run has committed its output (see committed()), a fatal signal no longer ends it by
// that signal: the output is the new one, so the run exits with status 0, as it would have.
class SignalCleanup {
 public:
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

  // `name` (in the open `directory`) must stay valid until disarm(); arming and disarming happen
  // with the signals blocked (see SignalBlock), so that a signal sees either no file or one that
  // exists.
  static void arm(int directory, const char* name);
  static void disarm();

  // The output is now the new image for good. Called with the signals blocked, so that a signal
  // held back across the commit point ends the run with success, not as if it had been lost.
  static void committed();

 private:
  std::array<struct sigaction, NSIG> previous_{};
  std::array<bool, NSIG> installed_{};
};

// Holds every signal SignalCleanup handles back for its lifetime; one that arrives meanwhile is
// delivered when the block ends.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

  // Whether one of those signals has arrived and waits for the block to end (or cannot be told).
  static bool anyHeld();

 private:
  sigset_t previous_{};
};

}  // namespace edgewick
