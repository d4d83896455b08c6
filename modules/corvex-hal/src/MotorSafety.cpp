// Python.h first, as it asks: it sets feature macros the standard headers depend on.
#include <Python.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "corvex/bindings/LogRecords.hpp"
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
  Motor::disableAllForGood();
  disable_finished.store(true);
}

void disableMotorsOnce() {
  if (claimDisable()) disableMotors();
}

extern "C" void onTerminationSignal(int sig) { pending_signal.store(sig); }

// SIGHUP only when it was not ignored at load (a program started with nohup): that stays so.
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kCaughtCount = std::size(kCaughtSignals);
bool caught[kCaughtCount] = {};

bool handlerIs(int sig, void (*handler)(int)) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == handler;
}

bool ignoredAtLoad(int sig) { return handlerIs(sig, SIG_IGN); }

// The default action for the caught signals where this library's handler is in place; a
// handler that the program installed since is left alone. Only calls sigaction.
void restoreDefaultActions(bool (&restored)[kCaughtCount]) {
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    restored[i] = caught[i] && handlerIs(kCaughtSignals[i], onTerminationSignal);
    if (restored[i]) std::signal(kCaughtSignals[i], SIG_DFL);
  }
}

void raiseUnblocked(int sig) {
  // The calling thread may block the signal (the watcher starts with the mask of the thread
  // that loaded the library): raised while blocked, it would stay pending and the program run on.
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, sig);
  pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
  std::raise(sig);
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

void endBySignal(int sig) {
  // No exit handler runs from here on: the log folder's last writer removes its record now.
  corvex::bindings::releaseAllLogRecords();
  std::signal(sig, SIG_DFL);
  raiseUnblocked(sig);
}

// The signal path's stop, on the watcher or in the stand-in that Python calls.
void stopForSignal(int sig) {
  disableMotorsOnceWithDeadline();
  endBySignal(sig);
}

// Set when the thread that forked this process ends. In a child forked from a thread other than
// the main one, that thread is the child's only Python thread and nothing finalizes Python: the
// process ends when its last thread does, and the watcher must then not be that thread.
std::atomic<bool> forking_thread_ended{false};

struct ForkingThreadEnd {
  ~ForkingThreadEnd() { forking_thread_ended.store(true); }
};

void noteForkingThreadEnd() {
  static thread_local ForkingThreadEnd note;
  static_cast<void>(&note);
}

bool threadEnded(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return true;
  char stat[512];
  const std::size_t length = std::fread(stat, 1, sizeof stat - 1, file);
  std::fclose(file);
  stat[length] = '\0';
  // The state follows the command name, which may itself hold parentheses.
  const char* name_end = std::strrchr(stat, ')');
  return name_end == nullptr || name_end[1] == '\0' || name_end[2] == 'Z' || name_end[2] == 'X';
}

// An ended leader stays listed (a zombie) until the whole process has ended.
bool onlyThreadLeft() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  int running = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.' && !threadEnded(entry->d_name)) ++running;
  }
  closedir(tasks);
  return running <= 1;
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
void blockCaughtSignalsForFork();
void unblockCaughtSignalsAfterFork();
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
    for (std::size_t i = 0; i < kCaughtCount; ++i) {
      caught[i] = kCaughtSignals[i] != SIGHUP || !ignoredAtLoad(SIGHUP);
      if (caught[i]) std::signal(kCaughtSignals[i], onTerminationSignal);
    }
    // A failure to start leaves this object unconstructed, so no exit step gets registered and
    // disableMotorsAtExit does the disabling alone.
    signal_watcher = std::make_unique<std::thread>(signalWatcherLoop, this);
    self = this;
    // A forked child inherits the handler but not the thread. The atfork handler only drops the
    // parent's state; the child's own watcher is started once fork has returned (see
    // registerPythonHooks), never from inside fork.
    pthread_atfork(blockCaughtSignalsForFork, unblockCaughtSignalsAfterFork,
                   forgetParentWatcherInChild);
    registerPythonHooks();
  }

  ~SignalWatcher() { stopSignalWatcher(); }

  void stopSignalWatcher() {
    watcher_running.exchange(false, std::memory_order_seq_cst);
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

  std::atomic<bool> watcher_running{true};
  std::unique_ptr<std::thread> signal_watcher;
  static inline SignalWatcher* self = nullptr;
};

