#include "LineLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

namespace logging::detail {

namespace {

// spdlog's colours for its level names.
constexpr spdlog::string_view_t reset_colour = "\033[m";

void append(spdlog::memory_buf_t& out, const spdlog::memory_buf_t& line, std::size_t begin,
            std::size_t end) {
  out.append(line.data() + begin, line.data() + end);
}

void append(spdlog::memory_buf_t& out, spdlog::string_view_t text) {
  out.append(text.data(), text.data() + text.size());
}

// Straight to the descriptor, not through stdio: a forked child must never wait for a stream
// lock that a thread of its parent held at the fork (some runtimes keep their own lock per
// stream and do not reset it in the child). A console that is not writable now (a non-blocking
// pipe that is full, a closed descriptor) misses the rest of the line, as with stdio.
void print(const spdlog::memory_buf_t& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

ConsoleSink::ConsoleSink()
    : mutex_(spdlog::details::console_mutex::mutex()),
      formatter_(std::make_unique<spdlog::pattern_formatter>()),
      colours_(spdlog::details::os::in_terminal(stdout) &&
               spdlog::details::os::is_color_terminal()),
      level_colours_{"\033[37m", "\033[36m", "\033[32m", "\033[33m\033[1m", "\033[31m\033[1m",
                     "\033[1m\033[41m", reset_colour} {}

void ConsoleSink::write(const spdlog::details::log_msg& msg, const spdlog::memory_buf_t& line) {
  if (!(colours_ && msg.color_range_end > msg.color_range_start)) {
    print(line);
    return;
  }
  spdlog::memory_buf_t coloured;
  append(coloured, line, 0, msg.color_range_start);
  append(coloured, level_colours_[static_cast<std::size_t>(msg.level)]);
  append(coloured, line, msg.color_range_start, msg.color_range_end);
  append(coloured, reset_colour);
  append(coloured, line, msg.color_range_end, line.size());
  print(coloured);
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  msg.color_range_start = 0;
  msg.color_range_end = 0;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  write(msg, line);
}

void ConsoleSink::log_formatted(const spdlog::details::log_msg& msg,
                                const spdlog::memory_buf_t& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  write(msg, line);
}

// Every line is written out whole before log returns: nothing waits in a buffer.
void ConsoleSink::flush() {}

void ConsoleSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void ConsoleSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard<std::mutex> lock(mutex_);
  formatter_ = std::move(formatter);
}

LineLogger::LineLogger(std::string name, std::shared_ptr<ConsoleSink> console,
                       std::shared_ptr<SharedFileSink> file,
                       std::unique_ptr<spdlog::formatter> formatter)
    : spdlog::logger(std::move(name), spdlog::sinks_init_list{console, file}),
      console_(console.get()),
      file_(file.get()),
      formatter_(std::move(formatter)) {}

void LineLogger::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  bool formatted = false;
  const auto deliver = [&](spdlog::sinks::sink& sink) {
    if (!sink.should_log(msg.level)) {
      return;
    }
    try {
      if (&sink != console_ && &sink != file_) {
        sink.log(msg);
        return;
      }
      if (!formatted) {
        // Only the formatting is under this lock: a console that blocks must never keep a fork
        // (whose handler takes it) or another thread's formatting waiting.
        std::lock_guard<std::mutex> lock(line_mutex_);
        msg.color_range_start = 0;
        msg.color_range_end = 0;
        formatter_->format(msg, line);
        formatted = true;
      }
      if (&sink == console_) {
        console_->log_formatted(msg, line);
      } else {
        file_->log_formatted(msg, line);
      }
    } catch (const std::exception& error) {
      // What a sink could not write is reported by the logger's error handler, as spdlog's own
      // loop does; the other sinks still get the line.
      err_handler_(error.what());
    }
  };
  // The file first: a console that never drains (a pipe nobody reads) blocks the line there, and
  // by then it is in the file.
  for (auto& sink : sinks_) {
    if (sink.get() == file_) {
      deliver(*sink);
    }
  }
  for (auto& sink : sinks_) {
    if (sink.get() != file_) {
      deliver(*sink);
    }
  }
  if (should_flush_(msg)) {
    flush_();
  }
}

}  // namespace logging::detail
