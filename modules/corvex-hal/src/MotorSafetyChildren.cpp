// The multiprocessing children that the end by a signal ends first: those that multiprocessing's
// exit handler would end, which no end by a signal runs. That handler sends SIGTERM to each
// daemon child (Pool workers are daemon processes), and then waits for every child; non-daemon
// children are left alone here, as they are by a signal that ends a program without the library.
//
// The end runs without the interpreter lock (the main thread may hold it in a long C call), so
// the children are known beforehand: multiprocessing's set of this process's children is made
// one that tells this unit of each daemon child as it starts and as it is let go. Each is kept
// as a pidfd, which names the process and never another one that gets its number later.
#include "MotorSafety.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace corvex::hal::motor_safety {

namespace {

using Clock = std::chrono::steady_clock;

// A slot is written with the interpreter lock held, and read by the end without it.
enum SlotState : int {
  kFree,
  // Being written or let go of, with the interpreter lock held.
  kBusy,
  kTracked,
  // Taken by the end, which owns its descriptor from then on.
  kSignalled,
};

struct Slot {
  std::atomic<int> state{kFree};
  int pid = 0;
  // -1 where the system has no pidfds: the number is signalled then, as multiprocessing does.
  int pidfd = -1;
};
static_assert(std::atomic<int>::is_always_lock_free,
              "a forked child clears the slots inside fork, which needs lock-free atomics");

// More daemon children than this at a time are not ended by the stop.
constexpr std::size_t kCapacity = 1024;
Slot slots[kCapacity];

int openPidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  static_cast<void>(pid);
  errno = ENOSYS;
  return -1;
#endif
}

bool sendTerm(const Slot& slot) {
  if (slot.pidfd < 0) return kill(slot.pid, SIGTERM) == 0;
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, slot.pidfd, SIGTERM, nullptr, 0) == 0;
#else
  return false;
#endif
}

bool hasEnded(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return poll(&ended, 1, 0) == 1;
}

// With the interpreter lock held.
void letGo(Slot& slot) {
  int expected = kTracked;
  // Taken by the end meanwhile: its descriptor is the end's.
  if (!slot.state.compare_exchange_strong(expected, kBusy)) return;
  if (slot.pidfd >= 0) close(slot.pidfd);
  slot.pidfd = -1;
  slot.pid = 0;
  slot.state.store(kFree);
}

Slot* freeSlot() {
  for (Slot& slot : slots) {
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kBusy)) return &slot;
  }
  return nullptr;
}

// Children whose end multiprocessing has not seen yet (it looks when it starts the next one).
void letGoOfEnded() {
  for (Slot& slot : slots) {
    if (slot.state.load() == kTracked && slot.pidfd >= 0 && hasEnded(slot.pidfd)) letGo(slot);
  }
}

void track(int pid) {
  const int pidfd = openPidfd(pid);
  // Ended and waited for already.
  if (pidfd < 0 && errno == ESRCH) return;
  Slot* slot = freeSlot();
  if (slot == nullptr) {
    letGoOfEnded();
    slot = freeSlot();
  }
  if (slot == nullptr) {
    if (pidfd >= 0) close(pidfd);
    return;
  }
  slot->pid = pid;
  slot->pidfd = pidfd;
  slot->state.store(kTracked);
}

void untrack(int pid) {
  for (Slot& slot : slots) {
    if (slot.state.load() == kTracked && slot.pid == pid) letGo(slot);
  }
}

// The pid of a started multiprocessing process, or 0; never an error.
int pidOf(PyObject* process) {
  PyRef pid(PyObject_GetAttrString(process, "pid"));
  const long value = pid && PyLong_Check(pid.get()) ? PyLong_AsLong(pid.get()) : 0;
  PyErr_Clear();
  return value > 0 && value <= INT32_MAX ? static_cast<int>(value) : 0;
}

// Called with a process that multiprocessing has just added to its children; returns the pid it
// tracks (a daemon child), else None. multiprocessing must never fail because of this.
extern "C" PyObject* trackProcess(PyObject*, PyObject* process) {
  PyRef daemon(PyObject_GetAttrString(process, "daemon"));
  const int is_daemon = daemon ? PyObject_IsTrue(daemon.get()) : 0;
  PyErr_Clear();
  const int pid = is_daemon == 1 ? pidOf(process) : 0;
  if (pid == 0) Py_RETURN_NONE;
  track(pid);
  return PyLong_FromLong(pid);
}

extern "C" PyObject* untrackPid(PyObject*, PyObject* pid) {
  const long value = PyLong_AsLong(pid);
  if (value == -1 && PyErr_Occurred()) return nullptr;
  untrack(static_cast<int>(value));
  Py_RETURN_NONE;
}

PyMethodDef track_def{"_track", trackProcess, METH_O, nullptr};
PyMethodDef untrack_def{"_untrack", untrackPid, METH_O, nullptr};

// multiprocessing keeps its children in the set multiprocessing.process._children, adds each one
// as it starts it, and discards it once it has waited for it (or closed it); a worker makes the
// set anew as it starts. The set becomes one of the class below, with the same members.
//
// When multiprocessing is not imported yet, a finder waits for multiprocessing.process and makes
// its set so once the module has run.
constexpr const char* kTrackingCode = R"(
import os, sys

