#include "logging/Core.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "Flusher.hpp"
#include "State.hpp"
#include "logging/ElapsedTimeFormatter.hpp"
#include "logging/SourceFileFormatter.hpp"

namespace logging {

std::atomic<bool> initialized{false};
std::atomic<bool> shut_down{false};

namespace detail {
std::atomic<bool> state_gone{false};
std::atomic<bool> starting{false};
}  // namespace detail

namespace {

constexpr const char* log_folder = ".zintra/logs";
constexpr const char* log_file = "corvex.log";
constexpr std::size_t max_file_size = 5'242'880;
constexpr std::size_t rotated_files = 3;
constexpr const char* line_pattern = "%Y-%m-%d %H:%M:%S | %E | %^%-8l%$ | %* | %v";
constexpr const char* no_core_message =
    "logging::init() must be called before using logging::core()";

// Never destroyed, so that init and shutdown stay usable from exit handlers.
std::mutex& init_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Constructed right after the registry, hence destroyed right before it at exit.
struct ExitWatch {
  ExitWatch() {
    spdlog::details::registry::instance();
    detail::construct_filter_tables();
    detail::construct_repository_root_cache();
  }
  ~ExitWatch() {
    detail::state_gone.store(true, std::memory_order_release);
    detail::stop_flusher();
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
};

void run_init_steps() {
  start_time.store(steady_now_ns(), std::memory_order_release);

  const std::filesystem::path folder{log_folder};
  std::filesystem::create_directories(folder);

  auto console =
      std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
  console->set_level(spdlog::level::trace);

  auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (folder / log_file).string(), max_file_size, rotated_files, false);
  file->set_level(spdlog::level::trace);

  // The custom flags must exist before set_pattern compiles the pattern.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               spdlog::details::os::default_eol);
  formatter->add_flag<ElapsedTimeFormatter>('E').add_flag<SourceFileFormatter>('*');
  formatter->set_pattern(line_pattern);
  console->set_formatter(formatter->clone());
  file->set_formatter(std::move(formatter));

  auto logger = std::make_shared<spdlog::logger>("core", spdlog::sinks_init_list{console, file});
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);

  spdlog::set_default_logger(logger);
  detail::start_flusher(logger);

  logger->info("Logging to directory: {}", std::filesystem::absolute(folder).string());
}

}  // namespace

void prepare_exit_safe_state() {
  if (detail::logging_state_gone()) {
    return;
  }
  static ExitWatch watch;
}

void init() {
  if (detail::logging_state_gone()) {
    return;
  }
  prepare_exit_safe_state();
  std::lock_guard<std::mutex> lock(init_mutex());
  if (initialized.load()) {
    return;
  }
  detail::starting.store(true);
  initialized.store(true);
  struct Finished {
    ~Finished() { detail::starting.store(false, std::memory_order_release); }
  } finished;
  run_init_steps();
}

std::shared_ptr<spdlog::logger> core() {
  if (!detail::logging_state_gone()) {
    prepare_exit_safe_state();
    detail::restart_flusher_after_fork();
    if (auto logger = spdlog::get("core")) {
      return logger;
    }
  }
  throw std::runtime_error(no_core_message);
}

void shutdown() {
  shut_down.store(true);
  if (detail::logging_state_gone()) {
    initialized.store(false);
    return;
  }
  prepare_exit_safe_state();
  // Serialised with init, so a start that is under way is not torn down half-built.
  std::lock_guard<std::mutex> lock(init_mutex());
  detail::stop_flusher();
  spdlog::shutdown();
  initialized.store(false);
}

void initialize_timer() { start_time.store(steady_now_ns(), std::memory_order_release); }

}  // namespace logging
