/*
 * Runs a test scenario in a fresh copy of this binary. run_child copies the environment, adds a
 * variable naming the scenario, forks, and sends the child's stdout and stderr into files in a
 * temporary directory. The child then moves to the given directory and re-executes /proc/self/exe.
 * There, main calls run_scenario_if_child, which reads the variable and runs the function a
 * ScenarioRegistrar put in the table during static initialization. The parent waits and reads back
 * both captured files, and ChildResult reads the log from a fixed path under the child's
 * directory.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace logging::testing {

namespace {

constexpr const char* scenario_variable = "CORVEX_LOGGING_SCENARIO";

// A function-local static is built on first use, so registrars in any translation unit can fill it
// during static initialization, whatever order those units start in.
std::map<std::string, Scenario>& scenarios() {
  static std::map<std::string, Scenario> table;
  return table;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp rewrites the six X's in place, so the pattern lives in a writable string passed
  // through data().
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  // canonical resolves symbolic links in the temporary folder's path, giving its absolute real
  // path.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored here, because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_lines(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and an empty needle keeps every line, since find("") returns 0.
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string ChildResult::log() const { return read_file(cwd / ".zintra" / "logs" / "corvex.log"); }

std::vector<std::string> ChildResult::log_lines(const std::string& needle) const {
  return split_lines(log(), needle);
}

std::vector<std::string> ChildResult::out_lines(const std::string& needle) const {
  return split_lines(out, needle);
}

std::string ChildResult::describe() const {
  return "exit code " + std::to_string(exit_code) + "\n--- stdout\n" + out + "--- stderr\n" + err +
         "--- log\n" + log();
}

ChildResult run_child(const std::string& scenario, const std::filesystem::path& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir capture("zintra-log-out");
  const std::string out_path = (capture.path() / "stdout").string();
  const std::string err_path = (capture.path() / "stderr").string();

  // Everything the child needs is prepared here: after fork only async-signal-safe calls follow.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    variables.emplace_back(*entry);
  }
  variables.push_back(std::string(scenario_variable) + "=" + scenario);
  for (const auto& [name, value] : env) {
    variables.push_back(name + "=" + value);
  }
  // The pointer array is built only after variables has stopped growing, because a reallocation
  // would move the strings it points into.
  std::vector<char*> envp;
  for (auto& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  const std::string directory = cwd.string();

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Between fork and exit the child calls only open, chdir, dup2, execve and _exit. It exits
    // with 126 when any of them fails before execve, and with 127 when execve returns.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(directory.c_str()) != 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      _exit(126);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  // Loops until waitpid succeeds, so an interrupted wait is retried.
  while (waitpid(pid, &status, 0) < 0) {
  }
  ChildResult result;
  // A child killed by signal 9, for example, reports 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  result.cwd = cwd;
  return result;
}

ScenarioRegistrar::ScenarioRegistrar(const char* name, Scenario scenario) {
  // A second registrar with the same name replaces the earlier function.
  scenarios()[name] = scenario;
}

int run_scenario_if_child(bool& is_child) {
  const char* name = std::getenv(scenario_variable);
  // is_child tells main to return this code instead of running the test suite; 125 means no
  // scenario has that name.
  is_child = name != nullptr;
  if (!is_child) {
    return 0;
  }
  const auto found = scenarios().find(name);
  if (found == scenarios().end()) {
    std::fprintf(stderr, "unknown scenario %s\n", name);
    return 125;
  }
  return found->second();
}

}  // namespace logging::testing
