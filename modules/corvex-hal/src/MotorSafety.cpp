// The motor-safety stop's set-up at load, and the one-time disable that its paths share.
#include "MotorSafety.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvex/hal/PortRegistry.hpp"
#include "corvex/hal/motor/Motor.hpp"
#include "logging/Logging.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal::motor_safety {

using corvex::hal::motor::Motor;

bool caught[kCaughtCount] = {};
std::atomic<int> pending_signal{0};
std::atomic<bool> motors_disabled{false};
std::atomic<bool> disable_finished{false};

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

PyRef loadedModule(const char* name) {
  PyRef key(PyUnicode_FromString(name));
  return PyRef(key ? PyImport_GetModule(key.get()) : nullptr);
}

PyRef callWithKeyword(PyObject* callable, PyObject* args, const char* keyword, PyObject* value) {
  PyRef kwargs(callable && args && value ? Py_BuildValue("{s:O}", keyword, value) : nullptr);
  return PyRef(kwargs ? PyObject_Call(callable, args, kwargs.get()) : nullptr);
}

SignalWatcher::SignalWatcher() {
  // Reached before any exit handler is registered, so each one outlives those handlers.
  corvex::hal::ensurePortRegistries();
  logging::prepare_exit_safe_state();

  std::atexit(disableMotorsAtExit);
  // The interpreter's last step, after Python's own atexit callbacks: an interpreter that
  // finalizes and then ends the process without exit() runs no exit handler (an uncaught
  // KeyboardInterrupt ends it by SIGINT). When its table is full (-1), the exit handlers remain.
  if (Py_IsInitialized()) static_cast<void>(Py_AtExit(disableMotorsAtInterpreterEnd));
  takeSignalsOver();
  // A failure to start leaves this object unconstructed, so no exit step gets registered and
  // disableMotorsAtExit does the disabling alone.
  signal_watcher = std::make_unique<std::thread>(signalWatcherLoop, this);
  self = this;
  // A forked child inherits the handler but not the thread. The atfork handler only drops the
  // parent's state; the child's own watcher is started once fork has returned (see
  // registerForkHooks), never from inside fork.
  pthread_atfork(blockCaughtSignalsForFork, unblockCaughtSignalsAfterFork,
                 forgetParentWatcherInChild);
}

void registerWithPython() {
  static bool registered = false;
  // Not when the watcher could not start: signals are then only recorded.
  if (registered || SignalWatcher::self == nullptr) return;
  registered = true;
  registerForkHooks();
  registerStandIns();
}

namespace {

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

}  // namespace corvex::hal::motor_safety
