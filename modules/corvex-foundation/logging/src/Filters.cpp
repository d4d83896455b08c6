/*
 * Decides whether a message at a given level from a given source path is written. The threshold
 * comes from the file-name table first, then from the first package whose text occurs anywhere in
 * the path, then from the global level. Each choice is cached in a 256-slot table. Every setter
 * bumps a generation counter, which makes all cached choices stale at once. All tables are read
 * and changed under one mutex.
 */
#include "logging/Filters.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "State.hpp"
#include "logging/Core.hpp"
#include "logging/PathShortening.hpp"

namespace logging {

namespace {

// It is transparent, so a std::string_view finds std::string keys without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The threshold chosen for a recent path, valid while the tables keep their generation. Native
// code logs from a fixed set of source paths, so the rejecting path is mostly served from here.
struct Decision {
  // The tables start at generation 1, so a zero-filled slot never counts as a hit.
  std::uint64_t generation = 0;
  std::size_t hash = 0;
  std::size_t length = 0;
  Level threshold = Level::info;
  // A path longer than 176 bytes is never cached and is chosen again on every call.
  char path[176];
};

struct FilterTables {
  std::mutex filter_mutex;
  Level global_level = Level::info;
  // Transparent lookup, so the rejecting path looks up a view and allocates nothing.
  std::unordered_map<std::string, Level, TextHash, std::equal_to<>> file_levels;
  std::vector<std::pair<std::string, Level>> package_levels;
  // Bumped by every setter and clearer; older decisions no longer count.
  std::uint64_t generation = 1;
  std::array<Decision, 256> decisions{};

  Level choose_threshold(std::string_view path) const {
    // Only the part after the last slash is looked up, so "src/a/Motor" matches a "Motor" entry. A
    // file entry beats any package.
    if (const auto file = file_levels.find(file_name_part(path)); file != file_levels.end()) {
      return file->second;
    }
    // Packages are searched in insertion order; with "hal" and "hal/src" both set, a path holding
    // both gets whichever was added first.
    for (const auto& [package, level] : package_levels) {
      if (path.find(package) != std::string_view::npos) {
        return level;
      }
    }
    return global_level;
  }

  Level threshold_for(std::string_view path, std::size_t hash) {
    // Two paths whose hashes agree modulo 256 evict each other. Comparing the full hash, the
    // length and the bytes keeps one from being served the other's threshold.
    Decision& decision = decisions[hash % decisions.size()];
    if (decision.generation == generation && decision.hash == hash &&
        decision.length == path.size() &&
        std::memcmp(decision.path, path.data(), path.size()) == 0) {
      return decision.threshold;
    }
    const Level threshold = choose_threshold(path);
    if (path.size() <= sizeof(decision.path)) {
      decision.generation = generation;
      decision.hash = hash;
      decision.length = path.size();
      decision.threshold = threshold;
      std::memcpy(decision.path, path.data(), path.size());
    }
    return threshold;
  }
};

// Never destroyed: exit handlers may still filter after static destruction began.
FilterTables& filter_tables() {
  static FilterTables* const tables = new FilterTables;
  return *tables;
}

}  // namespace

bool is_enabled_for(Level level, const char* filepath) {
  // When logging cannot be started, every message is rejected.
  if (!detail::ensure_started()) {
    return false;
  }

  const std::string_view path = filepath != nullptr ? filepath : "";
  const std::size_t hash = TextHash{}(path);
  FilterTables& tables = filter_tables();
  Level threshold = Level::info;
  {
    std::lock_guard<std::mutex> lock(tables.filter_mutex);
    threshold = tables.threshold_for(path, hash);
  }
  // This is a signed comparison: warn (3) passes against info (2), and a threshold of off (6)
  // passes only levels of 6 or more.
  return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(threshold);
}

void set_global_level(Level level) {
  FilterTables& tables = filter_tables();
  std::lock_guard<std::mutex> lock(tables.filter_mutex);
  tables.global_level = level;
  ++tables.generation;
}

void set_file_level(const std::string& filename, Level level) {
  FilterTables& tables = filter_tables();
  std::lock_guard<std::mutex> lock(tables.filter_mutex);
  // Keys are matched against file_name_part, so a filename containing '/' or '\\' never matches
  // any path.
  tables.file_levels.insert_or_assign(filename, level);
  ++tables.generation;
}

void clear_file_level(const std::string& filename) {
  FilterTables& tables = filter_tables();
  std::lock_guard<std::mutex> lock(tables.filter_mutex);
  tables.file_levels.erase(filename);
  ++tables.generation;
}

void set_package_level(const std::string& package, Level level) {
  FilterTables& tables = filter_tables();
  std::lock_guard<std::mutex> lock(tables.filter_mutex);
  auto& packages = tables.package_levels;
  const auto found = std::find_if(packages.begin(), packages.end(),
                                  [&](const auto& entry) { return entry.first == package; });
  // An existing package is updated where it stands, so its place in the search order is kept.
  if (found != packages.end()) {
    found->second = level;
  } else {
    packages.emplace_back(package, level);
  }
  ++tables.generation;
}

void clear_package_level(const std::string& package) {
  FilterTables& tables = filter_tables();
  std::lock_guard<std::mutex> lock(tables.filter_mutex);
  std::erase_if(tables.package_levels, [&](const auto& entry) { return entry.first == package; });
  ++tables.generation;
}

void clear_filters() {
  FilterTables& tables = filter_tables();
  std::lock_guard<std::mutex> lock(tables.filter_mutex);
  tables.file_levels.clear();
  tables.package_levels.clear();
  // Clearing also resets the global level to info.
  tables.global_level = Level::info;
  ++tables.generation;
}

}  // namespace logging
