#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace logging::detail {

// The rotating log file shared by every module and process that logs into the same folder.
// Each line goes to the file in one write(2) on a descriptor opened for appending, so nothing
// waits in a buffer (a signal, os._exit or a crash loses no line that a call had returned from)
// and lines of different writers never interleave. Rotation goes by the file's real size and is
// agreed through an advisory lock on the log folder; a sink whose file was rotated away by
// another one notices by the inode and reopens the current file.
class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating it when absent) `file_name` in `folder` for appending. Throws spdlog_ex when
  // the folder or the file cannot be opened or the file is not a regular file; never blocks.
  SharedFileSink(const std::filesystem::path& folder, std::string file_name,
                 std::size_t max_size, std::size_t max_files);
  ~SharedFileSink() override;
  SharedFileSink(const SharedFileSink&) = delete;
  SharedFileSink& operator=(const SharedFileSink&) = delete;

  // Held across fork by the fork handler, so that the child never inherits it locked.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every line is in the file once sink_it_ returns: nothing to flush.
  void flush_() override {}

 private:
  void write_line(const char* data, std::size_t size);
  std::uint64_t current_size();
  std::uint64_t follow_current_file();
  void rotate_if_still_due(std::size_t line_size);
  bool rotate_files();
  void remove_fragment(const char* data, std::size_t written);
  // Opens the current file; on failure keeps the descriptor it has and returns false.
  bool reopen(std::string& error);
  std::string name_of(std::size_t index) const;
  std::string shown_path() const;
  void reopen_folder_in_this_process();
  // Keeps the first failure of this line for spdlog's error handler, once per kind.
  void note_failure(bool& failing, const std::string& what);

  std::filesystem::path folder_;
  std::string file_name_;
  std::size_t max_size_;
  std::size_t max_files_;
  int folder_fd_ = -1;
  int fd_ = -1;
  std::uint64_t fd_device_ = 0;
  std::uint64_t fd_inode_ = 0;
  std::uint64_t generation_ = 0;
  static constexpr unsigned lookup_every = 256;
  unsigned lines_since_lookup_ = 0;
  // Each kind of failure is reported once until that operation works again.
  bool write_failing_ = false;
  bool rotation_failing_ = false;
  bool reopen_failing_ = false;
  spdlog::memory_buf_t line_;
  std::string failure_;
};

}  // namespace logging::detail
