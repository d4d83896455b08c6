#include "SharedFileSink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "Descriptors.hpp"
#include "Flusher.hpp"

namespace logging::detail {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// The smallest page of the page cache.
constexpr std::uint64_t killed_write_boundary = 4096;

// The checks by name need no finer clock than this one, which costs no system call.
std::chrono::steady_clock::time_point coarse_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

// Lets go of the folder lock, if held, at the end of the scope.
struct Releasing {
  FolderLock& lock;
  ~Releasing() { lock.release(); }
};

// Lets go of the record's mutex, if held, at the end of the scope.
struct Unlocking {
  FolderRecord& record;
  bool locked;
  ~Unlocking() {
    if (locked) {
      record.unlock();
    }
  }
};

}  // namespace

SharedFileSink::SharedFileSink(const std::filesystem::path& folder, std::string file_name,
                               std::size_t max_size, std::size_t max_files)
    : folder_(folder),
      absolute_folder_(std::filesystem::absolute(folder)),
      file_name_(std::move(file_name)),
      max_size_(max_size),
      max_files_(max_files),
      fork_generation_(fork_generation.load(std::memory_order_relaxed)) {
  const int folder_fd =
      keep_above_stdio(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd < 0) {
    spdlog::throw_spdlog_ex("Failed opening folder " + folder_.string(), errno);
  }
  use_folder(folder_fd);
  std::string error;
  if (!reopen(error)) {
    close(folder_fd_);
    spdlog::throw_spdlog_ex(error);
  }
  attach_record();
}

