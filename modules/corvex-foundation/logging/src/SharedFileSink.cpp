#include "SharedFileSink.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "Flusher.hpp"

namespace logging::detail {

// Lives in the first page of "<file>.lock", mapped by every writer of the folder.
struct SharedRecord {
  // Written last when the record is set up; a changed layout gets another value.
  std::atomic<std::uint64_t> magic;
  pthread_mutex_t mutex;
  // Everything below only with the mutex held.
  std::uint64_t generation;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
};

namespace {

constexpr std::uint64_t record_magic = 0x7a696e74'72610002;
constexpr std::size_t record_bytes = 4096;
static_assert(sizeof(SharedRecord) <= record_bytes);

// How long a writer waits for the record's mutex or for the folder to set the record up. A line
// holds the mutex for one write; only a stopped or very slow holder makes the wait run out.
constexpr auto lock_wait = std::chrono::milliseconds(100);

std::string error_text(int error) { return std::strerror(error); }

bool same_file(const struct stat& a, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(a.st_dev) == device &&
         static_cast<std::uint64_t>(a.st_ino) == inode;
}

// An exclusive flock, tried until `wait` has passed; never waits longer.
bool flock_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The rotation lock on the folder. Never waited for: a rotation that finds it held is skipped
// and tried again with a later line.
class FolderLock {
 public:
  explicit FolderLock(int folder_fd) : fd_(folder_fd) {
    int result = 0;
    do {
      result = flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    held_ = result == 0;
  }
  ~FolderLock() {
    if (held_) {
      flock(fd_, LOCK_UN);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

void set_up_record(SharedRecord& record) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&record.mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  record.generation = 1;
  record.device = 0;
  record.inode = 0;
  record.size = 0;
  record.magic.store(record_magic, std::memory_order_release);
}

// Maps the folder's record, setting it up when this is its first writer. Null when the lock file
// cannot be made (a full disk, a read-only folder): the sink then writes without it.
SharedRecord* map_record(int folder_fd, const std::string& name) {
  const int fd = openat(folder_fd, name.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    return nullptr;
  }
  SharedRecord* record = nullptr;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flock_within(fd, lock_wait)) {
    // The page is allocated before it is mapped, so that touching it never faults on a full disk.
    if (fstat(fd, &status) == 0 &&
        (static_cast<std::size_t>(status.st_size) >= record_bytes ||
         posix_fallocate(fd, 0, record_bytes) == 0)) {
      void* mapped = mmap(nullptr, record_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) {
        record = static_cast<SharedRecord*>(mapped);
        if (record->magic.load(std::memory_order_acquire) != record_magic) {
          set_up_record(*record);
        }
      }
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return record;
}

}  // namespace

SharedFileSink::SharedFileSink(const std::filesystem::path& folder, std::string file_name,
                               std::size_t max_size, std::size_t max_files)
    : folder_(folder),
      absolute_folder_(std::filesystem::absolute(folder)),
      file_name_(std::move(file_name)),
      max_size_(max_size),
      max_files_(max_files),
      fork_generation_(fork_generation.load(std::memory_order_relaxed)) {
  folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    spdlog::throw_spdlog_ex("Failed opening folder " + folder_.string(), errno);
  }
  std::string error;
  if (!reopen(error)) {
    close(folder_fd_);
    spdlog::throw_spdlog_ex(error);
  }
  attach_record();
}

SharedFileSink::~SharedFileSink() {
  detach_record();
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
  // Readable too, so that the fragment of a short write can be checked before it is taken back.
  // Non-blocking, so that a FIFO put in its place never waits for a reader.
  const int fd = openat(folder_fd_, name.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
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

void SharedFileSink::attach_record() { record_ = map_record(folder_fd_, file_name_ + ".lock"); }

void SharedFileSink::detach_record() {
  if (record_ != nullptr) {
    munmap(record_, record_bytes);
    record_ = nullptr;
  }
  record_stuck_ = false;
  resync_size_ = true;
}

void SharedFileSink::reopen_folder_in_this_process() {
  // A forked child shares the parent's open folder, and with it the parent's lock: it needs one
  // of its own for the lock to keep the two apart. The record is shared on purpose.
  const int fd = openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    close(folder_fd_);
    folder_fd_ = fd;
  }
  fork_generation_ = fork_generation.load(std::memory_order_relaxed);
}

void SharedFileSink::note_failure(bool& failing, const std::string& what) {
  if (!failing && failure_.empty()) {
    failure_ = what;
  }
  failing = true;
}

bool SharedFileSink::lock_record() {
  if (record_ == nullptr) {
    return false;
  }
  int result = pthread_mutex_trylock(&record_->mutex);
  if (result == EBUSY && !record_stuck_) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += std::chrono::nanoseconds(lock_wait).count();
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    do {
      result = pthread_mutex_timedlock(&record_->mutex, &deadline);
    } while (result == EINTR);
  }
  if (result == EOWNERDEAD) {
    // Its holder died in the middle of a line: what it left in the record is looked up again.
    pthread_mutex_consistent(&record_->mutex);
    ++record_->generation;
    resync_size_ = true;
    result = 0;
  }
  if (result == 0) {
    record_stuck_ = false;
    return true;
  }
  if (result == EBUSY || result == ETIMEDOUT) {
    record_stuck_ = true;
    return false;
  }
  // Not recoverable: this sink goes on without the record.
  detach_record();
  return false;
}

void SharedFileSink::unlock_record() { pthread_mutex_unlock(&record_->mutex); }

std::uint64_t SharedFileSink::follow_current_file() {
  struct stat status {};
  if (fstatat(folder_fd_, file_name_.c_str(), &status, 0) == 0 &&
      same_file(status, fd_device_, fd_inode_)) {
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

// With the record's mutex held: makes the record describe this sink's file, which was just
// looked up by name. A different file means the current one changed: the others follow.
void SharedFileSink::describe_in_record(bool resync_size) {
  SharedRecord& record = *record_;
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
  const SharedRecord& record = *record_;
  if (resync_size_ || record.generation != seen_generation_ || record.device != fd_device_ ||
      record.inode != fd_inode_) {
    follow_current_file();
    describe_in_record(resync_size_);
    resync_size_ = false;
  }
  return record_->size;
}

bool SharedFileSink::remake_folder() {
  std::error_code error;
  std::filesystem::create_directories(absolute_folder_, error);
  const int fd = error ? -1 : open(absolute_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    note_failure(folder_failing_,
                 fmt::format("Failed making folder {} again: {}; writing on to the file opened "
                             "before",
                             folder_.string(), error ? error.message() : error_text(errno)));
    return false;
  }
  folder_failing_ = false;
  close(folder_fd_);
  folder_fd_ = fd;
  detach_record();
  attach_record();
  return true;
}

// The lookup by name that catches a folder or file removed or replaced by hand.
void SharedFileSink::check_by_name() {
  struct stat by_name {};
  struct stat held {};
  if (stat(absolute_folder_.c_str(), &by_name) != 0 || fstat(folder_fd_, &held) != 0 ||
      !same_file(by_name, held.st_dev, held.st_ino)) {
    if (!remake_folder()) {
      return;
    }
  } else if (record_ == nullptr) {
    // It could not be made before (a full disk, say); perhaps it can now.
    attach_record();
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
  // that could not take it.
  const FolderLock lock(folder_fd_);
  if (!lock.held()) {
    return;
  }
  // A writer without the record may have rotated meanwhile.
  const std::uint64_t size = follow_current_file();
  if (size > 0 && size + line_size > max_size_ && rotate_files()) {
    std::string error;
    if (reopen(error)) {
      reopen_failing_ = false;
    } else {
      note_failure(reopen_failing_, error + "; writing on to the file opened before");
    }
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
  return ftruncate(fd_, end - static_cast<off_t>(written)) == 0;
}

void SharedFileSink::write_line(const char* data, std::size_t size, clock::time_point time) {
  if (fork_generation_ != fork_generation.load(std::memory_order_relaxed)) {
    reopen_folder_in_this_process();
  }
  if (++lines_since_check_ >= check_every_lines || time - last_check_ >= check_every ||
      last_check_ - time >= check_every) {
    lines_since_check_ = 0;
    last_check_ = time;
    check_by_name();
  }
  const bool locked = lock_record();
  struct Unlock {
    SharedFileSink& sink;
    bool locked;
    ~Unlock() {
      if (locked) {
        sink.unlock_record();
      }
    }
  } const unlock{*this, locked};

  // Without the record, the file is looked up by name before every line instead.
  const std::uint64_t current = locked ? size_from_record() : follow_current_file();
  if (current > 0 && current + size > max_size_) {
    rotate_if_still_due(size, locked);
  }
  ssize_t written = 0;
  do {
    written = ::write(fd_, data, size);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(size)) {
    if (locked) {
      record_->size += size;
    }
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
    if (!remove_fragment(data, static_cast<std::size_t>(written))) {
      resync_size_ = true;
    }
    what = fmt::format("Failed writing to file {}: {} of {} bytes written; line dropped",
                       shown_path(), written, size);
  }
  note_failure(write_failing_, what);
}

void SharedFileSink::write_and_report(const spdlog::memory_buf_t& line, clock::time_point time) {
  failure_.clear();
  write_line(line.data(), line.size(), time);
  if (!failure_.empty()) {
    // spdlog's logger reports it on standard error.
    spdlog::throw_spdlog_ex(failure_);
  }
}

void SharedFileSink::log_formatted(const spdlog::details::log_msg& msg,
                                   const spdlog::memory_buf_t& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_and_report(line, msg.time);
}

void SharedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  line_.clear();
  formatter_->format(msg, line_);
  write_and_report(line_, msg.time);
}

}  // namespace logging::detail
