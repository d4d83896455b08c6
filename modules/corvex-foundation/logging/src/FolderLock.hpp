#pragma once

#include <fcntl.h>

#include <chrono>

namespace logging::detail {

// The bytes of the lock file, each locked on its own with open-file-description locks: unlike
// flock, a shared lock turns exclusive and back atomically, and only those who can open the
// file (the folder's writers) can take them.
namespace lock_byte {
// Shared by every writer while it writes into the folder; exclusive: alone.
constexpr off_t liveness = 0;
// The folder lock and its turnstile (FolderLock).
constexpr off_t folder = 1;
constexpr off_t turnstile = 2;
// Held shared by every writer that has no record, for as long as it has none.
constexpr off_t without_record = 3;
// Held shared by every writer that takes the record's word for the current file and its size.
constexpr off_t trusting_record = 4;
}  // namespace lock_byte

// Retried on EINTR. False with errno set: EAGAIN or EACCES when another holds it.
bool set_byte_lock(int fd, short type, off_t byte);
// Whether another open file description holds a lock on `byte` (one's own never count).
bool byte_held_by_others(int fd, off_t byte);

// The folder lock, for the writers that look the current file up by name before each line:
// they hold it shared around each write, and rotations and repairs hold it exclusively, so that
// none of them writes into a file being rotated away, or after a fragment being cut off.
//
// A turnstile in front of it keeps shared takers from starving an exclusive one: the exclusive
// taker holds the turnstile while it waits for the lock, and a shared taker passes the turnstile
// (takes and releases it) before it takes the lock.
//
// Both are bytes of the lock file. A writer without a lock file uses the folder's flock as the
// lock and the flock of the file it has open as the turnstile; anyone who may read those can
// take them too. Every wait is bounded: once one ran out, the writer only tries, until a try
// succeeds again, so that a holder that stopped (a debugger) costs it one wait.
class FolderLock {
 public:
  enum class Kind { shared, exclusive };

  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // `lock_fd` is the lock file's descriptor, or -1 without one; the folder's and the current
  // file's are used without it. False when it is not held.
  bool take(Kind kind, int lock_fd, int folder_fd, int file_fd);
  void release();
  // When its descriptor was closed by other code: the lock went with it.
  void forget() { held_ = false; }
  // After a take that failed: the error that keeps the lock from being had at all, or 0 when
  // another holds it.
  int failure() const { return failure_; }
  // The descriptor it is held on, -1 while not held.
  int fd() const { return held_ ? lock_.fd : -1; }

 private:
  struct Point {
    int fd;
    // -1: the flock of the whole file.
    off_t byte;
  };
  enum class Try { taken, busy, failed };

  static Try try_lock(Point point, Kind kind);
  static void unlock(Point point);
  Try wait_for(Point point, Kind kind, std::chrono::steady_clock::time_point deadline);

  Point lock_{-1, -1};
  bool held_ = false;
  // Set when a wait ran out; cleared when the lock is taken again.
  bool waits_ran_out_ = false;
  int failure_ = 0;
};

}  // namespace logging::detail
