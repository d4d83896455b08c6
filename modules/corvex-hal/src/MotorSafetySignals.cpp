// The signal path: the handler, the watcher that acts on what it records, and the stand-ins that
// Python's signal table holds for the caught signals.
#include "MotorSafety.hpp"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "corvex/hal/motor/Motor.hpp"

namespace corvex::hal::motor_safety {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Posted by the handler, so that the watcher acts at once instead of at its next poll.
sem_t watcher_wake;

// Whether Python's table holds the stand-in for each caught signal while this library's handler
// is in place: a signal then also makes Python run the stand-in at its next check.
std::atomic<bool> stand_in_in_table[kCaughtCount] = {};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler reads stand_in_in_table, which needs a lock-free atomic");

// Sleeps until the handler posts or `timeout` has passed.
void waitForWake(std::chrono::nanoseconds timeout) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto until = std::chrono::seconds(deadline.tv_sec) +
                     std::chrono::nanoseconds(deadline.tv_nsec) + timeout;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until);
  deadline.tv_sec = static_cast<std::time_t>(seconds.count());
  deadline.tv_nsec = static_cast<long>((until - seconds).count());
  static_cast<void>(sem_clockwait(&watcher_wake, CLOCK_MONOTONIC, &deadline));
}

// An error that a Python signal handler raised inside this library's own Python calls while it
// loads (a Ctrl-C that came before the library took SIGINT over): the program's, which gets it
// once the module's import has run, as it would have without this library. After the load, it
// gets one at its next check.
PyObject* kept_type = nullptr;
PyObject* kept_value = nullptr;
PyObject* kept_traceback = nullptr;
bool loading = true;

extern "C" int raiseKeptError(void*) {
  PyErr_Restore(kept_type, kept_value, kept_traceback);
  kept_type = kept_value = kept_traceback = nullptr;
  return -1;
}

// False with the error set again when Python's queue of pending calls is full.
bool scheduleKeptError() {
  if (kept_type == nullptr || Py_AddPendingCall(raiseKeptError, nullptr) == 0) return true;
  PyErr_Restore(kept_type, kept_value, kept_traceback);
  kept_type = kept_value = kept_traceback = nullptr;
  return false;
}

// Takes the Python error set now for the program. False, with the error still set, when one is
// kept already or it cannot be handed over.
bool keepForProgram() {
  if (kept_type != nullptr) return false;
  PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
  return loading || scheduleKeptError();
}

}  // namespace

extern "C" void onTerminationSignal(int sig) {
  const int saved_errno = errno;
  // The part of the stop that a handler may do: lock-free stores, after which no command moves a
  // motor. Writing the stop into the motors takes the platform's locks, which the thread that
  // this handler interrupted may hold: that is the watcher's, which this wakes at once, and the
  // first thing it does.
  corvex::hal::motor::Motor::refuseMovingCommands();
  pending_signal.store(sig);
  sem_post(&watcher_wake);
  // Python runs the stand-in before the program's next line: a wait that this signal ended
  // (signal.pause, a call that failed with EINTR) goes into the stop, not on.
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    if (kCaughtSignals[i] == sig && stand_in_in_table[i].load()) PyErr_SetInterruptEx(sig);
  }
  errno = saved_errno;
}

void takeSignalsOver() {
  sem_init(&watcher_wake, 0, 0);
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    caught[i] = kCaughtSignals[i] == SIGTERM || !handlerIs(kCaughtSignals[i], SIG_IGN);
    if (caught[i]) std::signal(kCaughtSignals[i], onTerminationSignal);
  }
  // A Ctrl-C before this reached Python's own handler, whose KeyboardInterrupt would go off in
  // this library's own Python calls that follow: it is run here and kept for the program.
  if (Py_IsInitialized() && PyErr_CheckSignals() != 0 && !keepForProgram())
    PyErr_WriteUnraisable(nullptr);
}

void handOverKeptError() {
  loading = false;
  if (!scheduleKeptError()) PyErr_WriteUnraisable(nullptr);
}

void wakeWatcher() { sem_post(&watcher_wake); }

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

// On the watcher or in the stand-in that Python calls. The end stops the motors before anything
// else (see endBySignal).
[[noreturn]] void stopForSignal(int sig) { endBySignal(sig); }

void signalWatcherLoop(SignalWatcher* watcher) {
  while (watcher->watcher_running.load(std::memory_order_seq_cst)) {
    if (const int sig = pending_signal.load(); sig != 0) stopForSignal(sig);
    // Ending lets the process end with its last thread; the exit step then runs here.
    if (lastThreadOfForkedChild()) return;
    waitForWake(kPollInterval);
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
}

PyMethodDef stop_def{"motor_safety_stop", stopFromPython, METH_VARARGS,
                     "Disable all motors, then end the process by the signal."};

// Held for good, so that every report names the same object.
PyObject* standIn() {
  static PyObject* const stand_in = PyCFunction_New(&stop_def, nullptr);
  return stand_in;
}

// signal.signal first runs the Python handlers of signals that came before it and fails with
// what they raise, changing nothing. That error is the program's (see keepForProgram), and the
// call is made again.
bool setPythonHandler(PyObject* signal_module, int sig, PyObject* handler) {
  if (PyRef(PyObject_CallMethod(signal_module, "signal", "iO", sig, handler))) return true;
  if (PyErr_ExceptionMatches(PyExc_ValueError) || !keepForProgram()) return false;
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
    stand_in_in_table[i].store(true);
    // Recorded before that: the main thread still goes into the stop at its next check.
    if (pending_signal.load() == kCaughtSignals[i]) PyErr_SetInterruptEx(kCaughtSignals[i]);
  }
  return true;
}

