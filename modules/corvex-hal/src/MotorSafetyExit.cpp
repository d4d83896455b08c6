// The ends of the process: the exit step at a normal exit, and the end by a signal.
#include "MotorSafety.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "corvex/bindings/LogRecords.hpp"
#include "corvex/hal/motor/Motor.hpp"
#include "logging/Core.hpp"

// Set by the interpreter when a KeyboardInterrupt ended the program: once finalized, it ends the
// process by SIGINT, without exit(). Weak, so that an interpreter without it still loads us.
extern "C" int _Py_UnhandledKeyboardInterrupt __attribute__((weak));

namespace corvex::hal::motor_safety {

using corvex::hal::motor::Motor;

namespace {

using Clock = std::chrono::steady_clock;

// How long the re-raised signal gets to end the process before _exit stands in for it. Raised
// unblocked with its default action, a signal that ends the process does so before raise
// returns; one that has not did nothing and will not: process 1 of a PID namespace (a container)
// is not ended by its own signal, and some signals' default action is to do nothing.
constexpr auto kRaiseDeadline = std::chrono::milliseconds(10);

// How long the end by a signal may take once the motors are stopped. What comes after the stop
// may block, and for good: a child that does not end, a log folder on a file system that hangs,
// a log writer stuck in a write or a fork waiting for it, a console pipe that nobody reads.
constexpr auto kEndDeadline = std::chrono::milliseconds(500);
// Of that, how long the children get to run their own stops; the rest is for the log records and
// the disable line.
constexpr auto kChildrenDeadline = std::chrono::milliseconds(250);

void raiseUnblocked(int sig) {
  // The calling thread may block the signal (the watcher starts with the mask of the thread
  // that loaded the library): raised while blocked, it would stay pending and the program run on.
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, sig);
  pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
  std::raise(sig);
}

// Every module's share of the log folder's record. This module's own also before its entry point
// has joined the others (a stop during the import).
void releaseLogRecords() {
  logging::release_folder_record();
  corvex::bindings::releaseAllLogRecords();
}

// By the signal itself, or else with the status a shell reports for it. Any thread may call it,
// several at once.
[[noreturn]] void endNow(int sig) {
  std::signal(sig, SIG_DFL);
  raiseUnblocked(sig);
  std::this_thread::sleep_for(kRaiseDeadline);
  _exit(128 + sig);
}

// A thread that ends the process at `deadline`, whatever the thread that is ending it is blocked
// in by then. False when none could be started. A thread that starts late (a CPU quota, a loaded
// machine) ends it as soon as it runs, if that is later.
bool startEnder(int sig, Clock::time_point deadline) {
  try {
    std::thread([sig, deadline] {
      std::this_thread::sleep_until(deadline);
      endNow(sig);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Another thread disables (the interpreter's last step, a worker's end): its line is let finish
// within the bound.
void waitForDisable(Clock::time_point deadline) {
  while (!disable_finished.load() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void disableMotorsAtExit() { disableMotorsOnce(); }

void disableMotorsAtInterpreterEnd() {
  disableMotorsOnce();
  // No exit handler runs after this when the interpreter ends the process by SIGINT.
  if (&_Py_UnhandledKeyboardInterrupt != nullptr && _Py_UnhandledKeyboardInterrupt != 0)
    releaseLogRecords();
}

// The one place where the process ends by a signal. The motors are stopped first, with nothing
// before that may block and no bound on it: a bound on the rest must never cut the stop short.
// Everything after it is bounded by kEndDeadline, also when a new thread cannot start in time.
void endBySignal(int sig) {
  const bool claimed = claimDisable();
  Motor::stopAllForGood();
  // The bound counts from here.
  const auto start = Clock::now();
  // As multiprocessing's exit handler would, which no end by a signal runs: each child then runs
  // its own stop. Before the disable line, so that none of them commands anything after it.
  if (claimed) endDaemonChildren(start + kChildrenDeadline);
  // Only calls that cannot block come before this thread.
  const bool bounded = startEnder(sig, start + kEndDeadline);
  if (bounded) {
    // No exit handler runs from here on: the log folder's last writer removes its record now.
    // Before the line, which a console nobody reads can hold up for good; later lines of this
    // process still reach the file.
    releaseLogRecords();
  }
  if (claimed) {
    if (bounded) {
      disableMotors();
      // The line may have started this module's logging (a stop during the import).
      releaseLogRecords();
    } else {
      // Without a bound, nothing that may block: no line.
      disable_finished.store(true);
    }
  } else {
    waitForDisable(start + kEndDeadline);
  }
  // A worker that multiprocessing started meanwhile, in place of one that ended.
  if (claimed) signalNewDaemonChildren();
  endNow(sig);
}

void SignalWatcher::stopSignalWatcher() {
  watcher_running.exchange(false, std::memory_order_seq_cst);
  wakeWatcher();
  // Absent in a forked child whose own watcher never started. The last thread of a process
  // runs the exit handlers, and in a child forked from a thread that can be the watcher.
  if (signal_watcher && signal_watcher->joinable()) {
    if (signal_watcher->get_id() == std::this_thread::get_id()) {
      signal_watcher->detach();
    } else {
      signal_watcher->join();
    }
  }
  disableMotorsOnce();
  // Nothing watches from here on: a signal takes its default action, and one recorded since
  // the watcher last looked, or during the disable, ends the process now.
  bool restored[kCaughtCount];
  restoreDefaultActions(restored);
  if (const int sig = pending_signal.load(); sig != 0) endBySignal(sig);
}

}  // namespace corvex::hal::motor_safety
