#include <atomic>
#include <chrono>
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "corvex/hal/PortRegistry.hpp"
#include "corvex/hal/motor/Motor.hpp"
#include "logging/Logging.hpp"

namespace {

using corvex::hal::motor::Motor;

volatile std::sig_atomic_t pending_signal = 0;
std::atomic<bool> motors_disabled{false};

constexpr auto kPollInterval = std::chrono::milliseconds(5);

void disableMotorsOnce() {
  bool expected = false;
  if (motors_disabled.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    Motor::disableAll();
  }
}

extern "C" void onTerminationSignal(int sig) { pending_signal = sig; }

void disableMotorsAtExit() { disableMotorsOnce(); }

// The signal's default action ends the process without flushing stdio buffers, so without this
// the disable line (and whatever else was pending) would never reach the log file.
void flushLog() {
  try {
    logging::core()->flush();
  } catch (const std::runtime_error&) {
    // No logger: nothing was written, so nothing is pending.
  }
}

struct SignalWatcher;
void signalWatcherLoop(SignalWatcher* watcher);
void restartWatcherInChild();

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
    signal_watcher = std::thread(signalWatcherLoop, this);
    // A forked child inherits the handler but not the thread; without a watcher of its own it
    // would record SIGINT and SIGTERM and otherwise ignore them.
    self = this;
    pthread_atfork(nullptr, nullptr, restartWatcherInChild);
  }

  ~SignalWatcher() { stopSignalWatcher(); }

  void stopSignalWatcher() {
    watcher_running.exchange(false, std::memory_order_seq_cst);
    if (signal_watcher.joinable()) signal_watcher.join();
    disableMotorsOnce();
  }

  std::atomic<bool> watcher_running{true};
  std::thread signal_watcher;
  static inline SignalWatcher* self = nullptr;
};

void restartWatcherInChild() {
  SignalWatcher* watcher = SignalWatcher::self;
  if (watcher == nullptr || !watcher->watcher_running.load()) return;
  // The parent's thread does not exist here: forget its handle, start this process's own.
  if (watcher->signal_watcher.joinable()) watcher->signal_watcher.detach();
  try {
    watcher->signal_watcher = std::thread(signalWatcherLoop, watcher);
  } catch (const std::system_error&) {
    // As at load: signals are then only recorded and the motors are disabled at exit.
  }
}

void signalWatcherLoop(SignalWatcher* watcher) {
  while (watcher->watcher_running.load(std::memory_order_seq_cst)) {
    const int sig = pending_signal;
    if (sig == 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    disableMotorsOnce();
    flushLog();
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
  } catch (const std::system_error&) {
    // No watcher thread: signals are only recorded and the motors are disabled at exit.
    return false;
  }
  return true;
}

[[maybe_unused]] const bool motor_safety_installed = installMotorSafety();

}  // namespace
