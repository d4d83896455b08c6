#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "FolderLock.hpp"
#include "FolderRecord.hpp"

namespace logging::detail {

// The rotating log file shared by every module and process that logs into the same folder.
// Each line goes to the file in one write(2) on a descriptor opened for appending, so nothing
// waits in a buffer (a signal, os._exit or a crash loses no line that a call had returned from)
// and lines of different writers never interleave.
//
// The writers of one file share a record (FolderRecord): a mutex held around each line's write,
// the current file and its size, and a generation that changes with every rotation. Holding the
// mutex is what lets a writer take back the fragment of a short write (a full disk, a file size
// limit), or of a line whose writer was killed, before anyone appends after it; the generation is
// how a writer learns at once that its file was rotated away.
//
// While some writer of the folder has no record, every writer is careful instead: it looks the
// current file and its size up by name before each line, under the folder lock held shared, and
// rotates under it held exclusively (FolderLock).
class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating it when absent) `file_name` in `folder` for appending. Throws spdlog_ex when
  // the folder or the file cannot be opened or the file is not a regular file; never blocks.
  SharedFileSink(const std::filesystem::path& folder, std::string file_name,
                 std::size_t max_size, std::size_t max_files);
  ~SharedFileSink() override;
  SharedFileSink(const SharedFileSink&) = delete;
  SharedFileSink& operator=(const SharedFileSink&) = delete;

  // Writes a line that the logger has formatted already (it formats each line once for all of
  // its sinks). Throws spdlog_ex with what went wrong, for the logger to report.
  void log_formatted(const spdlog::details::log_msg& msg, const spdlog::memory_buf_t& line);

  // At exit, or before the process ends by a signal: the last writer of the folder removes the
  // shared record. Lines written later still reach the file. Gives up after a bounded wait for a
  // line being written.
  void retire_record();

  // Held across fork by the fork handler, so that the child never inherits it locked.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every line is in the file once sink_it_ returns: nothing to flush.
  void flush_() override {}

 private:
  // The checks by name go by the time a line is written, not by when its message was made.
  using check_clock = std::chrono::steady_clock;

  // With the mutex held; throws spdlog_ex with the line's first failure, for the logger.
  void write_and_report(const spdlog::memory_buf_t& line);
  void write_line(const char* data, std::size_t size);
  // Before a line: renews what a fork shares and looks the folder up by name when that is due.
  void check_when_due();
  void rotate_when_due(std::size_t line_size, bool locked, bool fast);
  // After a write found the file closed by other code; false when nothing is to be written.
  bool reopen_after_close();
  // The line did not go out whole: none of it stays, and the failure is reported.
  void drop_line(const char* data, std::size_t size, ssize_t written);
  // True when held, or when no lock can be had on the folder at all.
  bool take_folder_lock(FolderLock::Kind kind);
  void release_folder_lock_after_close();
  std::uint64_t current_size_by_name(bool locked);
  ssize_t write_once(const char* data, std::size_t size);
  void use_folder(int fd);
  bool lock_record();
  void cut_dead_writers_line(const RecordData& record);
  // Whether the current file, `size` bytes long, ends inside a line where a write that a
  // signal ended stops.
  bool ends_in_a_killed_write(std::uint64_t size) const;
  // Takes an unfinished last line back, as far as `begin` at most.
  void cut_unfinished_line(std::uint64_t begin);
  std::uint64_t size_from_record();
  void describe_in_record(bool resync_size);
  std::uint64_t follow_current_file();
  void check_by_name();
  int open_folder_by_path() const;
  bool remake_folder();
  void attach_record();
  void rotate_if_still_due(std::size_t line_size, bool locked);
  bool rotate_files();
  bool remove_fragment(const char* data, std::size_t written);
  // Opens the current file; on failure keeps the descriptor it has and returns false.
  bool reopen(std::string& error);
  // Opens the current file or, failing that, writes on to the one it has.
  void reopen_or_write_on();
  std::string name_of(std::size_t index) const;
  std::string shown_path() const;
  void reopen_folder_in_this_process();
  // Keeps the first failure of this line for the logger's error handler, once per kind.
  void note_failure(bool& failing, const std::string& what);

  std::filesystem::path folder_;
  // Where the folder is made again should it be removed, whatever the working directory is now.
  std::filesystem::path absolute_folder_;
  std::string file_name_;
  std::size_t max_size_;
  std::size_t max_files_;
  int folder_fd_ = -1;
  std::uint64_t folder_device_ = 0;
  std::uint64_t folder_inode_ = 0;
  int fd_ = -1;
  std::uint64_t fd_device_ = 0;
  std::uint64_t fd_inode_ = 0;
  std::uint64_t fork_generation_ = 0;
  FolderRecord record_;
  FolderLock folder_lock_;
  std::uint64_t seen_generation_ = 0;
  bool resync_size_ = true;
  // Set while the current file cannot be opened (no descriptor, no inode left): lines go on to
  // the file opened before, which is not the current one, so its size rotates nothing and the
  // record never describes it. Tried again with each check by name.
  bool on_old_file_ = false;
  // Set while a symbolic link is at the current file's name: nothing is written through it,
  // nor to the file opened before. Tried again with each check by name.
  bool name_is_link_ = false;
  // The file and folder are looked up by name this often, for removal or replacement by hand.
  static constexpr unsigned check_every_lines = 256;
  static constexpr std::chrono::seconds check_every{1};
  unsigned lines_since_check_ = 0;
  check_clock::time_point last_check_{};
  // Each kind of failure is reported once until that operation works again.
  bool write_failing_ = false;
  bool rotation_failing_ = false;
  bool reopen_failing_ = false;
  bool folder_failing_ = false;
  bool locking_failing_ = false;
  spdlog::memory_buf_t line_;
  std::string failure_;
};

}  // namespace logging::detail
