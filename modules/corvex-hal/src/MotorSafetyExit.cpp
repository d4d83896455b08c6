// The ends of the process: the exit step at a normal exit, and the end by a signal.
#include "MotorSafety.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "corvex/bindings/LogRecords.hpp"
#include "logging/Core.hpp"

// Set by the interpreter when a KeyboardInterrupt ended the program: once finalized, it ends the
// process by SIGINT, without exit(). Weak, so that an interpreter without it still loads us.
extern "C" int _Py_UnhandledKeyboardInterrupt __attribute__((weak));

namespace corvex::hal::motor_safety {

namespace {

// How long the re-raised signal gets to end the process before _exit stands in for it. Raised
// unblocked with its default action, a signal that ends the process does so before raise
// returns; one that has not did nothing and will not: process 1 of a PID namespace (a container)
// is not ended by its own signal, and some signals' default action is to do nothing.
constexpr auto kRaiseDeadline = std::chrono::milliseconds(10);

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

}  // namespace

void disableMotorsAtExit() { disableMotorsOnce(); }

void disableMotorsAtInterpreterEnd() {
  disableMotorsOnce();
  // No exit handler runs after this when the interpreter ends the process by SIGINT.
  if (&_Py_UnhandledKeyboardInterrupt != nullptr && _Py_UnhandledKeyboardInterrupt != 0)
    releaseLogRecords();
}

// The one place where the process ends by a signal, after the disable: by the signal itself, or
// else with the status a shell reports for it.
void endBySignal(int sig) {
  // No exit handler runs from here on: the log folder's last writer removes its record now.
  releaseLogRecords();
  std::signal(sig, SIG_DFL);
  raiseUnblocked(sig);
  std::this_thread::sleep_for(kRaiseDeadline);
  _exit(128 + sig);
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
