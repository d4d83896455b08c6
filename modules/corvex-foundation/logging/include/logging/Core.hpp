#pragma once

#include <atomic>
#include <memory>

#include <spdlog/logger.h>

namespace logging {

// One set per module: every module that links this library has its own copy.
extern std::atomic<bool> initialized;  // set as the first step of init, cleared by shutdown
extern std::atomic<bool> shut_down;    // set by shutdown, never cleared

// Starts logging for this module: log folder, console and rotating file sinks, the logger "core"
// and its periodic flush. Runs its body once between two shutdowns; a caller arriving while
// another thread runs it waits for it to finish.
void init();

// The logger "core"; throws std::runtime_error when there is none. Never starts logging.
std::shared_ptr<spdlog::logger> core();

// Drops the logger and its sinks; filtered calls stay silent for the rest of the process.
void shutdown();

// Restarts the elapsed-time column at zero.
void initialize_timer();

// Constructs, without starting logging, everything a log call made from an exit handler reaches:
// this module's spdlog registry, the filter tables and the repository-root cache. Code that
// registers an exit handler which logs calls this first, so that the state outlives the handler.
// Idempotent.
void prepare_exit_safe_state();

}  // namespace logging
