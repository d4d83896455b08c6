/*
 * Converts a library Level to spdlog's level and passes a message to the shared logger, with the
 * caller's source path set for the thread while spdlog formats and writes it. log_formatted first
 * checks whether the level is enabled for a filter path. log_with_source returns without writing
 * when startup fails, when there is no logger, or once shutdown is flagged.
 */
#include "logging/LogCalls.hpp"

#include <memory>

#include <spdlog/logger.h>

#include "Flusher.hpp"
#include "State.hpp"
#include "logging/Core.hpp"
#include "logging/SourceFileFormatter.hpp"

namespace logging {

namespace {

// Resets the thread's source path even when a sink throws past spdlog's own handler.
class SourceFileScope {
 public:
  explicit SourceFileScope(const char* path) noexcept { current_source_file = path; }
  ~SourceFileScope() { current_source_file = ""; }
  SourceFileScope(const SourceFileScope&) = delete;
  SourceFileScope& operator=(const SourceFileScope&) = delete;
};

}  // namespace

spdlog::level::level_enum to_spdlog_level(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::critical: return spdlog::level::critical;
    case Level::off: return spdlog::level::off;
  }
  // Reached only for a value outside the listed enumerators, which is logged at info.
  return spdlog::level::info;
}

void log_with_source(Level level, const char* filepath, std::string_view message) {
  if (!detail::ensure_started()) {
    return;
  }
  detail::restart_flusher_after_fork();
  // Our own reference keeps logger and sinks alive should shutdown run meanwhile.
  const std::shared_ptr<spdlog::logger> logger = detail::writer();
  // The shutdown flag is read after the reference is taken, so a shutdown flagged before this
  // point skips the line.
  if (!logger || shut_down.load(std::memory_order_acquire)) {
    return;
  }
  const SourceFileScope scope(filepath != nullptr ? filepath : "");
  logger->log(to_spdlog_level(level), spdlog::string_view_t(message.data(), message.size()));
}

void log_formatted(Level level, const char* filter_path, const char* source_path,
                   std::string_view message) {
  if (is_enabled_for(level, filter_path)) {
    log_with_source(level, source_path, message);
  }
}

}  // namespace logging
