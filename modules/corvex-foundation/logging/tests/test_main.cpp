#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "ChildProcess.hpp"

int main(int argc, char** argv) {
  bool is_child = false;
  const int child_exit = logging::testing::run_scenario_if_child(is_child);
  if (is_child) {
    // A normal exit, so that exit handlers and static destruction run as in a real module.
    std::exit(child_exit);
  }
  // In-process tests may start logging: its folder goes to a scratch directory, never the
  // checkout, and no repository root is found from there.
  logging::testing::TempDir scratch("zintra-log-tests");
  if (chdir(scratch.path().c_str()) != 0) {
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (chdir("/") != 0) {
    return 2;
  }
  return result;
}
