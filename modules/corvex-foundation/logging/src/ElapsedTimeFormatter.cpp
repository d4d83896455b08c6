/*
 * Keeps one process-wide steady-clock start time in nanoseconds and renders the '%E' column as the
 * seconds since it, with three decimals and right-aligned to ten characters. The start is stored
 * by init and initialize_timer. Before any start has been stored, the formatter writes a fixed
 * zero.
 */
#include "logging/ElapsedTimeFormatter.hpp"

#include <cstddef>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace logging {

std::atomic<std::int64_t> start_time{no_start_time};

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void format_elapsed(std::chrono::nanoseconds elapsed, spdlog::memory_buf_t& dest) {
  // Integer division truncates, so 1'234'567'890 ns gives 1234 ms, which is written as "
  // 1.234s".
  const std::int64_t milliseconds = elapsed.count() / 1'000'000;
  // A negative span happens when the clock reads earlier than the stored start; it goes through
  // fmt on a double instead of the digit loop.
  if (milliseconds < 0) {
    fmt::format_to(fmt::appender(dest), FMT_COMPILE("{:>9.3f}s"),
                   static_cast<double>(milliseconds) / 1000.0);
    return;
  }
  // The text of "{:>9.3f}s" for milliseconds / 1000.0, written from the integer: the division is
  // exact to three decimals for every count that fits in 64-bit nanoseconds, and this runs twice
  // per line.
  char text[32];
  char* const end = text + sizeof(text);
  char* first = end;
  *--first = 's';
  auto whole = static_cast<std::uint64_t>(milliseconds);
  for (int digit = 0; digit < 3; ++digit, whole /= 10) {
    *--first = static_cast<char>('0' + whole % 10);
  }
  *--first = '.';
  // This runs at least once, so 0 ms still gets its "0" before the point: "    0.000s".
  do {
    *--first = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  // This is the nine-character field of "{:>9.3f}" plus the 's'. A longer number is never cut,
  // only left unpadded.
  constexpr std::ptrdiff_t width = 10;
  while (end - first < width) {
    *--first = ' ';
  }
  dest.append(first, end);
}

void ElapsedTimeFormatter::format(const spdlog::details::log_msg&, const std::tm&,
                                  spdlog::memory_buf_t& dest) {
  const std::int64_t start = start_time.load(std::memory_order_acquire);
  if (start == no_start_time) {
    constexpr std::string_view no_clock = "    0.000s";
    dest.append(no_clock.data(), no_clock.data() + no_clock.size());
    return;
  }
  format_elapsed(std::chrono::nanoseconds(steady_now_ns() - start), dest);
}

std::unique_ptr<spdlog::custom_flag_formatter> ElapsedTimeFormatter::clone() const {
  return std::make_unique<ElapsedTimeFormatter>();
}

}  // namespace logging
