#pragma once

#include <cstdint>

#include <spdlog/common.h>

namespace logging {

// Thresholds compare these numbers as signed values, so a value outside the named range still
// takes part in filtering.
enum class Level : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  warn = 3,
  error = 4,
  critical = 5,
  off = 6
};

// The spdlog level a message is written at; a value outside trace..off is written at info.
spdlog::level::level_enum to_spdlog_level(Level level);

}  // namespace logging
