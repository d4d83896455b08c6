// The fork rules: what a forked child keeps of the stop, when it gets a watcher of its own, and
// how a multiprocessing worker disables its motors as it ends.
#include "MotorSafety.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "corvex/hal/motor/Motor.hpp"

namespace corvex::hal::motor_safety {

using corvex::hal::motor::Motor;

namespace {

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

// The caught signals that a forked child gave back to their default action inside fork.
bool default_since_fork[kCaughtCount] = {};

// The forking thread's mask; fork runs its handlers one fork at a time.
sigset_t mask_before_fork;

}  // namespace

bool lastThreadOfForkedChild() { return forking_thread_ended.load() && onlyThreadLeft(); }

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
  forgetDaemonChildrenInChild();
  forking_thread_ended.store(false);
  // No watcher runs here yet, and none ever will in a child forked without Python's after-fork
  // hook (from C): until one does, the signals must end this process.
  restoreDefaultActions(default_since_fork);
  unblockCaughtSignalsAfterFork();
  SignalWatcher* watcher = SignalWatcher::self;
  // The handle names the parent's thread, which does not exist here: never join or destroy it.
  if (watcher != nullptr) static_cast<void>(watcher->signal_watcher.release());
}

namespace {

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
  // The worker has made its set of children anew.
  trackDaemonChildren();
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

}  // namespace

// Python programs fork through os.fork (multiprocessing included), which runs its after-fork
// hooks in the child once fork has returned: the first point where the child runs ordinary code,
// and before it can drive anything.
void registerForkHooks() {
  static PyMethodDef after_fork_def{"_motor_safety_after_fork", afterForkInChild, METH_NOARGS,
                                    nullptr};
  PyRef os(PyImport_ImportModule("os"));
  PyRef register_at_fork(os ? PyObject_GetAttrString(os.get(), "register_at_fork") : nullptr);
  PyRef hook(register_at_fork ? PyCFunction_New(&after_fork_def, nullptr) : nullptr);
  PyRef no_args(hook ? PyTuple_New(0) : nullptr);
  if (!callWithKeyword(register_at_fork.get(), no_args.get(), "after_in_child", hook.get()))
    PyErr_WriteUnraisable(nullptr);
  registerWorkerEnd();
  trackDaemonChildren();
  if (insideStartedWorker() && !armWorkerEnd()) PyErr_WriteUnraisable(nullptr);
}

}  // namespace corvex::hal::motor_safety
