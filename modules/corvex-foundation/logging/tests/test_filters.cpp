/*
 * Checks how is_enabled_for decides. A file filter keyed by the text after the last slash or
 * backslash comes first, then the first package, in list order, whose text is a fragment of the
 * path, then the global threshold. The tables are process-wide, so the fixture and each
 * table-driven case clear them first. Further tests show that decisions follow the path's current
 * text, that every setter and clearer reaches paths already decided, and that log_formatted
 * formats only messages that pass. A child process shows which lines log_formatted and
 * log_with_source write.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ChildProcess.hpp"
#include "logging/Logging.hpp"

namespace {

using logging::Level;

constexpr const char* analog = "/build/modules/corvex-hal/src/Analog";
constexpr const char* motor = "/build/modules/corvex-hal/src/Motor";
constexpr const char* mpu = "/build/modules/corvex-platforms/mock/imu/src/MPU9250";

// Lets cases use raw values outside the named levels, such as 7, -1 and -2, to check that levels
// compare as signed numbers.
Level level_of(std::int32_t value) { return static_cast<Level>(value); }

// The tables are process-wide: every case starts from and leaves the initial state.
class Filters : public ::testing::Test {
 protected:
  void SetUp() override { logging::clear_filters(); }
  void TearDown() override { logging::clear_filters(); }
};

struct FilterCase {
  const char* description;
  std::function<void()> setup;
  Level level;
  const char* path;
  // The expected result of is_enabled_for(level, path) after setup.
  bool passes;
};

TEST_F(Filters, FileThenFirstPackageThenGlobal) {
  const FilterCase cases[] = {
      {"default global threshold is info", [] {}, Level::info, analog, true},
      {"below the default global threshold", [] {}, Level::debug, analog, false},
      {"file filter is looked at before packages",
       [] {
         // Analog's file filter at error decides before the corvex-hal package's trace, so warn is
         // refused.
         logging::set_file_level("Analog", Level::error);
         logging::set_package_level("corvex-hal", Level::trace);
       },
       Level::warn, analog, false},
      {"package applies where no file filter does",
       [] {
         logging::set_file_level("Analog", Level::error);
         logging::set_package_level("corvex-hal", Level::trace);
       },
       Level::warn, motor, true},
      {"first matching package in list order wins, not the longest",
       [] {
         // "corvex" is first in the list and is a fragment of motor's path, so its error threshold
         // refuses info, although the longer "corvex-hal" would allow trace.
         logging::set_package_level("corvex", Level::error);
         logging::set_package_level("corvex-hal", Level::trace);
       },
       Level::info, motor, false},
      {"setting a package again keeps its place in the list",
       [] {
         logging::set_package_level("corvex", Level::error);
         logging::set_package_level("corvex-hal", Level::trace);
         // The repeated set leaves "corvex-hal" second, so "corvex" still decides.
         logging::set_package_level("corvex-hal", Level::trace);
       },
       Level::info, motor, false},
      {"setting a package again replaces its level in place",
       [] {
         logging::set_package_level("corvex", Level::error);
         logging::set_package_level("corvex-hal", Level::error);
         // "corvex" keeps its first place with the new trace level, so it now lets info through.
         logging::set_package_level("corvex", Level::trace);
       },
       Level::info, motor, true},
      {"a package matches any fragment of the whole path",
       [] { logging::set_package_level("mock/imu", Level::error); }, Level::warn, mpu, false},
      {"a file key with a slash never matches",
       [] { logging::set_file_level("src/Analog", Level::error); }, Level::warn, analog, true},
      {"the key is the part after the last backslash too",
       [] { logging::set_file_level("Analog", Level::error); }, Level::warn,
       "D:\\build\\corvex-hal\\src\\Analog", false},
      {"an empty package text applies to every path",
       [] { logging::set_package_level("", Level::error); }, Level::warn, mpu, false},
      {"an empty package text yields to a file filter",
       [] {
         // The empty text is a fragment of every path, yet MPU9250's file filter at trace still
         // decides first.
         logging::set_package_level("", Level::error);
         logging::set_file_level("MPU9250", Level::trace);
       },
       Level::warn, mpu, true},
      {"a null path has the file name \"\"",
       [] { logging::set_file_level("", Level::error); }, Level::warn, nullptr, false},
      {"so has a path ending in a separator",
       [] { logging::set_file_level("", Level::error); }, Level::warn, "a/b/", false},
      {"a null path meets no other package",
       [] { logging::set_package_level("corvex", Level::error); }, Level::warn, nullptr, true},
      {"clear_file_level removes only its key",
       [] {
         logging::set_file_level("Analog", Level::error);
         logging::set_file_level("Motor", Level::error);
         logging::clear_file_level("Analog");
         // Clearing a key that was never set changes nothing.
         logging::clear_file_level("Absent");
       },
       Level::warn, analog, true},
      {"clear_package_level leaves the others in their order",
       [] {
         logging::set_package_level("corvex", Level::trace);
         logging::set_package_level("corvex-hal", Level::error);
         logging::set_package_level("src", Level::trace);
         // With "corvex" gone, "corvex-hal" is the first match and its error refuses warn,
         // although the later "src" would allow trace.
         logging::clear_package_level("corvex");
       },
       Level::warn, motor, false},
      {"clear_filters resets the global threshold and both tables",
       [] {
         logging::set_global_level(Level::trace);
         logging::set_file_level("Analog", Level::trace);
         logging::set_package_level("corvex", Level::trace);
         // Back at the default global threshold, debug from Analog is refused, as in the second
         // case.
         logging::clear_filters();
       },
       Level::debug, analog, false},
      {"with the global threshold off only off passes",
       [] { logging::set_global_level(Level::off); }, Level::critical, analog, false},
      {"a message at off passes a threshold of off",
       [] { logging::set_global_level(Level::off); }, Level::off, analog, true},
      {"a level above off passes a threshold of off",
       [] { logging::set_global_level(Level::off); }, level_of(7), analog, true},
      {"a threshold above off stops every named level",
       [] { logging::set_global_level(level_of(7)); }, Level::off, analog, false},
      {"negative levels compare as signed numbers",
       [] { logging::set_global_level(Level::trace); }, level_of(-1), analog, false},
      {"a negative threshold lets a less negative level pass",
       [] { logging::set_global_level(level_of(-2)); }, level_of(-1), analog, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The cases share the process-wide tables, so each one starts again from the initial state.
    logging::clear_filters();
    c.setup();
    EXPECT_EQ(logging::is_enabled_for(c.level, c.path), c.passes);
  }
}

TEST_F(Filters, DecisionsFollowThePathTextNotItsBuffer) {
  logging::set_file_level("Analog", Level::error);
  char path[] = "/build/modules/corvex-hal/src/Analog";
  EXPECT_FALSE(logging::is_enabled_for(Level::warn, path));
  // sizeof(path) is 37 (36 characters and the terminator), so the write starts at offset 30, where
  // "Analog" begins, and leaves ".../src/Motor" in the same buffer. A decision kept for the
  // buffer's address would still refuse warn.
  std::memcpy(path + sizeof(path) - 7, "Motor\0", 6);
  EXPECT_TRUE(logging::is_enabled_for(Level::warn, path));
  // A path too long to remember is decided afresh each time.
  const std::string long_path = std::string(300, 'd') + "/Analog";
  EXPECT_FALSE(logging::is_enabled_for(Level::warn, long_path.c_str()));
  logging::clear_file_level("Analog");
  // Without the file filter the long path passes, so its earlier refusal was not kept.
  EXPECT_TRUE(logging::is_enabled_for(Level::warn, long_path.c_str()));
  EXPECT_TRUE(logging::is_enabled_for(Level::warn, "/build/modules/corvex-hal/src/Analog"));
}

// Each setter and clearer changes the decision for a path that was already decided (and so
// remembered): the next message from that path follows the new tables.
struct ChangeCase {
  const char* description;
  std::function<void()> setup;
  std::function<void()> change;
  bool passes_before;
};

TEST_F(Filters, EverySetterAndClearerReachesPathsAlreadyDecided) {
  const ChangeCase cases[] = {
      {"set_file_level", [] {}, [] { logging::set_file_level("Analog", Level::error); }, true},
      {"set_file_level replacing a level",
       [] { logging::set_file_level("Analog", Level::error); },
       [] { logging::set_file_level("Analog", Level::trace); }, false},
      {"clear_file_level", [] { logging::set_file_level("Analog", Level::error); },
       [] { logging::clear_file_level("Analog"); }, false},
      {"set_package_level", [] {}, [] { logging::set_package_level("corvex-hal", Level::error); },
       true},
      {"set_package_level replacing a level",
       [] { logging::set_package_level("corvex-hal", Level::error); },
       [] { logging::set_package_level("corvex-hal", Level::trace); }, false},
      {"clear_package_level", [] { logging::set_package_level("corvex-hal", Level::error); },
       [] { logging::clear_package_level("corvex-hal"); }, false},
      {"set_global_level", [] {}, [] { logging::set_global_level(Level::error); }, true},
      {"clear_filters", [] { logging::set_global_level(Level::error); },
       [] { logging::clear_filters(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    logging::clear_filters();
    c.setup();
    EXPECT_EQ(logging::is_enabled_for(Level::warn, analog), c.passes_before);
    // A second identical call, made once the path has been decided and remembered, must agree; the
    // change must then flip the result.
    EXPECT_EQ(logging::is_enabled_for(Level::warn, analog), c.passes_before);
    c.change();
    EXPECT_EQ(logging::is_enabled_for(Level::warn, analog), !c.passes_before);
  }
}

// Counts how often fmt formats it, to see that rejected messages are never formatted.
struct Counted {
  // Points at the caller's counter, which the formatter below raises on every format.
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& value, fmt::format_context& context) const {
    // Raises the counter and prints its new value, so each formatting of a Counted leaves a count
    // behind.
    ++*value.formatted;
    return fmt::formatter<int>::format(*value.formatted, context);
  }
};

namespace {

TEST_F(Filters, LogFormattedFormatsOnlyWhatPasses) {
  int formatted = 0;
  logging::set_file_level("Analog", Level::error);
  // The Analog filter at error refuses warn, so the argument is never formatted and the count
  // stays 0; the error call below passes and formats it once.
  logging::log_formatted(Level::warn, analog, analog, "count {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  logging::log_formatted(Level::error, analog, analog, "count {}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

// Each line's text as the file shows it, written in a fresh process.
CORVEX_CHILD_SCENARIO(log_formatted_lines) {
  const char* path = "/build/modules/corvex-hal/src/Analog";
  logging::set_file_level("Analog", Level::error);
  logging::log_formatted(Level::warn, path, path, "dropped {}", 1);
  logging::log_formatted(Level::error, path, path, "value {} of {}", 3, "four");
  // No arguments are given, and the test expects the braces to stay as written.
  logging::log_formatted(Level::error, path, path, "literal {} stays");
  // The filter path selects the threshold, the source path is what the line shows.
  logging::log_formatted(Level::warn, "/build/other/Motor", path, "filtered by {}", "Motor");
  // Written at debug although the default threshold is info, and its braces are kept.
  logging::log_with_source(Level::debug, path, "written {} unfiltered");
  return 0;
}

TEST(LogFormatted, FilterFormatAndWriteWithTheSourcePath) {
  logging::testing::TempDir cwd;
  const auto child = logging::testing::run_child("log_formatted_lines", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  const auto lines = child.log_lines(" | h.Analog ");
  // Four lines in call order: the dropped warn writes nothing, so lines[3] is the debug line from
  // log_with_source.
  ASSERT_EQ(lines.size(), 4u) << child.describe();
  const char* messages[] = {"| value 3 of four", "| literal {} stays", "| filtered by Motor",
                            "| written {} unfiltered"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(messages[i]), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[3].find("| debug    |"), std::string::npos) << lines[3];
  EXPECT_TRUE(child.log_lines("dropped").empty());
}

}  // namespace
