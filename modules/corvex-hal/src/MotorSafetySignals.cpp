// The signal path: the handler, the watcher that acts on what it records, the disable within a
// deadline, and the stand-ins that Python's signal table holds for the caught signals.
#include "MotorSafety.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvex::hal::motor_safety {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// How long the signal path waits for the disable and its line before the signal takes its
// default effect anyway. The motors are stopped before the line is logged, and logging can block
// for good (a console pipe that nobody reads).
constexpr auto kDisableDeadline = std::chrono::milliseconds(200);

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

}  // namespace

extern "C" void onTerminationSignal(int sig) { pending_signal.store(sig); }

bool handlerIs(int sig, void (*handler)(int)) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == handler;
}

void restoreDefaultActions(bool (&restored)[kCaughtCount]) {
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    restored[i] = caught[i] && handlerIs(kCaughtSignals[i], onTerminationSignal);
    if (restored[i]) std::signal(kCaughtSignals[i], SIG_DFL);
  }
}

// On the watcher or in the stand-in that Python calls.
void stopForSignal(int sig) {
  disableMotorsOnceWithDeadline();
  endBySignal(sig);
}

void signalWatcherLoop(SignalWatcher* watcher) {
  while (watcher->watcher_running.load(std::memory_order_seq_cst)) {
    if (const int sig = pending_signal.load(); sig != 0) {
      stopForSignal(sig);
      return;
    }
    // Ending lets the process end with its last thread; the exit step then runs here.
    if (lastThreadOfForkedChild()) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

namespace {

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

}  // namespace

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

}  // namespace corvex::hal::motor_safety
