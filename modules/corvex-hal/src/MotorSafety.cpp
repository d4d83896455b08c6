// Python.h first, as it asks: it sets feature macros the standard headers depend on.
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "corvex/hal/PortRegistry.hpp"
#include "corvex/hal/motor/Motor.hpp"
#include "logging/Logging.hpp"
#include "logging/SourcePath.hpp"

namespace {

using corvex::hal::motor::Motor;

volatile std::sig_atomic_t pending_signal = 0;
std::atomic<bool> motors_disabled{false};

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// How long the signal path waits for the disable and its line before the signal takes its
// default effect anyway. The motors are stopped before the line is logged, and logging can block
// for good (a console pipe that nobody reads).
constexpr auto kDisableDeadline = std::chrono::milliseconds(200);

bool claimDisable() {
  bool expected = false;
  return motors_disabled.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

void disableMotorsOnce() {
  if (claimDisable()) Motor::disableAll();
}

extern "C" void onTerminationSignal(int sig) { pending_signal = sig; }

void disableMotorsAtExit() { disableMotorsOnce(); }

// Shared by the watcher and the thread that disables for it; the last one to let go frees it, so
// a disable still blocked when the process ends touches nothing that was destroyed.
struct DisableRun {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// The one-time disable of the signal path: on a thread of its own, so that the watcher can stop
// waiting after kDisableDeadline and still end the process.
void disableMotorsOnceWithDeadline() {
  if (!claimDisable()) return;
  std::shared_ptr<DisableRun> run;
  try {
    run = std::make_shared<DisableRun>();
    std::thread([run] {
      Motor::disableAll();
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->done = true;
      }
      run->finished.notify_all();
    }).detach();
  } catch (const std::exception&) {
    // No thread to spare: disable here, without the bound.
    Motor::disableAll();
    return;
  }
  std::unique_lock<std::mutex> lock(run->mutex);
  run->finished.wait_for(lock, kDisableDeadline, [&run] { return run->done; });
}

void reportWatcherNotStarted(const std::system_error& error) {
  const std::string message =
      std::string("Motor-safety watcher thread could not be started (") + error.what() +
      "): SIGINT and SIGTERM will not end the program; the motors are disabled at exit";
  std::fprintf(stderr, "%s\n", message.c_str());
  // A start of logging whose flusher thread fails for the same reason throws from this first
  // call, after its logger exists; the second call then reaches that logger.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      logging::log_formatted(logging::Level::error, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                             message);
      return;
    } catch (...) {
    }
  }
}

struct SignalWatcher;
void signalWatcherLoop(SignalWatcher* watcher);
void forgetParentWatcherInChild();
void registerChildWatcherStart();

// Its destructor is the exit step. Being constructed last among the exit-time handlers of this
// library, it is destroyed first, while everything the disable needs still exists.
struct SignalWatcher {
  SignalWatcher() {
    // Reached before any exit handler is registered, so each one outlives those handlers.
    corvex::hal::ensurePortRegistries();
    logging::prepare_exit_safe_state();

    std::atexit(disableMotorsAtExit);
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
    // A failure to start leaves this object unconstructed, so no exit step gets registered and
    // disableMotorsAtExit does the disabling alone.
    signal_watcher = std::make_unique<std::thread>(signalWatcherLoop, this);
    self = this;
    // A forked child inherits the handler but not the thread. The atfork handler only drops the
    // parent's state; the child's own watcher is started once fork has returned (see
    // registerChildWatcherStart), never from inside fork.
    pthread_atfork(nullptr, nullptr, forgetParentWatcherInChild);
    registerChildWatcherStart();
  }

  ~SignalWatcher() { stopSignalWatcher(); }

  void stopSignalWatcher() {
    watcher_running.exchange(false, std::memory_order_seq_cst);
    // Absent in a forked child whose own watcher never started.
    if (signal_watcher && signal_watcher->joinable()) signal_watcher->join();
    disableMotorsOnce();
  }

  std::atomic<bool> watcher_running{true};
  std::unique_ptr<std::thread> signal_watcher;
  static inline SignalWatcher* self = nullptr;
};

// Runs in the child inside fork, so it only stores.
void forgetParentWatcherInChild() {
  // This process's motors have not been disabled, even when the parent's were being disabled as
  // it forked. A recorded signal is kept: it may have been sent to this child already.
  motors_disabled.store(false);
  SignalWatcher* watcher = SignalWatcher::self;
  // The handle names the parent's thread, which does not exist here: never join or destroy it.
  if (watcher != nullptr) static_cast<void>(watcher->signal_watcher.release());
}

void startWatcherInChild() {
  SignalWatcher* watcher = SignalWatcher::self;
  if (watcher == nullptr || !watcher->watcher_running.load() || watcher->signal_watcher) return;
  try {
    watcher->signal_watcher = std::make_unique<std::thread>(signalWatcherLoop, watcher);
  } catch (const std::system_error& error) {
    reportWatcherNotStarted(error);
  }
}

extern "C" PyObject* startWatcherAfterFork(PyObject*, PyObject*) {
  startWatcherInChild();
  Py_RETURN_NONE;
}

// Python programs fork through os.fork (multiprocessing included), which runs its after-fork
// hooks in the child once fork has returned: the first point where the child runs ordinary code,
// and before it can drive anything. Called during the import, with the interpreter lock held.
void registerChildWatcherStart() {
  if (!Py_IsInitialized()) return;
  static PyMethodDef start_def{"_start_motor_safety_watcher", startWatcherAfterFork, METH_NOARGS,
                               nullptr};
  PyObject* os = PyImport_ImportModule("os");
  PyObject* register_at_fork = os ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  PyObject* hook = register_at_fork ? PyCFunction_New(&start_def, nullptr) : nullptr;
  PyObject* no_args = hook ? PyTuple_New(0) : nullptr;
  PyObject* kwargs = no_args ? Py_BuildValue("{s:O}", "after_in_child", hook) : nullptr;
  PyObject* result = kwargs ? PyObject_Call(register_at_fork, no_args, kwargs) : nullptr;
  if (result == nullptr) PyErr_WriteUnraisable(nullptr);
  Py_XDECREF(result);
  Py_XDECREF(kwargs);
  Py_XDECREF(no_args);
  Py_XDECREF(hook);
  Py_XDECREF(register_at_fork);
  Py_XDECREF(os);
}

void signalWatcherLoop(SignalWatcher* watcher) {
  while (watcher->watcher_running.load(std::memory_order_seq_cst)) {
    const int sig = pending_signal;
    if (sig == 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    disableMotorsOnceWithDeadline();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
}

// Function-local so that a thread that cannot start is caught here instead of terminating the
// process during library load.
bool installMotorSafety() {
  try {
    static SignalWatcher watcher;
  } catch (const std::system_error& error) {
    // No watcher thread: signals are only recorded and the motors are disabled at exit.
    reportWatcherNotStarted(error);
    return false;
  }
  return true;
}

[[maybe_unused]] const bool motor_safety_installed = installMotorSafety();

}  // namespace
