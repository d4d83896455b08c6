/*
 * Turns a source file path into the short form shown in log lines. display_view changes
 * backslashes to slashes in a stack buffer and, for absolute paths, strips the repository root.
 * That root is found once, by walking up from the working directory to a folder holding .git.
 * shorten_source_path then keeps the text after the package marker as initials joined by dots;
 * failing that, it uses the letter after the module marker plus the file name, or else reduces
 * every directory to its initial.
 */
#include "logging/PathShortening.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace logging {

namespace {

constexpr std::string_view package_marker = "corvex/";
constexpr std::string_view module_marker = "corvex-";

// Most source paths fit, so shortening a line's path allocates nothing.
using PathBuffer = fmt::basic_memory_buffer<char, 256>;

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

struct RepositoryRootCache {
  std::once_flag computed;
  std::optional<std::string> root;
};

// Never destroyed: lines written from exit handlers still need the root.
RepositoryRootCache& repository_root_cache() {
  static RepositoryRootCache* const cache = new RepositoryRootCache;
  return *cache;
}

// Found once per module; the working directory may change later without effect.
const std::optional<std::string>& repository_root() {
  RepositoryRootCache& cache = repository_root_cache();
  // call_once makes concurrent first callers wait for a single lookup, and a lookup that finds
  // nothing is cached as nullopt, so it is never retried.
  std::call_once(cache.computed, [&cache] { cache.root = find_repository_root(); });
  return cache.root;
}

// display_path as a view of `path`, of `storage` (when separators had to change) or of a
// constant.
std::string_view display_view(const char* path, PathBuffer& storage) {
  std::string_view copy = path != nullptr ? path : "";
  if (copy.find('\\') != std::string_view::npos) {
    storage.clear();
    storage.append(copy.data(), copy.data() + copy.size());
    std::replace(storage.begin(), storage.end(), '\\', '/');
    copy = std::string_view(storage.data(), storage.size());
  }
  if (copy.empty() || copy.front() != '/') {
    return copy;
  }
  const std::optional<std::string>& root = repository_root();
  if (!root || root->empty()) {
    return copy;
  }
  // Example: with root /home/u/repo, the path /home/u/repo/src/a.cpp shows as src/a.cpp, while the
  // slash check leaves /home/u/repository/x unchanged.
  if (copy.size() > root->size() && copy.starts_with(*root) && copy[root->size()] == '/') {
    return copy.substr(root->size() + 1);
  }
  if (copy == *root) {
    return ".";
  }
  return copy;
}

void abbreviate(std::string_view text, spdlog::memory_buf_t& dest) {
  const std::size_t last = text.find_last_of("/\\");
  if (last == std::string_view::npos) {
    append(dest, text);
    return;
  }
  // Each piece before the last separator becomes its first letter and a dot, and empty or "."
  // pieces are skipped, so "./src//net/x.cpp" gives "s.n.x.cpp".
  for (std::size_t start = 0; start <= last;) {
    const std::size_t separator = text.find_first_of("/\\", start);
    const std::string_view piece = text.substr(start, separator - start);
    if (!piece.empty() && piece != ".") {
      dest.push_back(piece.front());
      dest.push_back('.');
    }
    start = separator + 1;
  }
  append(dest, text.substr(last + 1));
}

}  // namespace

// A null path gives null; otherwise the result is the data pointer of the view that file_name_part
// returns.
const char* file_basename(const char* path) {
  if (path == nullptr) {
    return path;
  }
  return file_name_part(path).data();
}

void abbreviate_path(const char* path, spdlog::memory_buf_t& dest) {
  abbreviate(path != nullptr ? path : "", dest);
}

void shorten_source_path(const char* path, spdlog::memory_buf_t& dest) {
  // The buffer must outlive text, which may point into it after backslashes are replaced.
  PathBuffer storage;
  const std::string_view text = display_view(path, storage);

  // Example: "/w/corvex/net/tcp/Socket.cpp" leaves "net/tcp/Socket.cpp", written as
  // "n.t.Socket.cpp"; the last piece is kept whole, and the other pieces keep only their initials.
  if (const std::size_t marker = text.find(package_marker); marker != std::string_view::npos) {
    const std::string_view rest = text.substr(marker + package_marker.size());
    bool first = true;
    for (std::size_t start = 0;;) {
      const std::size_t separator = rest.find('/', start);
      const bool last = separator == std::string_view::npos;
      const std::string_view piece =
          rest.substr(start, (last ? rest.size() : separator) - start);
      if (!piece.empty()) {
        if (!first) {
          dest.push_back('.');
        }
        if (last) {
          append(dest, piece);
        } else {
          dest.push_back(piece.front());
        }
        first = false;
      }
      if (last) {
        return;
      }
      start = separator + 1;
    }
  }

  // The first match is used; for ".../corvex-foundation/..." the output starts with "f.", and a
  // marker that ends the text or is followed by a slash falls through to abbreviate.
  if (const std::size_t marker = text.find(module_marker); marker != std::string_view::npos) {
    const std::size_t after = marker + module_marker.size();
    if (after < text.size() && text[after] != '/') {
      dest.push_back(text[after]);
      dest.push_back('.');
      append(dest, file_name_part(text));
      return;
    }
  }

  abbreviate(text, dest);
}

// Copied out because the view may point into the local buffer.
std::string display_path(const char* path) {
  PathBuffer storage;
  return std::string(display_view(path, storage));
}

std::optional<std::string> find_repository_root() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) {
    return std::nullopt;
  }
  directory = directory.lexically_normal();
  while (!directory.empty()) {
    std::error_code status_error;
    // A ".git" whose status cannot be read counts as absent.
    if (std::filesystem::exists(directory / ".git", status_error)) {
      std::string text = directory.string();
      std::replace(text.begin(), text.end(), '\\', '/');
      return text;
    }
    // A root's parent is the root itself, so without this test the loop would never end.
    if (directory == directory.root_path()) {
      return std::nullopt;
    }
    directory = directory.parent_path();
  }
  return std::nullopt;
}

}  // namespace logging