_pids = {}
os.register_at_fork(after_in_child=_pids.clear)

class TrackedChildren(set):
    """multiprocessing's children of this process; zintra.hal's motor stop ends the daemon ones
    first when a signal ends the process."""

    __slots__ = ()

    def add(self, process):
        set.add(self, process)
        if process not in _pids and (pid := _track(process)) is not None:
            _pids[process] = pid

    def discard(self, process):
        set.discard(self, process)
        if (pid := _pids.pop(process, None)) is not None:
            _untrack(pid)

    def remove(self, process):
        set.remove(self, process)
        if (pid := _pids.pop(process, None)) is not None:
            _untrack(pid)

TrackedChildren.__module__ = "zintra.hal"

def install(module):
    children = getattr(module, "_children", None)
    if type(children) is set:
        tracked = TrackedChildren(children)
        for process in children:
            if (pid := _track(process)) is not None:
                _pids[process] = pid
        module._children = tracked

class _Loader:
    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        install(module)

class _Finder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "multiprocessing.process":
            return None
        if cls in sys.meta_path:
            sys.meta_path.remove(cls)
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if find is not None and (spec := find(name, path, target)) is not None:
                break
        else:
            return None
        if hasattr(spec.loader, "exec_module"):
            spec.loader = _Loader(spec.loader)
        return spec

def watch_for_import():
    if _Finder not in sys.meta_path:
        sys.meta_path.insert(0, _Finder)
)";

// The namespace of kTrackingCode, held for good; made on first use.
PyObject* trackingCode() {
  static PyObject* const code = [] {
    PyRef globals(PyDict_New());
    PyRef track_function(PyCFunction_New(&track_def, nullptr));
    PyRef untrack_function(PyCFunction_New(&untrack_def, nullptr));
    if (!globals || !track_function || !untrack_function ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0 ||
        PyDict_SetItemString(globals.get(), "__name__",
                             PyRef(PyUnicode_FromString("zintra.hal")).get()) != 0 ||
        PyDict_SetItemString(globals.get(), "_track", track_function.get()) != 0 ||
        PyDict_SetItemString(globals.get(), "_untrack", untrack_function.get()) != 0) {
      return static_cast<PyObject*>(nullptr);
    }
    // Compiled and run by hand: PyRun_String clears the interpreter's record of an uncaught
    // KeyboardInterrupt, by which it ends the process by SIGINT (a thread may load us then).
    PyRef compiled(Py_CompileString(kTrackingCode, "zintra.hal", Py_file_input));
    PyRef result(compiled ? PyEval_EvalCode(compiled.get(), globals.get(), globals.get())
                          : nullptr);
    if (!result) return static_cast<PyObject*>(nullptr);
    return Py_NewRef(globals.get());
  }();
  if (code == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, "the tracking of multiprocessing children failed");
  }
  return code;
}

bool callInCode(const char* name, PyObject* argument) {
  PyObject* const code = trackingCode();
  PyObject* const function = code ? PyDict_GetItemString(code, name) : nullptr;
  if (function == nullptr) return false;
  return static_cast<bool>(argument ? PyRef(PyObject_CallOneArg(function, argument))
                                    : PyRef(PyObject_CallNoArgs(function)));
}

}  // namespace

void trackDaemonChildren() {
  PyRef process_module = loadedModule("multiprocessing.process");
  const bool done = process_module ? callInCode("install", process_module.get())
                                   : !PyErr_Occurred() && callInCode("watch_for_import", nullptr);
  if (!done) PyErr_WriteUnraisable(nullptr);
}

void forgetDaemonChildrenInChild() {
  for (Slot& slot : slots) {
    const int state = slot.state.load();
    if ((state == kTracked || state == kSignalled) && slot.pidfd >= 0) close(slot.pidfd);
    slot.pidfd = -1;
    slot.pid = 0;
    slot.state.store(kFree);
  }
}

namespace {

// Takes each tracked slot and sends SIGTERM; adds the pidfds of those signalled to `waiting`.
void signalTracked(pollfd (&waiting)[kCapacity], std::size_t& count) {
  for (Slot& slot : slots) {
    int expected = kTracked;
    if (!slot.state.compare_exchange_strong(expected, kSignalled)) continue;
    if (sendTerm(slot) && slot.pidfd >= 0) waiting[count++] = pollfd{slot.pidfd, POLLIN, 0};
  }
}

}  // namespace

void endDaemonChildren(Clock::time_point deadline) {
  pollfd waiting[kCapacity];
  std::size_t count = 0;
  signalTracked(waiting, count);
  while (count > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Short rounds: multiprocessing may start a worker in place of one that ended meanwhile.
    const int ready = poll(waiting, count, static_cast<int>(std::min<long>(left.count(), 5)));
    if (ready < 0 && errno != EINTR) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (waiting[i].revents == 0) waiting[kept++] = waiting[i];
    }
    count = kept;
    signalTracked(waiting, count);
  }
}

void signalNewDaemonChildren() {
  pollfd ignored[kCapacity];
  std::size_t count = 0;
  signalTracked(ignored, count);
}

}  // namespace corvex::hal::motor_safety
