#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace corvex::bindings {

// Every module that logs has a share of the log folder's record of its own. A process that ends
// by a signal runs no exit handler, so the motor stop lets go of all of them first, for the last
// writer of the folder to remove the shared object. The modules find one another's through the
// data that the binding library shares between all modules of the interpreter.
struct LogRecordReleases {
  static constexpr std::size_t capacity = 8;
  std::atomic<std::size_t> count{0};
  std::atomic<void (*)()> release[capacity] = {};
};

// This module's view of the shared table; set at import, read by the watcher thread.
inline std::atomic<LogRecordReleases*> log_record_releases{nullptr};

// At import, with the interpreter lock held.
inline void joinLogRecordReleases(void (*release)()) {
  constexpr const char* key = "zintra.log_record_releases.v1";
  auto* shared = static_cast<LogRecordReleases*>(pybind11::get_shared_data(key));
  if (shared == nullptr) {
    // Never freed: the watcher may read it until the process ends.
    shared = static_cast<LogRecordReleases*>(pybind11::set_shared_data(key, new LogRecordReleases));
  }
  const std::size_t slot = shared->count.fetch_add(1);
  if (slot < LogRecordReleases::capacity) {
    shared->release[slot].store(release);
  }
  log_record_releases.store(shared);
}

// From any thread, without the interpreter lock.
inline void releaseAllLogRecords() {
  LogRecordReleases* const shared = log_record_releases.load();
  if (shared == nullptr) {
    return;
  }
  const std::size_t count = std::min(shared->count.load(), LogRecordReleases::capacity);
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (void (*const release)() = shared->release[slot].load()) {
      release();
    }
  }
}

}  // namespace corvex::bindings
