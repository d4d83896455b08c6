// What the units of the motor-safety stop share: the set-up (MotorSafety.cpp), the signal path
// (MotorSafetySignals.cpp), the fork rules (MotorSafetyFork.cpp), the exit step
// (MotorSafetyExit.cpp) and the multiprocessing children that the end by a signal ends
// (MotorSafetyChildren.cpp). Compiled into the hal module only.
//
// The set-up runs from a static initialiser; every object here that it reaches in another unit
// is constant-initialised, so the order of initialisation across the units does not matter.
#pragma once

// Python.h first, as it asks: it sets feature macros the standard headers depend on.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

namespace corvex::hal::motor_safety {

// SIGINT and SIGHUP only when they were not ignored at load (a background job of a script, a
// program started with nohup): that stays so.
inline constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr std::size_t kCaughtCount = std::size(kCaughtSignals);
// Which of kCaughtSignals this library took over at load.
extern bool caught[kCaughtCount];

// Written by the handler, read by the watcher: an atomic, and lock-free so the handler may store.
extern std::atomic<int> pending_signal;
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler stores into pending_signal, which needs a lock-free atomic");

// The one-time disable of this process.
extern std::atomic<bool> motors_disabled;
// Set once the claimed disable has returned. Until then the signal path lets it finish, within
// its bound: another thread may be in the middle of it (the interpreter's last step, a worker's
// end). The signal path stops the motors itself either way.
extern std::atomic<bool> disable_finished;
bool claimDisable();
void disableMotors();
void disableMotorsOnce();

struct SignalWatcher;
void signalWatcherLoop(SignalWatcher* watcher);
void reportWatcherNotStarted(const std::system_error& error);

// Its destructor is the exit step. Being constructed last among the exit-time handlers of this
// library, it is destroyed first, while everything the disable needs still exists.
struct SignalWatcher {
  SignalWatcher();
  ~SignalWatcher() { stopSignalWatcher(); }
  void stopSignalWatcher();

  std::atomic<bool> watcher_running{true};
  std::unique_ptr<std::thread> signal_watcher;
  static inline SignalWatcher* self = nullptr;
};

// The parts of the set-up that call Python: run by the module's entry point, first thing, with the
// interpreter lock held. Not from the static initialiser: they may import (Python code, which lets
// other threads take the lock), and a thread that loads this library while Python finalizes is
// ended where it next takes the lock, which a static initialiser cannot be unwound through.
void registerWithPython();

// The signal path.
extern "C" void onTerminationSignal(int sig);
// Installs onTerminationSignal for the caught signals, at load.
void takeSignalsOver();
bool handlerIs(int sig, void (*handler)(int));
// The default action for the caught signals where this library's handler is in place; a
// handler that the program installed since is left alone. Only calls sigaction.
void restoreDefaultActions(bool (&restored)[kCaughtCount]);
[[noreturn]] void stopForSignal(int sig);
void registerStandIns();
void wakeWatcher();
// Hands the program what a Python signal handler raised inside this library's Python calls
// during the load: due once the module's entry point has returned, also when it failed, since an
// error from inside it becomes an ImportError.
void handOverKeptError();
struct KeptErrorHandOver {
  ~KeptErrorHandOver() { handOverKeptError(); }
};

// The exit step and the end by a signal.
void disableMotorsAtExit();
// The interpreter's last step (Py_AtExit).
void disableMotorsAtInterpreterEnd();
// Stops the motors first, then does the rest within a bound, and ends the process by `sig`.
[[noreturn]] void endBySignal(int sig);

// The children that multiprocessing's exit handler would end (daemon processes, Pool workers).
// With the interpreter lock held: tracks this process's children from now on (at load, and in a
// worker once multiprocessing has made its set of children anew).
void trackDaemonChildren();
// Inside fork, in the child, so it only stores and closes: the parent's children are not its.
void forgetDaemonChildrenInChild();
// Without the interpreter lock: sends SIGTERM to each tracked child, then waits until they have
// ended or `deadline` has passed.
void endDaemonChildren(std::chrono::steady_clock::time_point deadline);
// Sends SIGTERM to those tracked since, without waiting.
void signalNewDaemonChildren();

// The fork rules.
void blockCaughtSignalsForFork();
void unblockCaughtSignalsAfterFork();
void forgetParentWatcherInChild();
void registerForkHooks();
// Whether the watcher is the last thread of a child forked from a thread that has ended since.
bool lastThreadOfForkedChild();

// Owns one reference.
class PyRef {
 public:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// A module that is loaded already; never imports one.
PyRef loadedModule(const char* name);
PyRef callWithKeyword(PyObject* callable, PyObject* args, const char* keyword, PyObject* value);

}  // namespace corvex::hal::motor_safety
