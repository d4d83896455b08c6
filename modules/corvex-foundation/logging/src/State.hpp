#pragma once

#include <atomic>

#include "logging/Core.hpp"

namespace logging::detail {

// Set just before this module's spdlog registry is destroyed at exit. From then on every logging
// call returns without touching the registry or anything it owns.
extern std::atomic<bool> state_gone;

// Set while the body of init runs, so that a caller who sees `initialized` already set still
// waits for the state that body leaves.
extern std::atomic<bool> starting;

inline bool logging_state_gone() noexcept { return state_gone.load(std::memory_order_acquire); }

// The lazy start of the two filtered calls.
inline void ensure_started() {
  if (initialized.load(std::memory_order_acquire) && !starting.load(std::memory_order_acquire)) {
    return;
  }
  init();
}

// Construct, on first use, objects that are never destroyed.
void construct_filter_tables();
void construct_repository_root_cache();

}  // namespace logging::detail
