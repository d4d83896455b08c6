#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace logging::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zintra-log");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ChildResult {
  int exit_code = -1;  // 128 + signal number when the child was killed by a signal
  std::string out;
  std::string err;
  std::filesystem::path cwd;

  // The rotating log file's text, "" when the child wrote none.
  std::string log() const;
  std::vector<std::string> log_lines(const std::string& needle = "") const;
  std::vector<std::string> out_lines(const std::string& needle = "") const;
  // What to print when an assertion on this child fails.
  std::string describe() const;
};

// Process state (start, shutdown, exit, first calls) is tested in a fresh copy of this binary:
// it runs the named scenario in `cwd` with its output captured, instead of the test suite.
ChildResult run_child(const std::string& scenario, const std::filesystem::path& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

using Scenario = int (*)();

struct ScenarioRegistrar {
  ScenarioRegistrar(const char* name, Scenario scenario);
};

// Called by main when this process is such a child; returns its exit code.
int run_scenario_if_child(bool& is_child);

std::string read_file(const std::filesystem::path& path);
std::vector<std::string> split_lines(const std::string& text, const std::string& needle = "");

}  // namespace logging::testing

// Defines a scenario a test can run through run_child; it returns the child's exit code.
#define CORVEX_CHILD_SCENARIO(name)                                                 \
  static int name##_scenario();                                                     \
  static const ::logging::testing::ScenarioRegistrar name##_registrar(#name,        \
                                                                      &name##_scenario); \
  static int name##_scenario()
