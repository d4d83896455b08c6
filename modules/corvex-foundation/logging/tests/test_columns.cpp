/*
 * Tests the two custom columns of a log line and the level mapping. format_elapsed writes seconds
 * with three decimals, right-aligned in nine columns plus "s". ElapsedTimeFormatter counts from
 * the global start_time, and SourceFileFormatter pads the shortened source path to thirty bytes.
 * The fixtures save or reset the global start time and the thread's current source file, so that
 * no test leaks state into the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "logging/ElapsedTimeFormatter.hpp"
#include "logging/Level.hpp"
#include "logging/SourceFileFormatter.hpp"

namespace {

using namespace std::chrono_literals;

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  spdlog::memory_buf_t buffer;
  logging::format_elapsed(elapsed, buffer);
  return fmt::to_string(buffer);
}

// 999'999ns is just under a millisecond and reads 0.000, and 100'000s takes eleven characters,
// wider than nine but kept whole.
TEST(ElapsedColumn, WholeMillisecondsRightAlignedInNineColumns) {
  const struct {
    std::chrono::nanoseconds elapsed;
    const char* expected;
  } cases[] = {
      {0ns, "    0.000s"},
      {999'999ns, "    0.000s"},  // truncated, not rounded
      {1ms, "    0.001s"},
      {3517ms + 999'999ns, "    3.517s"},
      {99'999'999ms, "99999.999s"},
      {100'000s, "100000.000s"},  // the column grows, it is never cut
      {123'456s, "123456.000s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(elapsed_text(c.elapsed), c.expected);
  }
}

TEST(ElapsedColumn, MatchesTheDecimalFormatOfTheSecondsEverywhere) {
  // The values are negatives, every millisecond below 3000, a series growing by 7 with neighbours,
  // and the largest count of milliseconds whose nanoseconds still fit in int64.
  std::vector<std::int64_t> milliseconds = {-1'000'001, -1'000, -1};
  for (std::int64_t ms = 0; ms < 3'000; ++ms) {
    milliseconds.push_back(ms);
  }
  // Keeping ms below the bound divided by 7 stops ms * 7 from passing the largest value that fits.
  for (std::int64_t ms = 1; ms < INT64_MAX / 1'000'000 / 7; ms *= 7) {
    milliseconds.insert(milliseconds.end(), {ms * 3 - 1, ms * 5 + 999, ms * 7});
  }
  milliseconds.push_back(INT64_MAX / 1'000'000);
  for (const std::int64_t ms : milliseconds) {
    SCOPED_TRACE(ms);
    // Up to a millisecond more must not change the text (truncation), where that still fits.
    const bool room = ms >= 0 && ms < INT64_MAX / 1'000'000;
    EXPECT_EQ(elapsed_text(std::chrono::milliseconds(ms) + 999'999ns * room),
              fmt::format("{:>9.3f}s", static_cast<double>(ms) / 1000.0));
  }
}

class ClockState : public ::testing::Test {
 protected:
  void TearDown() override { logging::start_time.store(saved_); }

  std::string column() {
    spdlog::memory_buf_t buffer;
    logging::ElapsedTimeFormatter().format(spdlog::details::log_msg{}, std::tm{}, buffer);
    return fmt::to_string(buffer);
  }

  // Initialized when the fixture is built, before the test body changes start_time.
  std::int64_t saved_ = logging::start_time.load();
};

TEST_F(ClockState, WithoutAClockTheColumnReadsZero) {
  logging::start_time.store(logging::no_start_time);
  EXPECT_EQ(column(), "    0.000s");
}

TEST_F(ClockState, TheColumnCountsFromTheStartTime) {
  // The start is set 123456 s before now. Time passes before formatting, so only the eleven
  // characters and the leading "123456.0" are checked.
  logging::start_time.store(logging::steady_now_ns() -
                            std::chrono::nanoseconds(123'456s).count());
  const std::string text = column();
  EXPECT_EQ(text.size(), 11u) << text;
  EXPECT_EQ(text.rfind("123456.0", 0), 0u) << text;
}

class SourceColumn : public ::testing::Test {
 protected:
  // current_source_file is thread_local and persists, so it is reset after each test.
  void TearDown() override { logging::current_source_file = ""; }

  std::string column(const char* path) {
    logging::current_source_file = path;
    spdlog::memory_buf_t buffer;
    logging::SourceFileFormatter().format(spdlog::details::log_msg{}, std::tm{}, buffer);
    return fmt::to_string(buffer);
  }
};

TEST_F(SourceColumn, ShortenedPathFilledToThirtyBytes) {
  const std::string long_name(40, 'n');
  const std::string long_path = "corvex/" + long_name;
  const std::string exact_path = "corvex/" + std::string(30, 'e');
  // Null and empty paths fill thirty spaces, and so does "x/corvex/", which shortens to no text.
  // "h.Analog" is 8 bytes, so 22 spaces follow it. The 30-byte path gets no padding, and the
  // 40-byte name is not cut.
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {nullptr, std::string(30, ' ')},
      {"", std::string(30, ' ')},
      {"x/corvex/", std::string(30, ' ')},
      {"modules/corvex-hal/src/Analog", "h.Analog" + std::string(22, ' ')},
      // Same length as the row before: the thread's memo of the last path must not answer.
      {"modules/corvex-hal/src/Servos", "h.Servos" + std::string(22, ' ')},
      {exact_path.c_str(), std::string(30, 'e')},
      {long_path.c_str(), long_name},  // longer stays whole
      // Bytes are counted: four two-byte characters take eight of the thirty.
      {"corvex/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(22, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
    EXPECT_EQ(column(c.path), c.expected);
  }
}

TEST(ToSpdlogLevel, NamedLevelsMapOneToOneOthersToInfo) {
  const struct {
    std::int32_t level;
    spdlog::level::level_enum expected;
  } cases[] = {
      {0, spdlog::level::trace},    {1, spdlog::level::debug},
      {2, spdlog::level::info},     {3, spdlog::level::warn},
      {4, spdlog::level::err},      {5, spdlog::level::critical},
      {6, spdlog::level::off},      {7, spdlog::level::info},
      {-1, spdlog::level::info},    {INT32_MIN, spdlog::level::info},
      {INT32_MAX, spdlog::level::info},
  };
  // Levels 0 to 6 map in order from trace to off, and any other value, including both int32
  // extremes, maps to info.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(logging::to_spdlog_level(static_cast<logging::Level>(c.level)), c.expected);
  }
}

}  // namespace
