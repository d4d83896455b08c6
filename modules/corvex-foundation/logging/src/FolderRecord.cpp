#include "FolderRecord.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "Descriptors.hpp"

namespace logging::detail {

namespace {

constexpr std::uint64_t record_magic = 0x7a696e74'72610003;
constexpr std::size_t record_bytes = 4096;
static_assert(sizeof(RecordData) <= record_bytes);

// How long a writer waits for the mutex, or for another writer to finish setting the record up.
// A line holds the mutex for one write; only a stopped or very slow holder makes the wait run out.
constexpr auto lock_wait = std::chrono::milliseconds(100);

// Open-file-description locks on the first byte of the lock file: unlike flock, a shared lock
// turns exclusive and back atomically, so no second writer can find itself alone in between.
bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int result = 0;
  do {
    result = fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool held_by_another() { return errno == EAGAIN || errno == EACCES; }

int open_lock_file(int folder_fd, const std::string& file_name) {
  const std::string name = file_name + ".lock";
  // Non-blocking, so that a FIFO put in its place never waits for a reader.
  return keep_above_stdio(openat(folder_fd, name.c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                                 0644));
}

int open_object(const std::string& name, int flags) {
  return keep_above_stdio(shm_open(name.c_str(), flags, 0600));
}

// Someone else's object, or not one at all, is never used.
bool usable_object(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

// Whether `name` still names the object of that device and inode.
bool names_object(const std::string& name, std::uint64_t device, std::uint64_t inode) {
  const int fd = open_object(name, O_RDONLY);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  const bool named = fstat(fd, &status) == 0 && same_file(status, device, inode);
  close(fd);
  return named;
}

}  // namespace

// Zeros when the record says nothing readable. Read, not mapped: nothing may fault on an object
// that someone truncated.
FolderRecord::DeadLine FolderRecord::dead_line_in(const std::string& name) {
  DeadLine dead;
  const int fd = open_object(name, O_RDONLY);
  if (fd < 0) {
    return dead;
  }
  struct stat status {};
  unsigned char bytes[sizeof(RecordData)];
  if (fstat(fd, &status) == 0 && usable_object(status) &&
      pread(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) {
    std::uint64_t magic = 0;
    std::memcpy(&magic, bytes + offsetof(RecordData, magic), sizeof(magic));
    std::memcpy(&dead.writing, bytes + offsetof(RecordData, writing), sizeof(dead.writing));
    if (magic == record_magic && dead.writing != 0) {
      std::memcpy(&dead.device, bytes + offsetof(RecordData, device), sizeof(dead.device));
      std::memcpy(&dead.inode, bytes + offsetof(RecordData, inode), sizeof(dead.inode));
      std::memcpy(&dead.size, bytes + offsetof(RecordData, size), sizeof(dead.size));
    } else {
      dead.writing = 0;
    }
  }
  close(fd);
  return dead;
}

FolderRecord::~FolderRecord() { leave(); }

bool FolderRecord::attach(int folder_fd, const std::string& file_name) {
  leave();
  const int fd = open_lock_file(folder_fd, file_name);
  if (fd < 0) {
    return false;
  }
  struct stat lock_status {};
  struct stat folder_status {};
  if (fstat(fd, &lock_status) != 0 || !S_ISREG(lock_status.st_mode) ||
      fstat(folder_fd, &folder_status) != 0) {
    close(fd);
    return false;
  }
  lock_fd_ = fd;
  lock_device_ = lock_status.st_dev;
  lock_inode_ = lock_status.st_ino;
  file_name_ = file_name;
  object_name_ = fmt::format("/zintra-log.{:x}.{:x}.{}", folder_status.st_dev,
                             folder_status.st_ino, file_name);
  if (!join()) {
    release_lock_file();
    return false;
  }
  retired_ = false;
  return true;
}

bool FolderRecord::join() {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    if (set_lock(lock_fd_, F_WRLCK)) {
      // Nobody else writes here: whatever the record holds is from writers that are gone.
      const bool made = set_up_afresh();
      set_lock(lock_fd_, F_RDLCK);
      return made;
    }
    if (!held_by_another()) {
      return false;
    }
    if (set_lock(lock_fd_, F_RDLCK)) {
      return join_others();
    }
    // Another writer holds it exclusively, for a moment: it sets the record up or leaves.
    if (!held_by_another() || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FolderRecord::set_up_afresh() {
  // A line its writer died in is still cut off by the next writer, as when it dies beside others.
  const DeadLine dead = dead_line_in(object_name_);
  // Anyone still mapping the old object (a writer of a removed folder) keeps it to itself.
  shm_unlink(object_name_.c_str());
  const int fd = open_object(object_name_, O_RDWR | O_CREAT | O_EXCL);
  return fd >= 0 && map_created(fd, dead);
}

bool FolderRecord::join_others() {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    int fd = open_object(object_name_, O_RDWR);
    if (fd >= 0) {
      return map_existing(fd, deadline);
    }
    if (errno != ENOENT) {
      return false;
    }
    // Removed by hand while others write: a new object is used only by those who open it later.
    fd = open_object(object_name_, O_RDWR | O_CREAT | O_EXCL);
    if (fd >= 0) {
      return map_created(fd, DeadLine{});
    }
    if (errno != EEXIST || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

// Takes `fd`.
bool FolderRecord::map_created(int fd, const DeadLine& dead) {
  struct stat status {};
  void* mapped = MAP_FAILED;
  // Allocated before it is mapped, so that touching it never faults for want of memory.
  if (posix_fallocate(fd, 0, record_bytes) == 0 && fstat(fd, &status) == 0) {
    mapped = mmap(nullptr, record_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    // Nobody may wait for a record that is never set up.
    shm_unlink(object_name_.c_str());
    close(fd);
    return false;
  }
  close(fd);
  auto* data = static_cast<RecordData*>(mapped);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&data->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  data->generation = 1;
  data->device = dead.device;
  data->inode = dead.inode;
  data->size = dead.size;
  data->writing = dead.writing;
  data->magic.store(record_magic, std::memory_order_release);
  data_ = data;
  object_device_ = status.st_dev;
  object_inode_ = status.st_ino;
  return true;
}

// Takes `fd`. The writer that made the object may still be setting it up.
bool FolderRecord::map_existing(int fd, std::chrono::steady_clock::time_point deadline) {
  struct stat status {};
  void* mapped = MAP_FAILED;
  for (;;) {
    if (fstat(fd, &status) != 0 || !usable_object(status)) {
      break;
    }
    if (static_cast<std::size_t>(status.st_size) >= record_bytes) {
      mapped = mmap(nullptr, record_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fd);
  auto* data = static_cast<RecordData*>(mapped);
  while (mapped != MAP_FAILED && data->magic.load(std::memory_order_acquire) != record_magic) {
    if (std::chrono::steady_clock::now() >= deadline) {
      munmap(mapped, record_bytes);
      mapped = MAP_FAILED;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (mapped == MAP_FAILED) {
    // Never set up (its maker was killed first): nobody can be using it, and the next writer
    // to look makes a new one in its place.
    if (usable_object(status) && names_object(object_name_, status.st_dev, status.st_ino)) {
      shm_unlink(object_name_.c_str());
    }
    return false;
  }
  data_ = data;
  object_device_ = status.st_dev;
  object_inode_ = status.st_ino;
  return true;
}

bool FolderRecord::object_is_ours() const {
  return names_object(object_name_, object_device_, object_inode_);
}

bool FolderRecord::lock_file_is_ours() {
  if (!still_ours(lock_fd_, lock_device_, lock_inode_)) {
    // Closed by other code, and with it the lock: the number is no longer ours to close.
    lock_fd_ = -1;
  }
  return lock_fd_ >= 0;
}

void FolderRecord::release_lock_file() {
  if (lock_file_is_ours()) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

void FolderRecord::retire() {
  if (!lock_file_is_ours()) {
    return;
  }
  if (data_ != nullptr && set_lock(lock_fd_, F_WRLCK)) {
    // The last writer: nobody will use the object again.
    if (object_is_ours()) {
      shm_unlink(object_name_.c_str());
    }
    // A forked child that still shares this open lock file keeps its shared lock.
    set_lock(lock_fd_, F_RDLCK);
  }
  release_lock_file();
  retired_ = true;
}

void FolderRecord::unmap() {
  if (data_ != nullptr) {
    munmap(data_, record_bytes);
    data_ = nullptr;
  }
  stuck_ = false;
}

void FolderRecord::leave() {
  retire();
  unmap();
  retired_ = false;
}

bool FolderRecord::still_current(int folder_fd) {
  if (data_ == nullptr || retired_) {
    return retired_;
  }
  if (!lock_file_is_ours()) {
    return false;
  }
  struct stat status {};
  const std::string lock_name = file_name_ + ".lock";
  return fstatat(folder_fd, lock_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(status, lock_device_, lock_inode_) && object_is_ours();
}

void FolderRecord::renew_after_fork(int folder_fd) {
  if (data_ == nullptr || retired_) {
    return;
  }
  const int fd = open_lock_file(folder_fd, file_name_);
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0 && same_file(status, lock_device_, lock_inode_) &&
      set_lock(fd, F_RDLCK)) {
    // Closing the inherited descriptor leaves the parent's lock alone: the parent still has it.
    if (fd != lock_fd_) {
      release_lock_file();
    }
    lock_fd_ = fd;
    return;
  }
  if (fd >= 0) {
    close(fd);
  }
  // Replaced meanwhile. Dropped without the last writer's clean-up, which would take the name
  // from under the parent.
  release_lock_file();
  unmap();
  const std::string file_name = file_name_;
  attach(folder_fd, file_name);
}

FolderRecord::Lock FolderRecord::lock() {
  if (data_ == nullptr) {
    return Lock::not_held;
  }
  int result = pthread_mutex_trylock(&data_->mutex);
  if (result == EBUSY && !stuck_) {
    // timedlock, not clocklock: the thread sanitizer knows only the former as a lock.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += std::chrono::nanoseconds(lock_wait).count();
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    result = pthread_mutex_timedlock(&data_->mutex, &deadline);
  }
  switch (result) {
    case 0:
      stuck_ = false;
      return Lock::held;
    case EOWNERDEAD:
      pthread_mutex_consistent(&data_->mutex);
      stuck_ = false;
      return Lock::held_after_owner_died;
    case EBUSY:
    case ETIMEDOUT:
      stuck_ = true;
      return Lock::not_held;
    default:
      // Not recoverable: this writer goes on without the record.
      leave();
      return Lock::not_held;
  }
}

void FolderRecord::unlock() {
  data_->writing = 0;
  pthread_mutex_unlock(&data_->mutex);
}

}  // namespace logging::detail
