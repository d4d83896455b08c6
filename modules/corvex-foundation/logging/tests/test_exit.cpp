/*
 * Checks that logging still works from atexit handlers, with each scenario running in a child
 * process whose working directory is a fresh temporary folder. One handler is registered after
 * prepare_exit_safe_state, and one relies on state the library prepared while loading. A third is
 * registered from a static built with init_priority(101), so it runs after every other static is
 * destroyed. A last scenario checks that preparing starts no logging. Results are read from the
 * log file and from lines written straight to descriptor 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ChildProcess.hpp"
#include "logging/Logging.hpp"

namespace {

using logging::Level;
using logging::testing::run_child;
using logging::testing::TempDir;

constexpr const char* source = "/build/modules/corvex-hal/src/Motor";

void say(const std::string& text) {
  // Straight to the descriptor: exit handlers may run after stdio's own teardown began.
  const std::string line = text + "\n";
  [[maybe_unused]] const auto written = write(1, line.data(), line.size());
}

void log_from_exit_handler() {
  logging::log_formatted(Level::warn, source, source, "from exit handler {}", 1);
}

CORVEX_CHILD_SCENARIO(exit_handler_after_prepare) {
  // The order the motor-safety set-up uses: prepare, register, log later.
  logging::prepare_exit_safe_state();
  // Registered after prepare_exit_safe_state and before any line is logged; the test expects this
  // handler's warning in the file.
  std::atexit(log_from_exit_handler);
  logging::log_with_source(Level::info, source, "before exit");
  return 0;
}

CORVEX_CHILD_SCENARIO(exit_handler_relying_on_load) {
  // Registered in main, after the library prepared its state while loading.
  std::atexit(log_from_exit_handler);
  logging::log_with_source(Level::info, source, "before exit");
  return 0;
}

// Registered before any other static of this binary is constructed, so it runs after every
// other static has been destroyed: the logging state must still serve it.
void log_after_everything_else() {
  // The test expects enabled=1 and core_threw=0: logging still runs here, and both log calls below
  // each write a line.
  const bool enabled = logging::is_enabled_for(Level::error, source);
  logging::log_with_source(Level::error, source, "after everything else");
  logging::log_formatted(Level::error, source, source, "after everything else {}", 2);
  // The calls from init to shutdown must all return without ending the child abnormally, since the
  // test asserts exit code 0.
  logging::init();
  bool core_threw = false;
  try {
    logging::core();
  } catch (const std::runtime_error&) {
    core_threw = true;
  }
  logging::set_file_level("Motor", Level::trace);
  logging::clear_filters();
  logging::initialize_timer();
  logging::shutdown();
  say("late handler: enabled=" + std::to_string(enabled) +
      " core_threw=" + std::to_string(core_threw));
}

struct EarlyExitHandler {
  EarlyExitHandler() {
    // Registers the last handler only when the environment variable names this scenario, so the
    // other scenarios in this binary exit as usual.
    const char* scenario = std::getenv("CORVEX_LOGGING_SCENARIO");
    if (scenario != nullptr && std::strcmp(scenario, "log_after_everything_else") == 0) {
      std::atexit(log_after_everything_else);
    }
  }
};
// 101 is the smallest priority GCC allows user code, so this object is built before every
// default-priority static of the binary.
__attribute__((init_priority(101))) EarlyExitHandler early_exit_handler;

CORVEX_CHILD_SCENARIO(log_after_everything_else) {
  logging::log_with_source(Level::info, source, "before exit");
  return 0;
}

CORVEX_CHILD_SCENARIO(prepare_does_not_start_logging) {
  logging::prepare_exit_safe_state();
  // Called twice: preparing again must still start nothing.
  logging::prepare_exit_safe_state();
  bool core_threw = false;
  try {
    logging::core();
  } catch (const std::runtime_error&) {
    core_threw = true;
  }
  say("initialized=" + std::to_string(logging::initialized.load()) +
      " core_threw=" + std::to_string(core_threw) +
      " folder=" + std::to_string(std::filesystem::exists(".zintra")));
  return 0;
}

TEST(Exit, ALogCallFromAnExitHandlerRegisteredBeforeFirstUseIsWritten) {
  for (const char* scenario : {"exit_handler_after_prepare", "exit_handler_relying_on_load"}) {
    SCOPED_TRACE(scenario);
    TempDir cwd;
    const auto child = run_child(scenario, cwd.path());
    ASSERT_EQ(child.exit_code, 0) << child.describe();
    EXPECT_EQ(child.log_lines("| before exit").size(), 1u) << child.describe();
    const auto late = child.log_lines("| from exit handler 1");
    ASSERT_EQ(late.size(), 1u) << child.describe();
    EXPECT_NE(late[0].find("| warning  | h.Motor "), std::string::npos) << late[0];
  }
}

TEST(Exit, TheLastExitHandlerStillLogsAndCanShutDown) {
  TempDir cwd;
  const auto child = run_child("log_after_everything_else", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  EXPECT_EQ(child.log_lines("| before exit").size(), 1u) << child.describe();
  EXPECT_EQ(child.log_lines("| after everything else").size(), 2u) << child.describe();
  EXPECT_EQ(child.out_lines("late handler: enabled=1 core_threw=0").size(), 1u)
      << child.describe();
}

TEST(Exit, PreparingTheStateStartsNoLogging) {
  TempDir cwd;
  const auto child = run_child("prepare_does_not_start_logging", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  // The child's whole console output is this one line, so preparing printed nothing either.
  EXPECT_EQ(child.out, "initialized=0 core_threw=1 folder=0\n");
  EXPECT_FALSE(std::filesystem::exists(cwd.path() / ".zintra"));
}

}  // namespace