// The caught signals that a forked child gave back to their default action inside fork.
bool default_since_fork[kCaughtCount] = {};

// The forking thread's mask; fork runs its handlers one fork at a time.
sigset_t mask_before_fork;

// A signal sent to the child before its fork handler has given the signal its default action
// would reach the inherited handler and be only recorded, in a child that may never get a
// watcher: blocked on the forking thread, it waits in the child until then.
void blockCaughtSignalsForFork() {
  sigset_t caught_set;
  sigemptyset(&caught_set);
  for (const int sig : kCaughtSignals) sigaddset(&caught_set, sig);
  pthread_sigmask(SIG_BLOCK, &caught_set, &mask_before_fork);
}

void unblockCaughtSignalsAfterFork() { pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr); }

// Runs in the child inside fork, so it only stores and calls sigaction.
void forgetParentWatcherInChild() {
  // This process's motors have not been disabled, even when the parent's were being disabled as
  // it forked. A recorded signal is kept: it may have been sent to this child already.
  motors_disabled.store(false);
  disable_finished.store(false);
  Motor::clearStopForGoodInForkedChild();
  forking_thread_ended.store(false);
  // No watcher runs here yet, and none ever will in a child forked without Python's after-fork
  // hook (from C): until one does, the signals must end this process.
  restoreDefaultActions(default_since_fork);
  unblockCaughtSignalsAfterFork();
  SignalWatcher* watcher = SignalWatcher::self;
  // The handle names the parent's thread, which does not exist here: never join or destroy it.
  if (watcher != nullptr) static_cast<void>(watcher->signal_watcher.release());
}

// Whether a watcher runs in this child now.
bool startWatcherInChild() {
  SignalWatcher* watcher = SignalWatcher::self;
  if (watcher == nullptr || !watcher->watcher_running.load()) return false;
  if (watcher->signal_watcher) return true;
  try {
    watcher->signal_watcher = std::make_unique<std::thread>(signalWatcherLoop, watcher);
  } catch (const std::system_error& error) {
    reportWatcherNotStarted(error);
    return false;
  }
  return true;
}

void takeSignalsBackInChild() {
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    if (default_since_fork[i] && handlerIs(kCaughtSignals[i], SIG_DFL)) {
      std::signal(kCaughtSignals[i], onTerminationSignal);
    }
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
  if (startWatcherInChild()) takeSignalsBackInChild();
  noteForkingThreadEnd();
  registerWorkerEnd();
  Py_RETURN_NONE;
}

// signal.getsignal reports this for each caught signal while the signal itself still reaches
// onTerminationSignal, so that a program that saves the handler and later puts it back restores
// the stop. Called by Python (once put back, or by a handler that calls the one it replaced), it
// stops the same way.
extern "C" PyObject* stopFromPython(PyObject*, PyObject* args) {
  int sig = 0;
  PyObject* frame = nullptr;
  if (!PyArg_ParseTuple(args, "i|O:motor_safety_stop", &sig, &frame)) return nullptr;
  if (sig < 1 || sig >= NSIG) {
    PyErr_SetString(PyExc_ValueError, "signal number out of range");
    return nullptr;
  }
  stopForSignal(sig);
  Py_RETURN_NONE;
}

PyMethodDef stop_def{"motor_safety_stop", stopFromPython, METH_VARARGS,
                     "Disable all motors, then end the process by the signal's default action."};

// Held for good, so that every report names the same object.
PyObject* standIn() {
  static PyObject* const stand_in = PyCFunction_New(&stop_def, nullptr);
  return stand_in;
}

// What a Python signal handler raised while the stand-ins were put in place.
PyObject* deferred_type = nullptr;
PyObject* deferred_value = nullptr;
PyObject* deferred_traceback = nullptr;

extern "C" int raiseDeferredError(void*) {
  PyErr_Restore(deferred_type, deferred_value, deferred_traceback);
  deferred_type = deferred_value = deferred_traceback = nullptr;
  return -1;
}

