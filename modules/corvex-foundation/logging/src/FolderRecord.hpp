#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "Descriptors.hpp"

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
  // The lock file whose writers share it: a record found through another's lock file (a copy of
  // the folder) is that folder's.
  std::uint64_t lock_device;
  std::uint64_t lock_inode;
};

// The record of one log file, shared by every writer of it, and the protocol around it:
// - The lock file "<file>.lock" in the folder: only the folder's writers may open it (its mode
//   follows who may write the folder), and everything folder-wide is a lock on one of its bytes
//   (lock_byte). Liveness: each writer holds byte 0 shared. A writer that gets it exclusively is
//   alone, and sets the record up afresh: one left by a power loss or a killed program is never
//   trusted.
// - The record itself is a POSIX shared-memory object with a random name, which the writer that
//   made it wrote into the lock file: nobody else can find it, or make it first. Only a regular
//   file of this user's of a record's size and mode is taken for one; anything else at the name
//   (a FIFO, another user's file) counts as none, and a record under a new name takes its place.
//   The writers of a record that the lock file does not name move to the named one. Each
//   writer holds the object shared (a lock on its byte 0); the last one to let go removes it.
// - Its robust, process-shared mutex is held around each line. It is waited for 100 ms at most;
//   a holder that stopped (SIGSTOP, a debugger) costs that once, then the writer goes on without
//   the record, trying it again with each line without waiting, until it is free.
// - Fast and careful: a writer may take the record's word for the current file and its size
//   only while every writer of the folder shares the record. One that cannot join it (another
//   /dev/shm, a full one) holds the marker byte of writers without the record; the others look
//   for it at their check by name and are careful while it is held: they look the current file
//   up by name before each line, as writers without the record do.
// Without a lock file, or without a record, the sink writes on as a careful writer.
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

  // The check by name: joins anew when the lock file or the shared object found by name is no
  // longer the one joined, or when this writer has no record yet; writes the object's name into
  // the lock file again when it no longer holds it. Then follows the others: careful while a
  // writer without the record is about, fast again once none is.
  void check(int folder_fd, const std::string& file_name);
  // In a forked child, which shares its parent's open lock file and so its locks: takes locks
  // of its own. Joins afresh when the lock file was replaced.
  void renew_after_fork(int folder_fd);

  // Whether lines may go by the record alone: this writer shares it, and so does every writer
  // of the folder, as far as it knows.
  bool fast() const { return data_ != nullptr && fast_; }
  // Before each line of a writer without the record: until every fast writer has looked for
  // such writers (they do so at most a second apart while they write, and before their first
  // line after a pause), or none is left, its lines could go uncounted by them. Waits for that
  // once, and only as long as it takes.
  void wait_for_fast_writers() {
    if (without_record_ && !seen_by_fast_writers_) {
      wait_until_seen_by_fast_writers();
    }
  }
  // The lock file's descriptor, -1 without one.
  int lock_fd() const { return lock_fd_; }
  // False once other code closed it.
  bool lock_file_still_open() const { return still_ours(lock_fd_, lock_device_, lock_inode_); }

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

  // What the name that the lock file keeps stands for, to this writer.
  enum class Named {
    // Nothing: removed by hand, or never made.
    absent,
    // One of this user's, perhaps still being set up.
    ours,
    // One of this user's, of another lock file's writers (the lock file was copied from theirs).
    of_another_folder,
    // A record of this folder's writers that this writer cannot use: another user's (in a folder
    // that a group shares), or one in another /dev/shm.
    others,
    // Anything else, which anyone may put at a name in /dev/shm: no record.
    planted,
  };
  enum class Joining { joined, not_a_record, gone, failed };

  DeadLine dead_line_in(const std::string& name, struct stat& status) const;
  Named what_is_named(const std::string& name, std::uint64_t named_in) const;
  bool join();
  bool set_up_afresh();
  // Makes a record under a new name and writes the name into the lock file.
  bool make_object(const DeadLine& dead);
  bool join_others();
  void wait_until_seen_by_fast_writers();
  // Takes or gives up the markers that say what this writer trusts.
  void settle();
  void follow_others();
  void follow_lock_file();
  bool names_this_object() const;
  void write_object_name() const;
  bool map_created(int fd, const DeadLine& dead);
  Joining map_existing(int fd, std::chrono::steady_clock::time_point deadline);
  // Every writer that uses the object holds it shared, on a descriptor of its own, so that the
  // last one, whichever /dev/shm the others of the folder see, can tell that it is the last.
  void hold(RecordData* data, int fd, const struct stat& status);
  void hold_object_by_name();
  // Lets go of the hold; with `may_remove`, removes the object when nobody else holds it.
  void let_go_of_object(bool may_remove);
  void close_inherited_object();
  bool object_is_ours() const;
  bool lock_file_is_ours();
  void release_lock_file();
  void unmap();
  void forget_marks();

  RecordData* data_ = nullptr;
  int lock_fd_ = -1;
  std::uint64_t lock_device_ = 0;
  std::uint64_t lock_inode_ = 0;
  std::string file_name_;
  std::string object_name_;
  std::uint64_t object_device_ = 0;
  std::uint64_t object_inode_ = 0;
  int object_fd_ = -1;
  bool holding_object_ = false;
  // Set when it wrote its name over one of a record that it cannot use.
  bool named_over_others_ = false;
  // Set when a wait for the mutex ran out; until it is free again, no more waiting.
  bool stuck_ = false;
  // Set by retire: the mapping is still used, but no longer looked up by name.
  bool retired_ = false;
  // Holding the marker of writers that trust the record, or of those without one.
  bool fast_ = false;
  bool without_record_ = false;
  // Since when it holds the latter, and whether the fast writers have all seen it since.
  std::chrono::steady_clock::time_point without_record_since_{};
  bool seen_by_fast_writers_ = false;
};

}  // namespace logging::detail
