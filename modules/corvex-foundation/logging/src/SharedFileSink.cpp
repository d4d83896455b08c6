#include "SharedFileSink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "Flusher.hpp"

namespace logging::detail {

namespace {

// Within this many bytes of the limit the file is looked up by name before each line.
constexpr std::uint64_t near_limit = 64 * 1024;

std::string error_text(int error) { return std::strerror(error); }

// Held for rotation only; lines are appended without it, since appends of whole lines to a
// regular file never interleave.
class FolderLock {
 public:
  explicit FolderLock(int folder_fd) : fd_(folder_fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

SharedFileSink::SharedFileSink(const std::filesystem::path& folder, std::string file_name,
                               std::size_t max_size, std::size_t max_files)
    : folder_(folder),
      file_name_(std::move(file_name)),
      max_size_(max_size),
      max_files_(max_files),
      generation_(fork_generation.load(std::memory_order_relaxed)) {
  folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    spdlog::throw_spdlog_ex("Failed opening folder " + folder_.string(), errno);
  }
  std::string error;
  if (!reopen(error)) {
    close(folder_fd_);
    spdlog::throw_spdlog_ex(error);
  }
}

SharedFileSink::~SharedFileSink() {
  if (fd_ >= 0) {
    close(fd_);
  }
  if (folder_fd_ >= 0) {
    close(folder_fd_);
  }
}

std::string SharedFileSink::shown_path() const { return (folder_ / file_name_).string(); }

std::string SharedFileSink::name_of(std::size_t index) const {
  if (index == 0) {
    return file_name_;
  }
  // "corvex.log" gives "corvex.1.log".
  const std::size_t dot = file_name_.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return fmt::format("{}.{}", file_name_, index);
  }
  return fmt::format("{}.{}{}", file_name_.substr(0, dot), index, file_name_.substr(dot));
}

bool SharedFileSink::reopen(std::string& error) {
  const std::string name = name_of(0);
  const std::string not_regular =
      "Failed opening file " + shown_path() + " for writing: not a regular file";
  struct stat status {};
  if (fstatat(folder_fd_, name.c_str(), &status, 0) == 0 && !S_ISREG(status.st_mode)) {
    error = not_regular;
    return false;
  }
  // Non-blocking, so that a FIFO put in its place never waits for a reader.
  const int fd = openat(folder_fd_, name.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = "Failed opening file " + shown_path() + " for writing: " + error_text(errno);
    return false;
  }
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    error = not_regular;
    return false;
  }
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
  fd_device_ = status.st_dev;
  fd_inode_ = status.st_ino;
  return true;
}

void SharedFileSink::reopen_folder_in_this_process() {
  // A forked child shares the parent's open folder, and with it the parent's lock: it needs one
  // of its own for the lock to keep the two apart.
  const int fd = openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    close(folder_fd_);
    folder_fd_ = fd;
  }
  generation_ = fork_generation.load(std::memory_order_relaxed);
}

void SharedFileSink::note_failure(bool& failing, const std::string& what) {
  if (!failing && failure_.empty()) {
    failure_ = what;
  }
  failing = true;
}

std::uint64_t SharedFileSink::follow_current_file() {
  struct stat status {};
  if (fstatat(folder_fd_, file_name_.c_str(), &status, 0) == 0 && status.st_dev == fd_device_ &&
      status.st_ino == fd_inode_) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  // Rotated away by another sink, removed or replaced: the line belongs in the current file.
  std::string error;
  if (reopen(error)) {
    reopen_failing_ = false;
  } else {
    note_failure(reopen_failing_, error + "; writing on to the file opened before");
  }
  if (fstat(fd_, &status) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t SharedFileSink::current_size() {
  // The end of the open file is its real size, whoever wrote it. Looking the file up by name
  // costs as much as the write itself, so it is done only near the limit, where every file that
  // another sink rotated away lies (it was rotated because a line no longer fitted), and now
  // and then for a file removed or replaced by hand.
  const off_t end = lseek(fd_, 0, SEEK_END);
  if (++lines_since_lookup_ < lookup_every && end >= 0 &&
      static_cast<std::uint64_t>(end) + near_limit < max_size_) {
    return static_cast<std::uint64_t>(end);
  }
  lines_since_lookup_ = 0;
  return follow_current_file();
}

bool SharedFileSink::rotate_files() {
  for (std::size_t index = max_files_; index > 0; --index) {
    const std::string source = name_of(index - 1);
    const std::string target = name_of(index);
    struct stat status {};
    if (fstatat(folder_fd_, source.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (renameat(folder_fd_, source.c_str(), folder_fd_, target.c_str()) != 0) {
      // Nothing further is renamed, so no file is replaced before its lines moved on.
      note_failure(rotation_failing_,
                   fmt::format("rotating_file_sink: failed renaming {} to {}: {}; appending to {}",
                               (folder_ / source).string(), (folder_ / target).string(),
                               error_text(errno), shown_path()));
      return false;
    }
  }
  rotation_failing_ = false;
  return true;
}

void SharedFileSink::rotate_if_still_due(std::size_t line_size) {
  const FolderLock lock(folder_fd_);
  // Another sink may have rotated while this one waited for the lock.
  const std::uint64_t size = follow_current_file();
  if (size == 0 || size + line_size <= max_size_) {
    return;
  }
  if (!rotate_files()) {
    return;
  }
  std::string error;
  if (reopen(error)) {
    reopen_failing_ = false;
  } else {
    note_failure(reopen_failing_, error + "; writing on to the file opened before");
  }
}

void SharedFileSink::remove_fragment(const char* data, std::size_t written) {
  // Only when the fragment is still the end of the file, checked by its bytes: after a write
  // with O_APPEND the offset is the end of what it wrote.
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  struct stat status {};
  if (end < static_cast<off_t>(written) || fstat(fd_, &status) != 0 || status.st_size != end) {
    return;
  }
  char tail[512];
  for (std::size_t done = 0; done < written;) {
    const std::size_t chunk = std::min(sizeof(tail), written - done);
    const off_t at = end - static_cast<off_t>(written - done);
    if (pread(fd_, tail, chunk, at) != static_cast<ssize_t>(chunk) ||
        std::memcmp(tail, data + done, chunk) != 0) {
      return;
    }
    done += chunk;
  }
  [[maybe_unused]] const int ignored = ftruncate(fd_, end - static_cast<off_t>(written));
}

void SharedFileSink::write_line(const char* data, std::size_t size) {
  if (generation_ != fork_generation.load(std::memory_order_relaxed)) {
    reopen_folder_in_this_process();
  }
  const std::uint64_t current = current_size();
  if (current > 0 && current + size > max_size_) {
    rotate_if_still_due(size);
  }
  ssize_t written = 0;
  do {
    written = ::write(fd_, data, size);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(size)) {
    write_failing_ = false;
    return;
  }
  // A full disk, mostly. The line is dropped, and a fragment of it never stays for the next
  // line to continue.
  std::string what;
  if (written < 0) {
    what = fmt::format("Failed writing to file {}: {}; line dropped", shown_path(),
                       error_text(errno));
  } else {
    remove_fragment(data, static_cast<std::size_t>(written));
    what = fmt::format("Failed writing to file {}: {} of {} bytes written; line dropped",
                       shown_path(), written, size);
  }
  note_failure(write_failing_, what);
}

void SharedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  line_.clear();
  formatter_->format(msg, line_);
  failure_.clear();
  write_line(line_.data(), line_.size());
  if (!failure_.empty()) {
    // spdlog's logger reports it on standard error.
    spdlog::throw_spdlog_ex(failure_);
  }
}

}  // namespace logging::detail
