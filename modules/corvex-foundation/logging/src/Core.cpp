#include "logging/Core.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <utility>

#include <spdlog/details/console_globals.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "Flusher.hpp"
#include "LineLogger.hpp"
#include "SharedFileSink.hpp"
#include "State.hpp"
#include "logging/ElapsedTimeFormatter.hpp"
#include "logging/SourceFileFormatter.hpp"

namespace logging {

std::atomic<bool> initialized{false};
std::atomic<bool> shut_down{false};

namespace detail {
void (*lazy_start_probe)() = nullptr;
}  // namespace detail

namespace {

constexpr const char* log_folder = ".zintra/logs";
constexpr const char* log_file = "corvex.log";
constexpr std::size_t max_file_size = 5'242'880;
constexpr std::size_t rotated_files = 3;
constexpr const char* line_pattern = "%Y-%m-%d %H:%M:%S | %E | %^%-8l%$ | %* | %v";
constexpr const char* no_core_message =
    "logging::init() must be called before using logging::core()";

// The module's logging state. Never destroyed, so that exit handlers log like any other code
// whatever the order of static destruction; nothing in it holds unwritten lines.
struct CoreState {
  // Start, shutdown and the lazy start; the start runs its body under it.
  std::mutex init_mutex;
  // The handles below; log calls copy them and write through the copy.
  std::mutex logger_mutex;
  std::shared_ptr<detail::LineLogger> core;
  std::shared_ptr<spdlog::logger> writer;
  std::shared_ptr<detail::SharedFileSink> file_sink;
  // What the fork handler holds locked across fork.
  detail::LineLogger* logger_held_for_fork = nullptr;
  detail::SharedFileSink* sink_held_for_fork = nullptr;
};

CoreState* created_state = nullptr;

// Every lock a logging call may hold is taken before fork and released in both processes, so a
// child never inherits one locked by a thread it does not have.
void lock_for_fork() {
  CoreState& state = *created_state;
  state.init_mutex.lock();
  detail::lock_flusher_for_fork();
  state.logger_mutex.lock();
  state.logger_held_for_fork = state.core.get();
  if (state.logger_held_for_fork != nullptr) {
    state.logger_held_for_fork->lock_for_fork();
  }
  state.sink_held_for_fork = state.file_sink.get();
  if (state.sink_held_for_fork != nullptr) {
    state.sink_held_for_fork->lock_for_fork();
  }
}

void unlock_after_fork() {
  CoreState& state = *created_state;
  if (state.sink_held_for_fork != nullptr) {
    state.sink_held_for_fork->unlock_after_fork();
  }
  if (state.logger_held_for_fork != nullptr) {
    state.logger_held_for_fork->unlock_after_fork();
  }
  state.logger_mutex.unlock();
  detail::unlock_flusher_after_fork();
  state.init_mutex.unlock();
}

void unlock_in_child() {
  unlock_after_fork();
  // The console may have been written by a thread of the parent at the fork; the C library
  // resets its own stream locks in the child the same way.
  new (&spdlog::details::console_mutex::mutex()) std::mutex;
  detail::fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The last exit handler of this module that may log (made with the state, before any of them is
// registered): the folder's last writer removes the shared record.
void retire_record_at_exit() { release_folder_record(); }

CoreState& state() {
  static CoreState* const created = [] {
    created_state = new CoreState;
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_in_child);
    std::atexit(retire_record_at_exit);
    return created_state;
  }();
  return *created;
}

// Like spdlog's own default logger: console only, spdlog's line pattern, level info.
std::shared_ptr<spdlog::logger> plain_console_logger() {
  static auto* const logger = new std::shared_ptr<spdlog::logger>(std::make_shared<spdlog::logger>(
      "", std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>()));
  return *logger;
}

void publish(CoreState& state, std::shared_ptr<detail::LineLogger> core,
             std::shared_ptr<detail::SharedFileSink> file_sink) {
  std::lock_guard<std::mutex> lock(state.logger_mutex);
  state.writer = core;
  state.core = std::move(core);
  state.file_sink = std::move(file_sink);
}

void run_init_steps(CoreState& state) {
  start_time.store(steady_now_ns(), std::memory_order_release);

  const std::filesystem::path folder{log_folder};
  std::filesystem::create_directories(folder);

  auto console = std::make_shared<detail::ConsoleSink>();
  console->set_level(spdlog::level::trace);

  auto file =
      std::make_shared<detail::SharedFileSink>(folder, log_file, max_file_size, rotated_files);
  file->set_level(spdlog::level::trace);

  // The custom flags must exist before set_pattern compiles the pattern.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               spdlog::details::os::default_eol);
  formatter->add_flag<ElapsedTimeFormatter>('E').add_flag<SourceFileFormatter>('*');
  formatter->set_pattern(line_pattern);
  console->set_formatter(formatter->clone());
  // The logger formats each line once, with a clone of its own, for both sinks.
  auto line_formatter = formatter->clone();
  file->set_formatter(std::move(formatter));

  auto logger =
      std::make_shared<detail::LineLogger>("core", console, file, std::move(line_formatter));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);

  publish(state, logger, file);
  detail::start_flusher(logger);

  logger->info("Logging to directory: {}", std::filesystem::absolute(folder).string());
}

// With the init mutex held and logging not started. Whatever happens, the start is not tried
// again until a shutdown.
void run_init(CoreState& state) {
  struct MarkStarted {
    ~MarkStarted() { initialized.store(true, std::memory_order_release); }
  } mark_started;
  try {
    run_init_steps(state);
  } catch (...) {
    std::lock_guard<std::mutex> lock(state.logger_mutex);
    if (!state.writer) {
      state.writer = plain_console_logger();
    }
    throw;
  }
}

}  // namespace

namespace detail {

bool start_lazily() {
  if (lazy_start_probe != nullptr) {
    lazy_start_probe();
  }
  CoreState& core_state = state();
  std::lock_guard<std::mutex> lock(core_state.init_mutex);
  // Checked again here: a shutdown that ran since the caller looked must keep it silent.
  if (shut_down.load(std::memory_order_acquire)) {
    return false;
  }
  if (!initialized.load(std::memory_order_acquire)) {
    run_init(core_state);
  }
  return true;
}

std::shared_ptr<spdlog::logger> writer() {
  CoreState& core_state = state();
  std::lock_guard<std::mutex> lock(core_state.logger_mutex);
  return core_state.writer;
}

}  // namespace detail

void prepare_exit_safe_state() { state(); }

void release_folder_record() {
  CoreState& core_state = state();
  std::shared_ptr<detail::SharedFileSink> sink;
  {
    // Waited for a bounded time only, as the sink's own lock is: the process may be ending by a
    // signal while a fork holds this one, itself waiting for a writer stuck in a write.
    std::unique_lock<std::mutex> lock(core_state.logger_mutex, std::try_to_lock);
    for (int attempt = 0; !lock.owns_lock(); ++attempt) {
      if (attempt == 100) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.try_lock();
    }
    sink = core_state.file_sink;
  }
  if (sink) {
    sink->retire_record();
  }
}

void init() {
  CoreState& core_state = state();
  std::lock_guard<std::mutex> lock(core_state.init_mutex);
  if (!initialized.load(std::memory_order_acquire)) {
    run_init(core_state);
  }
}

std::shared_ptr<spdlog::logger> core() {
  detail::restart_flusher_after_fork();
  CoreState& core_state = state();
  std::lock_guard<std::mutex> lock(core_state.logger_mutex);
  if (!core_state.core) {
    throw std::runtime_error(no_core_message);
  }
  return core_state.core;
}

void shutdown() {
  CoreState& core_state = state();
  std::lock_guard<std::mutex> lock(core_state.init_mutex);
  shut_down.store(true, std::memory_order_release);
  detail::stop_flusher();
  // Calls that copied a handle finish their line with it; the file closes with the last copy.
  publish(core_state, nullptr, nullptr);
  initialized.store(false, std::memory_order_release);
}

void initialize_timer() { start_time.store(steady_now_ns(), std::memory_order_release); }

}  // namespace logging