extern "C" int installStandInsOnMainThread(void*) {
  if (!installStandIns()) PyErr_WriteUnraisable(nullptr);
  return 0;
}

// _signal.signal as the program found it; signal.signal calls it through the module attribute.
PyObject* python_set_handler = nullptr;

// A program that puts the stand-in back (a handler it saved) gets this library's handler back
// too: through Python's own, the stop would wait for the main thread's next check, which a long
// C call that holds the interpreter lock puts off for as long as it runs.
extern "C" PyObject* setHandler(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* const previous = PyObject_Call(python_set_handler, args, kwargs);
  int sig = 0;
  PyObject* handler = nullptr;
  if (previous == nullptr || kwargs != nullptr || !PyArg_ParseTuple(args, "iO", &sig, &handler)) {
    if (previous != nullptr) PyErr_Clear();
    return previous;
  }
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    if (kCaughtSignals[i] != sig || !caught[i] || handler != standIn()) continue;
    std::signal(sig, onTerminationSignal);
    stand_in_in_table[i].store(true);
  }
  return previous;
}

// Takes the place of _signal.signal, with its name, signature and text. False with a Python error
// set.
bool wrapSetHandler() {
  PyRef signal_module(PyImport_ImportModule("_signal"));
  PyRef original(signal_module ? PyObject_GetAttrString(signal_module.get(), "signal") : nullptr);
  PyRef signature(original ? PyObject_GetAttrString(original.get(), "__text_signature__")
                           : nullptr);
  PyRef doc(signature ? PyObject_GetAttrString(original.get(), "__doc__") : nullptr);
  if (!doc) return false;
  const char* const signature_text = PyUnicode_Check(signature.get())
                                         ? PyUnicode_AsUTF8(signature.get()) : "";
  const char* const doc_text = PyUnicode_Check(doc.get()) ? PyUnicode_AsUTF8(doc.get()) : "";
  if (signature_text == nullptr || doc_text == nullptr) return false;
  // Held for good, as the function that points to them.
  static const std::string* const text =
      new std::string(std::string("signal") + signature_text + "\n--\n\n" + doc_text);
  static PyMethodDef set_handler_def{"signal", reinterpret_cast<PyCFunction>(
                                                   reinterpret_cast<void (*)()>(setHandler)),
                                     METH_VARARGS | METH_KEYWORDS, text->c_str()};
  PyRef module_name(PyUnicode_FromString("_signal"));
  PyRef wrapper(module_name ? PyCFunction_NewEx(&set_handler_def, signal_module.get(),
                                                module_name.get())
                            : nullptr);
  if (!wrapper || PyObject_SetAttrString(signal_module.get(), "signal", wrapper.get()) != 0)
    return false;
  python_set_handler = original.get();
  Py_INCREF(python_set_handler);
  return true;
}

// Python's finalization gives each signal whose table entry is a callable its default action
// back, well before the exit step: a signal then would end the process with the motors running.
// As Python's last atexit callback (registered at load, before the program's later ones), this
// takes the stand-in, or a handler of the program's own, out of the table and leaves those
// signals to onTerminationSignal: the program has ended, and a signal now stops the motors.
extern "C" PyObject* keepSignalsThroughFinalization(PyObject*, PyObject*) {
  PyRef signal_module(PyImport_ImportModule("_signal"));
  PyRef ignore(signal_module ? PyObject_GetAttrString(signal_module.get(), "SIG_IGN") : nullptr);
  if (!ignore) return nullptr;
  // Python finalizes from here: a signal is left to the watcher alone.
  for (auto& in_table : stand_in_in_table) in_table.store(false);
  for (std::size_t i = 0; i < kCaughtCount; ++i) {
    if (!caught[i]) continue;
    PyRef current(PyObject_CallMethod(signal_module.get(), "getsignal", "i", kCaughtSignals[i]));
    if (!current) return nullptr;
    // SIG_DFL and SIG_IGN are numbers; None is a handler not set from Python.
    if (current.get() != standIn() && !PyCallable_Check(current.get())) continue;
    // Ignored for the moment between the two calls: a signal lost then still leaves the motors
    // to the exit step, where the default action would not.
    if (!setPythonHandler(signal_module.get(), kCaughtSignals[i], ignore.get())) return nullptr;
    std::signal(kCaughtSignals[i], onTerminationSignal);
  }
  Py_RETURN_NONE;
}

}  // namespace

void registerStandIns() {
  if (!wrapSetHandler()) PyErr_WriteUnraisable(nullptr);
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
