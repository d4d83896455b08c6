#pragma once

#include <atomic>
#include <memory>

#include <spdlog/logger.h>

namespace logging {

// One set per module: every module that links this library has its own copy.
// Set once init has run, also when it failed (so it is not tried again); cleared by shutdown.
extern std::atomic<bool> initialized;
// Set by shutdown, never cleared: filtered calls stay silent for the rest of the process.
extern std::atomic<bool> shut_down;

// Starts logging for this module: log folder, console and rotating file sinks (both write each
// line through before the call returns), the logger "core" and its flusher thread. Runs its body
// once between two shutdowns; a caller arriving while another thread runs it waits for it to
// finish.
void init();

// The logger "core"; throws std::runtime_error when there is none. Never starts logging.
std::shared_ptr<spdlog::logger> core();

// Drops the logger and its sinks; filtered calls stay silent for the rest of the process.
void shutdown();

// Restarts the elapsed-time column at zero.
void initialize_timer();

// Lets go of this module's share of the log folder's record, as at exit: the folder's last
// writer removes the shared object. Lines logged later still reach the file. For a process that
// is about to end by a signal, which runs no exit handler. Idempotent; any thread. Gives up after
// a bounded wait for a lock that a log call or a fork holds; the calls it then makes on the
// folder (the record's locks, the lock file) are those of a normal exit.
void release_folder_record();

// Constructs this module's logging state without starting logging. The state is never
// destroyed, so a log call from an exit handler is written like any other; calling this before
// registering such a handler only moves the allocation out of exit time. Idempotent.
void prepare_exit_safe_state();

}  // namespace logging
