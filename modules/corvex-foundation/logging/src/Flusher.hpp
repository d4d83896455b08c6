#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <spdlog/logger.h>

namespace logging::detail {

// Bumped in every forked child of this process. Threads and per-process handles remember the
// value they were made under; a different value means they belong to an ancestor.
extern std::atomic<std::uint64_t> fork_generation;

// Flushes `logger` every 3 seconds on a thread of its own, replacing one that runs already. The
// console and file sinks write each line through before the logging call returns, so the flush
// finds nothing pending in them; it serves any sink added to the logger that does buffer.
// Throws std::system_error when the thread cannot be started.
void start_flusher(const std::shared_ptr<spdlog::logger>& logger);

// Stops and joins the flusher of this process. A flusher inherited from the parent of a forked
// child has no thread here: it is forgotten, never joined.
void stop_flusher();

// In a forked child whose parent had a flusher running: starts this process's own. Called from
// the logging calls, never from the fork handler.
void restart_flusher_after_fork();

// Held across fork by the fork handler.
void lock_flusher_for_fork();
void unlock_flusher_after_fork();

}  // namespace logging::detail
