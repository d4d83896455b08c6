#include "FolderRecord.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "Descriptors.hpp"
#include "FolderLock.hpp"

namespace logging::detail {

namespace {

constexpr std::uint64_t record_magic = 0x7a696e74'72610004;
constexpr std::size_t record_bytes = 4096;
static_assert(sizeof(RecordData) <= record_bytes);

// How long a writer waits for the mutex, or for another writer to finish setting the record up.
// A line holds the mutex for one write; only a stopped or very slow holder makes the wait run out.
constexpr auto lock_wait = std::chrono::milliseconds(100);

// How long a writer without the record may have to wait for every fast writer to have looked
// for such writers: their checks by name are at most a second apart, and a line may wait for
// the record's mutex (100 ms) and the folder lock (500 ms) after its check.
constexpr auto fast_writers_look = std::chrono::milliseconds(2000);

// In the lock file: "zintra-log." and 32 hexadecimal digits, the object's name; a space; the
// device of the /dev/shm it is in, in hexadecimal; a newline.
constexpr char object_prefix[] = "zintra-log.";
constexpr std::size_t prefix_size = sizeof(object_prefix) - 1;
constexpr std::size_t random_bytes = 16;
constexpr std::size_t name_size = prefix_size + 2 * random_bytes;

bool set_lock(int fd, short type, off_t byte = lock_byte::liveness) {
  return set_byte_lock(fd, type, byte);
}

bool held_by_another() { return errno == EAGAIN || errno == EACCES; }

// Who may write the folder may open the lock file, nobody else: whoever can open it can hold its
// locks and read the shared object's name.
mode_t lock_file_mode(const struct stat& folder) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((folder.st_mode & S_IWGRP) != 0) {
    mode |= S_IRGRP | S_IWGRP;
  }
  if ((folder.st_mode & S_IWOTH) != 0) {
    mode |= S_IROTH | S_IWOTH;
  }
  return mode;
}

int open_lock_file(int folder_fd, const std::string& file_name) {
  struct stat folder {};
  if (fstat(folder_fd, &folder) != 0) {
    return -1;
  }
  const mode_t mode = lock_file_mode(folder);
  const std::string name = file_name + ".lock";
  // Non-blocking, so that a FIFO put in its place never waits for a reader.
  const int fd = keep_above_stdio(openat(
      folder_fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
      mode));
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  // Made with the umask applied, or left by a version that let everyone read it: set right when
  // it is ours. The group of a folder that a group shares, so that its writers can open it.
  if (status.st_uid == geteuid()) {
    if ((status.st_mode & 07777) != mode) {
      fchmod(fd, mode);
    }
    if ((mode & S_IWGRP) != 0 && status.st_gid != folder.st_gid) {
      static_cast<void>(fchown(fd, static_cast<uid_t>(-1), folder.st_gid));
    }
  }
  return fd;
}

bool shm_device(std::uint64_t& device) {
  struct stat status {};
  if (stat("/dev/shm", &status) != 0) {
    return false;
  }
  device = status.st_dev;
  return true;
}

bool is_hex(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return size > 0;
}

// The object that the lock file names (with its leading '/'), and the device of the /dev/shm
// it is in. False when it names none: never set up, or truncated or overwritten by hand.
bool named_object(int lock_fd, std::string& name, std::uint64_t& device) {
  char text[80];
  const ssize_t size = pread(lock_fd, text, sizeof(text), 0);
  const std::size_t device_size = size > 0 ? static_cast<std::size_t>(size) - name_size - 2 : 0;
  if (size < static_cast<ssize_t>(name_size + 3) || size == sizeof(text) ||
      std::memcmp(text, object_prefix, prefix_size) != 0 ||
      !is_hex(text + prefix_size, name_size - prefix_size) || text[name_size] != ' ' ||
      text[size - 1] != '\n' || device_size > 16 || !is_hex(text + name_size + 1, device_size)) {
    return false;
  }
  name.assign(1, '/');
  name.append(text, name_size);
  device = std::stoull(std::string(text + name_size + 1, device_size), nullptr, 16);
  return true;
}

bool read_random(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = getrandom(bytes + got, size - got, GRND_NONBLOCK);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      break;
    }
    got += static_cast<std::size_t>(read);
  }
  if (got == size) {
    return true;
  }
  // Early in a boot the kernel's generator may not be ready; urandom never blocks.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool done = read(fd, bytes, size) == static_cast<ssize_t>(size);
  close(fd);
  return done;
}

