#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>

#include <spdlog/pattern_formatter.h>

namespace logging {

// The zero of the elapsed-time column in steady-clock nanoseconds; no_start_time while no clock
// was set. Read without a lock by every logging thread while init or initialize_timer sets it.
inline constexpr std::int64_t no_start_time = std::numeric_limits<std::int64_t>::min();
extern std::atomic<std::int64_t> start_time;

// The steady clock's current time in the unit of start_time.
std::int64_t steady_now_ns() noexcept;

// Appends "{:>9.3f}s" of the whole milliseconds in `elapsed` (truncated toward zero).
void format_elapsed(std::chrono::nanoseconds elapsed, spdlog::memory_buf_t& dest);

// Flag 'E': seconds since the logging clock started, "    0.000s" without a clock.
class ElapsedTimeFormatter final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& tm_time,
              spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

}  // namespace logging