SharedFileSink::~SharedFileSink() {
  record_.leave();
  if (still_ours(fd_, fd_device_, fd_inode_)) {
    close(fd_);
  }
  if (still_ours(folder_fd_, folder_device_, folder_inode_)) {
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
  name_is_link_ = false;
  struct stat status {};
  if (fstatat(folder_fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(status.st_mode)) {
    name_is_link_ = S_ISLNK(status.st_mode);
    error = not_regular;
    return false;
  }
  // Readable too, so that the fragment of a short write can be checked before it is taken back.
  // Non-blocking, so that a FIFO put in its place never waits for a reader. Never through a
  // link: whoever may write the folder could point one at a file that only we may write. The
  // umask decides who else may write it: in a folder that a group shares, the group's other
  // users do.
  const int fd = keep_above_stdio(openat(folder_fd_, name.c_str(),
                                         O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY |
                                             O_NONBLOCK | O_NOFOLLOW,
                                         0666));
  if (fd < 0) {
    if (errno == ELOOP) {
      name_is_link_ = true;
      error = not_regular;
      return false;
    }
    error = "Failed opening file " + shown_path() + " for writing: " + error_text(errno);
    return false;
  }
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    error = not_regular;
    return false;
  }
  if (fd_ != fd && still_ours(fd_, fd_device_, fd_inode_)) {
    close(fd_);
  }
  fd_ = fd;
  fd_device_ = status.st_dev;
  fd_inode_ = status.st_ino;
  return true;
}

void SharedFileSink::use_folder(int fd) {
  // The same number again means the old descriptor was closed already, by other code.
  if (folder_fd_ != fd && still_ours(folder_fd_, folder_device_, folder_inode_)) {
    close(folder_fd_);
  }
  struct stat status {};
  fstat(fd, &status);
  folder_fd_ = fd;
  folder_device_ = status.st_dev;
  folder_inode_ = status.st_ino;
}

void SharedFileSink::attach_record() {
  record_.attach(folder_fd_, file_name_);
  resync_size_ = true;
}

void SharedFileSink::retire_record() {
  // Waited for a bounded time only: the process may be ending by a signal while another thread
  // is stuck in a write (a hung file system), and ending must not wait for it.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  for (int attempt = 0; !lock.owns_lock(); ++attempt) {
    if (attempt == 200) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  // A forked child that never logged still shares its parent's lock: as the last writer on it,
  // the child would take the record's name from under the parent.
  if (fork_generation_ != fork_generation.load(std::memory_order_relaxed)) {
    reopen_folder_in_this_process();
  }
  record_.retire();
}

void SharedFileSink::reopen_folder_in_this_process() {
  // A forked child shares the parent's open folder, and with it the parent's lock: it needs one
  // of its own for the lock to keep the two apart. The record is shared on purpose, but the
  // child's liveness lock on it is its own.
  const int fd = keep_above_stdio(openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd >= 0) {
    use_folder(fd);
  }
  // The same for the file, whose flock is the folder lock's turnstile without a lock file.
  std::string error;
  reopen(error);
  record_.renew_after_fork(folder_fd_);
  fork_generation_ = fork_generation.load(std::memory_order_relaxed);
}

void SharedFileSink::note_failure(bool& failing, const std::string& what) {
  if (!failing && failure_.empty()) {
    failure_ = what;
  }
  failing = true;
}

bool SharedFileSink::lock_record() {
  switch (record_.lock()) {
    case FolderRecord::Lock::not_held:
      return false;
    case FolderRecord::Lock::held_after_owner_died:
      // Its holder died: the size is looked up again. Should the current file have changed
      // meanwhile, the lookup changes the generation for everyone.
      resync_size_ = true;
      break;
    case FolderRecord::Lock::held:
      break;
  }
  RecordData& record = record_.data();
  if (record.writing != 0) {
    cut_dead_writers_line(record);
    record.writing = 0;
    resync_size_ = true;
  }
  return true;
}

void SharedFileSink::cut_dead_writers_line(const RecordData& record) {
  // The dead writer's line began at `record.size` of the record's file.
  struct stat status {};
  if (fstatat(folder_fd_, file_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(status, record.device, record.inode)) {
    return;
  }
  follow_current_file();
  if (fstat(fd_, &status) != 0 || !same_file(status, record.device, record.inode)) {
    return;
  }
  cut_unfinished_line(record.size);
}

bool SharedFileSink::ends_in_a_killed_write(std::uint64_t size) const {
  // A write that a signal ends stops where a page of the file ends; what another program left
  // unfinished does so only by chance, and stays.
  char last = '\n';
  return !on_old_file_ && size > 0 && size % killed_write_boundary == 0 &&
         pread(fd_, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

void SharedFileSink::cut_unfinished_line(std::uint64_t begin) {
  // Only an unfinished last line goes: a whole line, this library's or another program's, ends
  // in a newline. With the folder lock held exclusively, no writer of ours is inside a line.
  if (!take_folder_lock(FolderLock::Kind::exclusive)) {
    return;
  }
  const Releasing releasing{folder_lock_};
  struct stat status {};
  if (fstat(fd_, &status) != 0 || status.st_size <= static_cast<off_t>(begin)) {
    return;
  }
  const auto from = static_cast<off_t>(begin);
  off_t cut = from;
  char chunk[4096];
  for (off_t end = status.st_size; end > from;) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(sizeof(chunk), end - from));
    const off_t at = end - static_cast<off_t>(size);
    if (pread(fd_, chunk, size, at) != static_cast<ssize_t>(size)) {
      return;
    }
    if (end == status.st_size && chunk[size - 1] == '\n') {
      return;
    }
    const char* newline = static_cast<const char*>(memrchr(chunk, '\n', size));
    if (newline != nullptr) {
      cut = at + (newline - chunk) + 1;
      break;
    }
    end = at;
  }
  // A program outside this library, which takes no lock, may have appended since.
  const off_t seen = status.st_size;
  if (fstat(fd_, &status) == 0 && status.st_size == seen) {
    static_cast<void>(ftruncate(fd_, cut));
  }
}

std::uint64_t SharedFileSink::follow_current_file() {
  struct stat status {};
  if (fd_ >= 0 && fstatat(folder_fd_, file_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(status, fd_device_, fd_inode_)) {
    on_old_file_ = false;
    return static_cast<std::uint64_t>(status.st_size);
  }
  // Rotated away by another sink, removed or replaced: the line belongs in the current file.
  reopen_or_write_on();
  if (fstat(fd_, &status) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void SharedFileSink::reopen_or_write_on() {
  std::string error;
  on_old_file_ = !reopen(error);
  if (name_is_link_) {
    // Whoever put it there, the old file is not where the lines would be looked for either.
    note_failure(reopen_failing_,
                 fmt::format("Not writing to file {}: it is a symbolic link; logging to the "
                             "console only until it is a regular file",
                             shown_path()));
  } else if (on_old_file_) {
    note_failure(reopen_failing_, error + "; writing on to the file opened before");
  } else {
    reopen_failing_ = false;
  }
}

// With the record's mutex held: makes the record describe this sink's file, which was just
// looked up by name. A different file means the current one changed: the others follow.
void SharedFileSink::describe_in_record(bool resync_size) {
  RecordData& record = record_.data();
  if (on_old_file_) {
    // Rotated away with no new file opened after it: the others open one of their own.
    if (record.device == fd_device_ && record.inode == fd_inode_) {
      record.device = 0;
      record.inode = 0;
      record.size = 0;
      ++record.generation;
    }
    return;
  }
  if (record.device != fd_device_ || record.inode != fd_inode_) {
    record.device = fd_device_;
    record.inode = fd_inode_;
    ++record.generation;
    resync_size = true;
  }
  if (resync_size) {
    struct stat status {};
    record.size = fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  }
  seen_generation_ = record.generation;
}

// With the record's mutex held: the size of the current file, following it first when another
// writer rotated or replaced it since this sink's last line.
std::uint64_t SharedFileSink::size_from_record() {
  const RecordData& record = record_.data();
  // On the old file the current one is tried again with the next check by name only.
  if (!on_old_file_ && (resync_size_ || record.generation != seen_generation_ ||
                        record.device != fd_device_ || record.inode != fd_inode_)) {
    // A writer that did not go by the record (careful until now, or of another /dev/shm) left
    // no mark in it of a line it was killed in: its end is looked at whenever the size is.
    const std::uint64_t size = follow_current_file();
    if (resync_size_ && ends_in_a_killed_write(size)) {
      cut_unfinished_line(0);
    }
    describe_in_record(resync_size_);
    resync_size_ = false;
  }
  return record_.data().size;
}

int SharedFileSink::open_folder_by_path() const {
  return keep_above_stdio(open(absolute_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SharedFileSink::remake_folder() {
  std::error_code error;
  std::filesystem::create_directories(absolute_folder_, error);
  const int fd = error ? -1 : open_folder_by_path();
  if (fd < 0) {
    note_failure(folder_failing_,
                 fmt::format("Failed making folder {} again: {}; writing on to the file opened "
                             "before",
                             folder_.string(), error ? error.message() : error_text(errno)));
    return false;
  }
  folder_failing_ = false;
  use_folder(fd);
  attach_record();
  return true;
}

// The lookup by name that catches a folder or file removed or replaced by hand, and descriptors
// of ours that other code closed.
void SharedFileSink::check_by_name() {
  if (!still_ours(fd_, fd_device_, fd_inode_)) {
    fd_ = -1;
  }
  struct stat by_name {};
  if (stat(absolute_folder_.c_str(), &by_name) != 0 ||
      !still_ours(folder_fd_, folder_device_, folder_inode_) ||
      !same_file(by_name, folder_device_, folder_inode_)) {
    if (!remake_folder()) {
      return;
    }
  } else {
    record_.check(folder_fd_, file_name_);
  }
  follow_current_file();
  // Lines of writers without the record may have been added meanwhile.
  resync_size_ = true;
}

bool SharedFileSink::rotate_files() {
  // The oldest file goes first, so that no rename replaces a file: replacing one by rename makes
  // some file systems write out the renamed file's data before the call returns.
  unlinkat(folder_fd_, name_of(max_files_).c_str(), 0);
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

void SharedFileSink::rotate_if_still_due(std::size_t line_size, bool locked) {
  // The record's mutex keeps the writers that hold it apart; the folder lock also keeps out those
  // that look the file up by name.
  if (!take_folder_lock(FolderLock::Kind::exclusive)) {
    return;
  }
  const Releasing releasing{folder_lock_};
  // A writer without the record may have rotated meanwhile.
  const std::uint64_t size = follow_current_file();
  if (!on_old_file_ && size > 0 && size + line_size > max_size_ && rotate_files()) {
    reopen_or_write_on();
  }
  if (locked) {
    describe_in_record(true);
  }
}

bool SharedFileSink::remove_fragment(const char* data, std::size_t written) {
  // Only when the fragment is still the end of the file, checked by its bytes: after a write
  // with O_APPEND the offset is the end of what it wrote. With the record's mutex held no other
  // writer of ours appended since; this also keeps the lines of any other program whole.
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  struct stat status {};
  if (end < static_cast<off_t>(written) || fstat(fd_, &status) != 0 || status.st_size != end) {
    return false;
  }
  char tail[512];
  for (std::size_t done = 0; done < written;) {
    const std::size_t chunk = std::min(sizeof(tail), written - done);
    const off_t at = end - static_cast<off_t>(written - done);
    if (pread(fd_, tail, chunk, at) != static_cast<ssize_t>(chunk) ||
        std::memcmp(tail, data + done, chunk) != 0) {
      return false;
    }
    done += chunk;
  }
  // Looked at once more at the last moment: a program outside this library, which takes no lock,
  // may have appended since.
  if (fstat(fd_, &status) != 0 || status.st_size != end) {
    return false;
  }
  return ftruncate(fd_, end - static_cast<off_t>(written)) == 0;
}

ssize_t SharedFileSink::write_once(const char* data, std::size_t size) {
  ssize_t written = 0;
  do {
    written = ::write(fd_, data, size);
  } while (written < 0 && errno == EINTR);
  return written;
}

void SharedFileSink::release_folder_lock_after_close() {
  // The folder lock is on the lock file or on the folder, which other code may have closed as
  // well: the lock went with its descriptor then, whose number may be another file's by now.
  const int fd = folder_lock_.fd();
  const bool open = fd >= 0 && (fd == record_.lock_fd()
                                    ? record_.lock_file_still_open()
                                    : still_ours(folder_fd_, folder_device_, folder_inode_));
  if (open) {
    folder_lock_.release();
  } else {
    folder_lock_.forget();
  }
}

bool SharedFileSink::take_folder_lock(FolderLock::Kind kind) {
  if (folder_lock_.take(kind, record_.lock_fd(), folder_fd_, fd_)) {
    locking_failing_ = false;
    return true;
  }
  if (folder_lock_.failure() == 0) {
    return false;
  }
  // No lock can be had on this file system at all (a lock daemon gone): rotating nonetheless
  // keeps the file within its limit, which another writer could only make worse by a few lines.
  note_failure(locking_failing_,
               fmt::format("Failed locking folder {}: {}; rotating as if no other program "
                           "logged there",
                           folder_.string(), error_text(folder_lock_.failure())));
  return true;
}

// With the record's mutex held, the record is set right by what the lookup found, for the
// writers that go by the record.
std::uint64_t SharedFileSink::current_size_by_name(bool locked) {
  std::uint64_t size = follow_current_file();
  // Writers without the record leave no mark of a line they were killed in: where the file ends
  // tells. The folder lock is let go of for the cut, which waits for every line being written.
  if (ends_in_a_killed_write(size)) {
    folder_lock_.release();
    cut_unfinished_line(0);
    take_folder_lock(FolderLock::Kind::shared);
    size = follow_current_file();
  }
  if (!locked) {
    return size;
  }
  describe_in_record(true);
  resync_size_ = false;
  return record_.data().size;
}

void SharedFileSink::write_line(const char* data, std::size_t size) {
  check_when_due();
  const bool locked = lock_record();
  const Unlocking unlocking{record_, locked};
  // By the record alone while every writer shares it. Otherwise the file is looked up by name
  // before every line, under the folder lock: no rotation comes between the lookup and the write.
  const bool fast = locked && record_.fast();
  if (!fast) {
    take_folder_lock(FolderLock::Kind::shared);
  }
  const Releasing releasing{folder_lock_};
  rotate_when_due(size, locked, fast);
  if (name_is_link_) {
    return;
  }
  // What goes to the old file is none of the record's business.
  const bool counted = locked && !on_old_file_;
  if (counted) {
    record_.data().writing = 1;
  }
  ssize_t written = write_once(data, size);
  if (written < 0 && errno == EBADF) {
    if (!reopen_after_close()) {
      return;
    }
    written = write_once(data, size);
  }
  if (written == static_cast<ssize_t>(size)) {
    if (counted) {
      record_.data().size += size;
    }
    write_failing_ = false;
    return;
  }
  drop_line(data, size, written);
}

void SharedFileSink::check_when_due() {
  if (fork_generation_ != fork_generation.load(std::memory_order_relaxed)) {
    reopen_folder_in_this_process();
  }
  const check_clock::time_point now = coarse_now();
  if (++lines_since_check_ >= check_every_lines || now - last_check_ >= check_every) {
    lines_since_check_ = 0;
    last_check_ = now;
    check_by_name();
  }
  record_.wait_for_fast_writers();
}

void SharedFileSink::rotate_when_due(std::size_t line_size, bool locked, bool fast) {
  const std::uint64_t current = fast ? size_from_record() : current_size_by_name(locked);
  if (on_old_file_ || current == 0 || current + line_size <= max_size_) {
    return;
  }
  folder_lock_.release();
  rotate_if_still_due(line_size, locked);
  if (!fast) {
    take_folder_lock(FolderLock::Kind::shared);
    current_size_by_name(locked);
  }
}

bool SharedFileSink::reopen_after_close() {
  // Closed by other code: the file (and the folder, if it went too) is opened again, and the
  // line goes there. The next line looks everything else up by name.
  release_folder_lock_after_close();
  fd_ = -1;
  if (!still_ours(folder_fd_, folder_device_, folder_inode_)) {
    if (const int folder_fd = open_folder_by_path(); folder_fd >= 0) {
      use_folder(folder_fd);
    }
  }
  follow_current_file();
  lines_since_check_ = check_every_lines;
  return !name_is_link_;
}

void SharedFileSink::drop_line(const char* data, std::size_t size, ssize_t written) {
  // A full disk, mostly. The line is dropped, and a fragment of it never stays for the next
  // line to continue.
  std::string what;
  if (written < 0) {
    what = fmt::format("Failed writing to file {}: {}; line dropped", shown_path(),
                       error_text(errno));
  } else {
    // Taken back only while no other writer of ours can append: the record's holders are kept
    // out by its mutex, the others by the folder lock.
    folder_lock_.release();
    if (!take_folder_lock(FolderLock::Kind::exclusive) ||
        !remove_fragment(data, static_cast<std::size_t>(written))) {
      resync_size_ = true;
    }
    what = fmt::format("Failed writing to file {}: {} of {} bytes written; line dropped",
                       shown_path(), written, size);
  }
  note_failure(write_failing_, what);
}

void SharedFileSink::write_and_report(const spdlog::memory_buf_t& line) {
  failure_.clear();
  write_line(line.data(), line.size());
  if (!failure_.empty()) {
    // spdlog's logger reports it on standard error.
    spdlog::throw_spdlog_ex(failure_);
  }
}

void SharedFileSink::log_formatted([[maybe_unused]] const spdlog::details::log_msg& msg,
                                   const spdlog::memory_buf_t& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_and_report(line);
}

void SharedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  line_.clear();
  formatter_->format(msg, line_);
  write_and_report(line_);
}

}  // namespace logging::detail
