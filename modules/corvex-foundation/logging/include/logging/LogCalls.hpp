#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/Filters.hpp"
#include "logging/Level.hpp"

namespace logging {

// Writes `message` as plain text (no placeholder processing) with `filepath` shown in the source
// column. Applies no filter; starts logging when it has not started yet.
void log_with_source(Level level, const char* filepath, std::string_view message);

// The logging pattern of native code: the message is formatted only when the filter passes it.
template <typename... Args>
void log_formatted(Level level, const char* filter_path, const char* source_path,
                   fmt::format_string<Args...> format, Args&&... args) {
  if (!is_enabled_for(level, filter_path)) {
    return;
  }
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  log_with_source(level, source_path, message);
}

// Without arguments the literal text is written unformatted, braces included.
void log_formatted(Level level, const char* filter_path, const char* source_path,
                   std::string_view message);

}  // namespace logging
