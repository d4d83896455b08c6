#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace logging {

// Appends the short form of a non-empty source path: "modules/corvex-hal/src/Analog" gives
// "h.Analog", "python/corvex/step/motion/drive" gives "s.m.drive", anything else goes through
// abbreviate_path.
void shorten_source_path(const char* path, spdlog::memory_buf_t& dest);

// The path with forward slashes, relative to the repository root when it is absolute and lies
// inside it ("." for the root itself). A null path counts as "".
std::string display_path(const char* path);

// The nearest directory from the working directory upwards that holds a ".git" entry, with
// forward slashes. display_path computes it once per module and keeps it.
std::optional<std::string> find_repository_root();

// Every directory piece becomes its first character and a '.', empty and "." pieces are dropped,
// the last piece stays whole: "src/a/b" gives "s.a.b".
void abbreviate_path(const char* path, spdlog::memory_buf_t& dest);

// The text after the last '/' or '\\' of `path`, or all of it when it has neither.
inline std::string_view file_name_part(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// Points just after the last '/' or '\\' of `path`, or at `path` when it has neither.
const char* file_basename(const char* path);

}  // namespace logging