// signal.signal first runs the Python handlers of signals that came before it (a Ctrl-C during
// the import) and fails with what they raise, changing nothing. That error is handed to the
// program once the import has returned, as it would have been without this library, and the
// call is made again.
bool setPythonHandler(PyObject* signal_module, int sig, PyObject* handler) {
  if (PyRef(PyObject_CallMethod(signal_module, "signal", "iO", sig, handler))) return true;
  if (PyErr_ExceptionMatches(PyExc_ValueError) || deferred_type != nullptr) return false;
  PyErr_Fetch(&deferred_type, &deferred_value, &deferred_traceback);
  if (Py_AddPendingCall(raiseDeferredError, nullptr) != 0) {
    PyErr_Restore(deferred_type, deferred_value, deferred_traceback);
    deferred_type = deferred_value = deferred_traceback = nullptr;
    return false;
  }
  return static_cast<bool>(PyRef(PyObject_CallMethod(signal_module, "signal", "iO", sig, handler)));
}

// Python's table gets the stand-in, then the handler in place is this library's again; a signal
// in between reaches Python's handler, which calls the stand-in. A signal whose handler the
// program has replaced since the load is left alone. False with a Python error set.
bool installStandIns() {
  PyRef signal_module(PyImport_ImportModule("_signal"));
  PyObject* const stand_in = standIn();
  if (!signal_module || stand_in == nullptr) return false;
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    if (!caught[i] || !handlerIs(kCaughtSignals[i], onTerminationSignal)) continue;
    if (!setPythonHandler(signal_module.get(), kCaughtSignals[i], stand_in)) return false;
    std::signal(kCaughtSignals[i], onTerminationSignal);
  }
  return true;
}

extern "C" int installStandInsOnMainThread(void*) {
  if (!installStandIns()) PyErr_WriteUnraisable(nullptr);
  return 0;
}

// Python's finalization gives each signal whose table entry is a callable its default action
// back, well before the exit step: a signal then would end the process with the motors running.
// As Python's last atexit callback (registered at load, before the program's later ones), this
// takes the stand-in out of the table and leaves those signals to onTerminationSignal.
extern "C" PyObject* keepSignalsThroughFinalization(PyObject*, PyObject*) {
  PyRef signal_module(PyImport_ImportModule("_signal"));
  PyRef ignore(signal_module ? PyObject_GetAttrString(signal_module.get(), "SIG_IGN") : nullptr);
  if (!ignore) return nullptr;
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    if (!caught[i]) continue;
    PyRef current(PyObject_CallMethod(signal_module.get(), "getsignal", "i", kCaughtSignals[i]));
    if (!current) return nullptr;
    if (current.get() != standIn()) continue;
    // Ignored for the moment between the two calls: a signal lost then still leaves the motors
    // to the exit step, where the default action would not.
    if (!setPythonHandler(signal_module.get(), kCaughtSignals[i], ignore.get())) return nullptr;
    std::signal(kCaughtSignals[i], onTerminationSignal);
  }
  Py_RETURN_NONE;
}

void registerStandIns() {
  if (!installStandIns()) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_WriteUnraisable(nullptr);
      return;
    }
    // Refused off the main thread (a library loaded by a worker thread): the main thread does
    // it at its next chance, for the signals still left to this library then.
    PyErr_Clear();
    if (Py_AddPendingCall(installStandInsOnMainThread, nullptr) != 0) return;
  }
  static PyMethodDef keep_def{"_motor_safety_at_exit", keepSignalsThroughFinalization,
                              METH_NOARGS, nullptr};
  static PyObject* const keep = PyCFunction_New(&keep_def, nullptr);
  PyRef atexit(PyImport_ImportModule("atexit"));
  PyRef result(atexit && keep ? PyObject_CallMethod(atexit.get(), "register", "O", keep)
                              : nullptr);
  if (!result) PyErr_WriteUnraisable(nullptr);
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
  registerStandIns();
}

void signalWatcherLoop(SignalWatcher* watcher) {
  while (watcher->watcher_running.load(std::memory_order_seq_cst)) {
    if (const int sig = pending_signal.load(); sig != 0) {
      stopForSignal(sig);
      return;
    }
    // Ending lets the process end with its last thread; the exit step then runs here.
    if (forking_thread_ended.load() && onlyThreadLeft()) return;
    std::this_thread::sleep_for(kPollInterval);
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
