#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

namespace corvex::testing {

// The log file that logging opened when it started, wherever the working directory was then
// (another fixture may have started it in a folder that is gone by now): found among this
// process's open files.
inline std::filesystem::path openLogFile() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("/.zintra/logs/corvex.log") != std::string::npos) {
      return entry.path();
    }
  }
  return ".zintra/logs/corvex.log";
}

// Lines of this process's log file that contain `needle`.
inline std::vector<std::string> logLines(const std::string& needle) {
  // Warnings are flushed as they are written, info lines only every few seconds.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::vector<std::string> found;
  std::ifstream file(openLogFile());
  for (std::string line; std::getline(file, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace corvex::testing
