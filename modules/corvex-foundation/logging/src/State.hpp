#pragma once

#include <atomic>
#include <memory>

#include <spdlog/logger.h>

#include "logging/Core.hpp"

namespace logging::detail {

// Starts logging unless it has started or was shut down, checking both again under the init
// mutex; false once logging was shut down. A failed start throws here, once.
bool start_lazily();

// The lazy start of the two filtered calls; false when they must stay silent.
inline bool ensure_started() {
  if (shut_down.load(std::memory_order_acquire)) {
    return false;
  }
  if (initialized.load(std::memory_order_acquire)) {
    return true;
  }
  return start_lazily();
}

// What the filtered calls write to: the logger "core", or, after a start that failed before
// "core" existed, spdlog's plain console logger. Empty when logging is not started.
std::shared_ptr<spdlog::logger> writer();

// Test hook: when set, the lazy start calls it after its first check, before the init mutex.
extern void (*lazy_start_probe)();

}  // namespace logging::detail