// Nobody who cannot read the lock file can know it, or make the object before us.
bool random_object_name(std::string& name) {
  unsigned char bytes[random_bytes];
  if (!read_random(bytes, sizeof(bytes))) {
    return false;
  }
  name = fmt::format("/{}", object_prefix);
  for (const unsigned char byte : bytes) {
    name += fmt::format("{:02x}", byte);
  }
  return true;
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
// that someone truncated. A record of another lock file's writers (this lock file was copied from
// their folder) is theirs: nothing is taken from it, and it is left alone.
FolderRecord::DeadLine FolderRecord::dead_line_in(const std::string& name,
                                                  bool& of_another_folder) const {
  DeadLine dead;
  of_another_folder = false;
  const int fd = open_object(name, O_RDONLY);
  if (fd < 0) {
    return dead;
  }
  struct stat status {};
  unsigned char bytes[sizeof(RecordData)];
  if (fstat(fd, &status) == 0 && usable_object(status) &&
      pread(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) {
    std::uint64_t magic = 0;
    std::uint64_t lock_device = 0;
    std::uint64_t lock_inode = 0;
    std::memcpy(&magic, bytes + offsetof(RecordData, magic), sizeof(magic));
    std::memcpy(&lock_device, bytes + offsetof(RecordData, lock_device), sizeof(lock_device));
    std::memcpy(&lock_inode, bytes + offsetof(RecordData, lock_inode), sizeof(lock_inode));
    std::memcpy(&dead.writing, bytes + offsetof(RecordData, writing), sizeof(dead.writing));
    of_another_folder =
        magic == record_magic && (lock_device != lock_device_ || lock_inode != lock_inode_);
    if (magic == record_magic && !of_another_folder && dead.writing != 0) {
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
  file_name_ = file_name;
  const int fd = open_lock_file(folder_fd, file_name);
  struct stat lock_status {};
  if (fd < 0 || fstat(fd, &lock_status) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  lock_fd_ = fd;
  lock_device_ = lock_status.st_dev;
  lock_inode_ = lock_status.st_ino;
  retired_ = false;
  join();
  settle();
  return data_ != nullptr;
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
  std::string left;
  std::uint64_t left_in = 0;
  std::uint64_t here = 0;
  DeadLine dead;
  if (named_object(lock_fd_, left, left_in) && shm_device(here) && left_in == here) {
    // A line its writer died in is still cut off by the next writer, as when it dies beside
    // others.
    bool of_another_folder = false;
    dead = dead_line_in(left, of_another_folder);
    // Anyone still mapping it (a writer of a removed folder) keeps it to itself.
    if (!of_another_folder) {
      shm_unlink(left.c_str());
    }
  }
  for (int attempt = 0; attempt < 4 && random_object_name(object_name_); ++attempt) {
    const int fd = open_object(object_name_, O_RDWR | O_CREAT | O_EXCL);
    if (fd >= 0) {
      if (!map_created(fd, dead)) {
        break;
      }
      write_object_name();
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  // No record here (/dev/shm full or read-only): none for the others to look for either.
  static_cast<void>(ftruncate(lock_fd_, 0));
  return false;
}

bool FolderRecord::join_others() {
  std::string name;
  std::uint64_t named_in = 0;
  std::uint64_t here = 0;
  // Set up by nobody (the writers here have no record), or in a /dev/shm that this writer does
  // not see (another mount namespace): nothing to join.
  if (!named_object(lock_fd_, name, named_in) || !shm_device(here) || named_in != here) {
    return false;
  }
  object_name_ = name;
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
  data->lock_device = lock_device_;
  data->lock_inode = lock_inode_;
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
  if (data->lock_device != lock_device_ || data->lock_inode != lock_inode_) {
    // Another folder's.
    munmap(mapped, record_bytes);
    return false;
  }
  data_ = data;
  object_device_ = status.st_dev;
  object_inode_ = status.st_ino;
  return true;
}

bool FolderRecord::names_this_object() const {
  std::string name;
  std::uint64_t device = 0;
  return named_object(lock_fd_, name, device) && name == object_name_ &&
         device == object_device_;
}

void FolderRecord::write_object_name() const {
  const std::string text =
      fmt::format("{} {:x}\n", std::string_view(object_name_).substr(1), object_device_);
  if (pwrite(lock_fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    static_cast<void>(ftruncate(lock_fd_, static_cast<off_t>(text.size())));
  }
}

// A writer with the record. A fast one turns careful when it sees a writer without the record;
// a careful one turns fast again once there is none.
void FolderRecord::follow_others() {
  if (without_record_) {
    set_lock(lock_fd_, F_UNLCK, lock_byte::without_record);
    without_record_ = false;
  }
  if (fast_) {
    if (byte_held_by_others(lock_fd_, lock_byte::without_record)) {
      set_lock(lock_fd_, F_UNLCK, lock_byte::trusting_record);
      fast_ = false;
    }
    return;
  }
  // Marked first, looked then; a writer without the record does the same the other way round,
  // so that one of the two always sees the other.
  if (set_lock(lock_fd_, F_RDLCK, lock_byte::trusting_record)) {
    if (!byte_held_by_others(lock_fd_, lock_byte::without_record)) {
      fast_ = true;
      return;
    }
    set_lock(lock_fd_, F_UNLCK, lock_byte::trusting_record);
  }
}

void FolderRecord::settle() {
  if (data_ != nullptr) {
    follow_others();
    return;
  }
  if (fast_) {
    set_lock(lock_fd_, F_UNLCK, lock_byte::trusting_record);
    fast_ = false;
  }
  if (without_record_) {
    return;
  }
  if (!set_lock(lock_fd_, F_RDLCK, lock_byte::without_record)) {
    // No byte locks on this file system: the lock file is of no use.
    release_lock_file();
    return;
  }
  without_record_ = true;
  without_record_since_ = std::chrono::steady_clock::now();
  seen_by_fast_writers_ = false;
}

void FolderRecord::wait_until_seen_by_fast_writers() {
  const auto deadline = without_record_since_ + fast_writers_look;
  while (byte_held_by_others(lock_fd_, lock_byte::trusting_record) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  seen_by_fast_writers_ = true;
}

bool FolderRecord::object_is_ours() const {
  return names_object(object_name_, object_device_, object_inode_);
}

bool FolderRecord::lock_file_is_ours() {
  if (!still_ours(lock_fd_, lock_device_, lock_inode_)) {
    // Closed by other code, and with it the locks: the number is no longer ours to close.
    lock_fd_ = -1;
    forget_marks();
  }
  return lock_fd_ >= 0;
}

void FolderRecord::forget_marks() {
  fast_ = false;
  without_record_ = false;
}

void FolderRecord::release_lock_file() {
  if (lock_file_is_ours()) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
  forget_marks();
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

void FolderRecord::check(int folder_fd, const std::string& file_name) {
  if (retired_) {
    return;
  }
  struct stat status {};
  const std::string lock_name = file_name + ".lock";
  if (!lock_file_is_ours() || file_name != file_name_ ||
      fstatat(folder_fd, lock_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(status, lock_device_, lock_inode_)) {
    // Never made (a full disk, say), or removed or replaced by hand: joined anew, so that all
    // writers share one record again.
    attach(folder_fd, file_name);
    return;
  }
  if (data_ != nullptr && !object_is_ours()) {
    // Removed by hand: made again, or joined where another writer made it again.
    unmap();
  }
  if (data_ == nullptr) {
    join();
  } else if (!names_this_object()) {
    // Truncated or overwritten by hand: named again, for the writers that join later.
    write_object_name();
  }
  settle();
}

void FolderRecord::renew_after_fork(int folder_fd) {
  if (lock_fd_ < 0 || retired_) {
    return;
  }
  const int fd = open_lock_file(folder_fd, file_name_);
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0 && same_file(status, lock_device_, lock_inode_) &&
      set_lock(fd, F_RDLCK)) {
    // Marks of its own, as its parent's.
    const bool fast = fast_ && set_lock(fd, F_RDLCK, lock_byte::trusting_record);
    const bool without_record =
        without_record_ && set_lock(fd, F_RDLCK, lock_byte::without_record);
    // Closing the inherited descriptor leaves the parent's locks alone: the parent still has
    // them.
    if (fd != lock_fd_) {
      release_lock_file();
    }
    lock_fd_ = fd;
    fast_ = fast;
    without_record_ = without_record;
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
