#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "SharedFileSink.hpp"

namespace logging::detail {

// The colour console sink on standard output: the level column in the level's colour when
// standard output is a colour terminal, the text as it is otherwise. Shares spdlog's console
// lock, so that its lines and those of spdlog's own console sinks never mix.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  ConsoleSink();
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Writes a line that the logger has formatted already, colour range included.
  void log_formatted(const spdlog::details::log_msg& msg, const spdlog::memory_buf_t& line);

 private:
  void write(const spdlog::details::log_msg& msg, const spdlog::memory_buf_t& line);

  std::mutex& mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
  bool colours_;
  std::array<spdlog::string_view_t, spdlog::level::n_levels> level_colours_;
};

// The logger "core". It formats each line once and gives the text to its file sink, then to its
// console sink (any other sink formats for itself), so that both show the same text, the custom
// columns run once per line, and a blocked console never keeps a line out of the file.
class LineLogger final : public spdlog::logger {
 public:
  LineLogger(std::string name, std::shared_ptr<ConsoleSink> console,
             std::shared_ptr<SharedFileSink> file, std::unique_ptr<spdlog::formatter> formatter);

  // Held across fork by the fork handler, so that the child never inherits it locked.
  void lock_for_fork() { line_mutex_.lock(); }
  void unlock_after_fork() { line_mutex_.unlock(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;

 private:
  ConsoleSink* const console_;
  SharedFileSink* const file_;
  // The formatter keeps state between lines (the cached date); held while it formats.
  std::mutex line_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace logging::detail
