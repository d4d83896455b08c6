// Python.h first, as it asks: it sets feature macros the standard headers depend on.
#include <Python.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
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

// Written by the handler, read by the watcher: an atomic, and lock-free so the handler may store.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler stores into pending_signal, which needs a lock-free atomic");
std::atomic<bool> motors_disabled{false};
// Set once the claimed disable has returned. Until then the signal path must not end the process:
// another thread may be in the middle of it (the interpreter's last step, a worker's end).
std::atomic<bool> disable_finished{false};

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// How long the signal path waits for the disable and its line before the signal takes its
// default effect anyway. The motors are stopped before the line is logged, and logging can block
// for good (a console pipe that nobody reads).
constexpr auto kDisableDeadline = std::chrono::milliseconds(200);

bool claimDisable() {
  bool expected = false;
  return motors_disabled.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

void disableMotors() {
  Motor::disableAll();
  disable_finished.store(true);
}

void disableMotorsOnce() {
  if (claimDisable()) disableMotors();
}

extern "C" void onTerminationSignal(int sig) { pending_signal.store(sig); }

// A hang-up that was ignored when the library loaded (a program started with nohup) stays so.
bool ignoredAtLoad(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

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
  if (!claimDisable()) {
    // Another thread disables: let it finish, within the same bound.
    const auto deadline = std::chrono::steady_clock::now() + kDisableDeadline;
    while (!disable_finished.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  std::shared_ptr<DisableRun> run;
  try {
    run = std::make_shared<DisableRun>();
    std::thread([run] {
      disableMotors();
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->done = true;
      }
      run->finished.notify_all();
    }).detach();
  } catch (const std::exception&) {
    // No thread to spare: disable here, without the bound.
    disableMotors();
    return;
  }
  std::unique_lock<std::mutex> lock(run->mutex);
  run->finished.wait_for(lock, kDisableDeadline, [&run] { return run->done; });
}

void reportWatcherNotStarted(const std::system_error& error) {
  const std::string message =
      std::string("Motor-safety watcher thread could not be started (") + error.what() +
      "): SIGINT, SIGTERM and SIGHUP will not end the program; the motors are disabled at exit";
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
void registerPythonHooks();

// Its destructor is the exit step. Being constructed last among the exit-time handlers of this
// library, it is destroyed first, while everything the disable needs still exists.
struct SignalWatcher {
  SignalWatcher() {
    // Reached before any exit handler is registered, so each one outlives those handlers.
    corvex::hal::ensurePortRegistries();
    logging::prepare_exit_safe_state();

    std::atexit(disableMotorsAtExit);
    // The interpreter's last step, after Python's own atexit callbacks: an interpreter that
    // finalizes and then ends the process without exit() runs no exit handler (an uncaught
    // KeyboardInterrupt ends it by SIGINT). When its table is full (-1), the exit handlers remain.
    if (Py_IsInitialized()) static_cast<void>(Py_AtExit(disableMotorsAtExit));
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
    if (!ignoredAtLoad(SIGHUP)) std::signal(SIGHUP, onTerminationSignal);
    // A failure to start leaves this object unconstructed, so no exit step gets registered and
    // disableMotorsAtExit does the disabling alone.
    signal_watcher = std::make_unique<std::thread>(signalWatcherLoop, this);
    self = this;
    // A forked child inherits the handler but not the thread. The atfork handler only drops the
    // parent's state; the child's own watcher is started once fork has returned (see
    // registerPythonHooks), never from inside fork.
    pthread_atfork(nullptr, nullptr, forgetParentWatcherInChild);
    registerPythonHooks();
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
  disable_finished.store(false);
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
PyRef loadedModule(const char* name) {
  PyRef key(PyUnicode_FromString(name));
  return PyRef(key ? PyImport_GetModule(key.get()) : nullptr);
}

PyRef callWithKeyword(PyObject* callable, PyObject* args, const char* keyword, PyObject* value) {
  PyRef kwargs(callable && args && value ? Py_BuildValue("{s:O}", keyword, value) : nullptr);
  return PyRef(kwargs ? PyObject_Call(callable, args, kwargs.get()) : nullptr);
}

// multiprocessing workers started by fork or forkserver leave through os._exit once
// multiprocessing's finalizers have run, so the exit step never runs there. One more finalizer
// disables the motors instead, at the lowest priority: after the others (queues flushed, the
// worker's own children joined). Spawned workers end through sys.exit and keep the exit step.

constexpr long kLastExitPriority = LONG_MIN;

// Holds the interpreter lock throughout, as every motor call from Python does: no other thread
// commands a motor while it runs.
extern "C" PyObject* disableMotorsAtWorkerEnd(PyObject*, PyObject*) {
  disableMotorsOnce();
  Py_RETURN_NONE;
}

PyMethodDef disable_at_worker_end_def{"_disable_motors_at_worker_end", disableMotorsAtWorkerEnd,
                                      METH_NOARGS, nullptr};

// In a multiprocessing worker, before or while it runs its target.
bool armWorkerEnd() {
  PyRef multiprocessing = loadedModule("multiprocessing");
  PyRef util = loadedModule("multiprocessing.util");
  if (!multiprocessing || !util) return !PyErr_Occurred();
  PyRef get_start_method(PyObject_GetAttrString(multiprocessing.get(), "get_start_method"));
  PyRef no_args(get_start_method ? PyTuple_New(0) : nullptr);
  PyRef method(callWithKeyword(get_start_method.get(), no_args.get(), "allow_none", Py_True));
  if (!method) return false;
  if (PyUnicode_Check(method.get()) && PyUnicode_CompareWithASCIIString(method.get(), "spawn") == 0)
    return true;
  PyRef finalize(PyObject_GetAttrString(util.get(), "Finalize"));
  PyRef callback(finalize ? PyCFunction_New(&disable_at_worker_end_def, nullptr) : nullptr);
  PyRef args(callback ? PyTuple_Pack(2, Py_None, callback.get()) : nullptr);
  PyRef priority(args ? PyLong_FromLong(kLastExitPriority) : nullptr);
  // The finalizer enters multiprocessing's registry as it is made.
  return static_cast<bool>(callWithKeyword(finalize.get(), args.get(), "exitpriority",
                                           priority.get()));
}

extern "C" PyObject* armWorkerEndAfterFork(PyObject*, PyObject*) {
  if (!armWorkerEnd()) PyErr_WriteUnraisable(nullptr);
  Py_RETURN_NONE;
}

// Whether multiprocessing's registry of after-fork callbacks in this process holds ours; a forked
// child inherits both. Touched with the interpreter lock held.
bool worker_end_registered = false;

// A new worker clears the finalizers it inherited, then runs the after-fork callbacks: one of
// those makes the worker's finalizer. Only once multiprocessing is in use; it is never imported
// from here.
void registerWorkerEnd() {
  if (worker_end_registered) return;
  PyRef util = loadedModule("multiprocessing.util");
  if (!util) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    return;
  }
  static PyMethodDef arm_def{"_arm_motor_safety_in_worker", armWorkerEndAfterFork, METH_O,
                             nullptr};
  // Held for good: the registry keeps its objects only weakly.
  static PyObject* const arm = PyCFunction_New(&arm_def, nullptr);
  PyRef result(arm ? PyObject_CallMethod(util.get(), "register_after_fork", "OO", arm, arm)
                   : nullptr);
  if (!result) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  worker_end_registered = true;
}

// A worker that loads the library while it runs its target has passed its after-fork callbacks.
bool insideStartedWorker() {
  PyRef process = loadedModule("multiprocessing.process");
  PyRef parent(process ? PyObject_CallMethod(process.get(), "parent_process", nullptr) : nullptr);
  if (!parent) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    return false;
  }
  return parent.get() != Py_None;
}

extern "C" PyObject* afterForkInChild(PyObject*, PyObject*) {
  startWatcherInChild();
  registerWorkerEnd();
  Py_RETURN_NONE;
}

// Python programs fork through os.fork (multiprocessing included), which runs its after-fork
// hooks in the child once fork has returned: the first point where the child runs ordinary code,
// and before it can drive anything. Called during the import, with the interpreter lock held.
void registerPythonHooks() {
  if (!Py_IsInitialized()) return;
  static PyMethodDef after_fork_def{"_motor_safety_after_fork", afterForkInChild, METH_NOARGS,
                                    nullptr};
  PyRef os(PyImport_ImportModule("os"));
  PyRef register_at_fork(os ? PyObject_GetAttrString(os.get(), "register_at_fork") : nullptr);
  PyRef hook(register_at_fork ? PyCFunction_New(&after_fork_def, nullptr) : nullptr);
  PyRef no_args(hook ? PyTuple_New(0) : nullptr);
  if (!callWithKeyword(register_at_fork.get(), no_args.get(), "after_in_child", hook.get()))
    PyErr_WriteUnraisable(nullptr);
  registerWorkerEnd();
  if (insideStartedWorker() && !armWorkerEnd()) PyErr_WriteUnraisable(nullptr);
}

void signalWatcherLoop(SignalWatcher* watcher) {
  while (watcher->watcher_running.load(std::memory_order_seq_cst)) {
    const int sig = pending_signal.load();
    if (sig == 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    disableMotorsOnceWithDeadline();
    std::signal(sig, SIG_DFL);
    // This thread started with the mask of the thread that loaded the library, which may block
    // the signal: raised here while blocked, it would stay pending and the program run on.
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, sig);
    pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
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
