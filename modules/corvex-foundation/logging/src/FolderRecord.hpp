#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace logging::detail {

// What the writers of one log file share, in a shared-memory object of its own (never in the log
// folder, where a truncation by hand would turn a touch of the mapping into SIGBUS).
struct RecordData {
  // Stored last when the record is set up.
  std::atomic<std::uint64_t> magic;
  pthread_mutex_t mutex;
  // Everything below only with the mutex held.
  std::uint64_t generation;
  // The current file and its size.
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
  // Nonzero while a line is being written: a holder found dead with it set died inside its line,
  // which began at `size`.
  std::uint64_t writing;
};

// The record of one log file, shared by every writer of it, and the protocol around it:
// - Liveness: each writer holds a shared lock on "<file>.lock" in the folder, an empty file that
//   only serves as the target of the lock. A writer that gets the lock exclusively is alone, and
//   sets the record up afresh: one left by a power loss or a killed program is never trusted.
// - The record itself is a POSIX shared-memory object named after the folder's device and inode
//   and the file's name.
// - Its robust, process-shared mutex is held around each line. It is waited for 100 ms at most;
//   a holder that stopped (SIGSTOP, a debugger) costs that once, then the writer goes on without
//   the record, trying it again with each line without waiting, until it is free.
// Without a record (no usable lock file, no shared memory) the sink writes on alone.
class FolderRecord {
 public:
  enum class Lock {
    held,
    // Held, and the previous holder died with it: what it left in the record may be stale.
    held_after_owner_died,
    not_held,
  };

  FolderRecord() = default;
  ~FolderRecord();
  FolderRecord(const FolderRecord&) = delete;
  FolderRecord& operator=(const FolderRecord&) = delete;

  // Joins the record of `file_name` in the folder open at `folder_fd`, leaving any record
  // joined before. False when there is none to join; the sink then writes without.
  bool attach(int folder_fd, const std::string& file_name);
  // Lets go of the record; the last writer to leave removes the shared object.
  void leave();
  // Lets go of the liveness lock and, as the last writer, of the object's name, but keeps the
  // mapping, so that lines written later in this process (by exit handlers) still use it.
  void retire();
  bool attached() const { return data_ != nullptr; }

  // Whether the lock file and the shared object found by name are still the ones joined, and
  // the lock file's descriptor is still open.
  bool still_current(int folder_fd);
  // In a forked child, which shares its parent's open lock file and so its lock: takes a lock
  // of its own. Joins afresh when the lock file was replaced.
  void renew_after_fork(int folder_fd);

  Lock lock();
  void unlock();
  // Only while the lock is held.
  RecordData& data() { return *data_; }

 private:
  // What a record left behind says of the line its writer died in.
  struct DeadLine {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t writing = 0;
  };

  static DeadLine dead_line_in(const std::string& name);
  bool join();
  bool set_up_afresh();
  bool join_others();
  bool map_created(int fd, const DeadLine& dead);
  bool map_existing(int fd, std::chrono::steady_clock::time_point deadline);
  bool object_is_ours() const;
  bool lock_file_is_ours();
  void release_lock_file();
  void unmap();

  RecordData* data_ = nullptr;
  int lock_fd_ = -1;
  std::uint64_t lock_device_ = 0;
  std::uint64_t lock_inode_ = 0;
  std::string file_name_;
  std::string object_name_;
  std::uint64_t object_device_ = 0;
  std::uint64_t object_inode_ = 0;
  // Set when a wait for the mutex ran out; until it is free again, no more waiting.
  bool stuck_ = false;
  // Set by retire: the mapping is still used, but no longer looked up by name.
  bool retired_ = false;
};

}  // namespace logging::detail
