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

// Non-blocking and never through a link: anyone may put a FIFO or a link at a name in /dev/shm.
int open_object(const std::string& name, int flags) {
  return keep_above_stdio(
      shm_open(name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, S_IRUSR | S_IWUSR));
}

// The one way an object is made: a name that exists already, whoever made it, is never taken.
// Its users hold it shared from the start, so that nobody takes it for one left unused.
int create_object(const std::string& name) {
  const int fd = open_object(name, O_RDWR | O_CREAT | O_EXCL);
  if (fd >= 0) {
    set_lock(fd, F_RDLCK, 0);
  }
  return fd;
}

// Made by a writer of this user: a regular file that only its owner may use.
bool of_ours(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 07777) == (S_IRUSR | S_IWUSR);
}

// Someone else's object, or not one at all, is never used.
bool usable_object(const struct stat& status) {
  return of_ours(status) && static_cast<std::size_t>(status.st_size) == record_bytes;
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

// Removes the object at `name` when it is still that of `device` and `inode` and nobody uses it
// (holds it shared) any more.
void remove_if_unused(const std::string& name, std::uint64_t device, std::uint64_t inode) {
  const int fd = open_object(name, O_RDWR);
  if (fd < 0) {
    return;
  }
  struct stat status {};
  if (fstat(fd, &status) == 0 && same_file(status, device, inode) &&
      set_lock(fd, F_WRLCK, 0)) {
    shm_unlink(name.c_str());
  }
  close(fd);
}

// The record's tag and the lock file it belongs to, read, not mapped: nothing may fault on an
// object that someone truncated.
bool read_header(int fd, std::uint64_t& magic, std::uint64_t& lock_device,
                 std::uint64_t& lock_inode, unsigned char (&bytes)[sizeof(RecordData)]) {
  if (pread(fd, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    return false;
  }
  std::memcpy(&magic, bytes + offsetof(RecordData, magic), sizeof(magic));
  std::memcpy(&lock_device, bytes + offsetof(RecordData, lock_device), sizeof(lock_device));
  std::memcpy(&lock_inode, bytes + offsetof(RecordData, lock_inode), sizeof(lock_inode));
  return true;
}

}  // namespace

// Zeros when the record says nothing readable. A record of another lock file's writers (this
// lock file was copied from their folder) is theirs: nothing is taken from it.
FolderRecord::DeadLine FolderRecord::dead_line_in(const std::string& name,
                                                  struct stat& status) const {
  DeadLine dead;
  const int fd = open_object(name, O_RDONLY);
  if (fd < 0) {
    return dead;
  }
  unsigned char bytes[sizeof(RecordData)];
  std::uint64_t magic = 0;
  std::uint64_t lock_device = 0;
  std::uint64_t lock_inode = 0;
  if (fstat(fd, &status) == 0 && usable_object(status) &&
      read_header(fd, magic, lock_device, lock_inode, bytes) && magic == record_magic &&
      lock_device == lock_device_ && lock_inode == lock_inode_) {
    std::memcpy(&dead.writing, bytes + offsetof(RecordData, writing), sizeof(dead.writing));
    if (dead.writing != 0) {
      std::memcpy(&dead.device, bytes + offsetof(RecordData, device), sizeof(dead.device));
      std::memcpy(&dead.inode, bytes + offsetof(RecordData, inode), sizeof(dead.inode));
      std::memcpy(&dead.size, bytes + offsetof(RecordData, size), sizeof(dead.size));
    }
  }
  close(fd);
  return dead;
}

// Looked at by name, without opening what may not be opened: anyone can put anything at a name
// in /dev/shm once the name is known (a listing shows it).
FolderRecord::Named FolderRecord::what_is_named(const std::string& name,
                                                std::uint64_t named_in) const {
  std::uint64_t here = 0;
  if (!shm_device(here) || named_in != here) {
    return Named::others;
  }
  struct stat status {};
  const std::string path = "/dev/shm" + name;
  if (lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? Named::absent : Named::others;
  }
  const bool mine = status.st_uid == geteuid();
  const auto size = static_cast<std::size_t>(status.st_size);
  if (!S_ISREG(status.st_mode) || (status.st_mode & 07777) != (S_IRUSR | S_IWUSR) ||
      !(size == record_bytes || (mine && size == 0))) {
    return Named::planted;
  }
  const int fd = open_object(name, O_RDONLY);
  if (fd < 0) {
    // Another user's that this writer may not read: a record of a user who shares the folder.
    return errno == ENOENT ? Named::absent : Named::others;
  }
  unsigned char bytes[sizeof(RecordData)];
  std::uint64_t magic = 0;
  std::uint64_t lock_device = 0;
  std::uint64_t lock_inode = 0;
  const bool set_up = fstat(fd, &status) == 0 &&
                      static_cast<std::size_t>(status.st_size) == record_bytes &&
                      read_header(fd, magic, lock_device, lock_inode, bytes) &&
                      magic == record_magic;
  close(fd);
  const bool of_this_folder = lock_device == lock_device_ && lock_inode == lock_inode_;
  if (mine) {
    // Perhaps still being set up by its maker: whoever joins it waits for that.
    return !set_up || of_this_folder ? Named::ours : Named::of_another_folder;
  }
  return set_up && of_this_folder ? Named::others : Named::planted;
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
  DeadLine dead;
  if (named_object(lock_fd_, left, left_in)) {
    const Named named = what_is_named(left, left_in);
    struct stat status {};
    if (named == Named::ours) {
      // A line its writer died in is still cut off by the next writer, as when it dies beside
      // others.
      dead = dead_line_in(left, status);
    }
    // Left by writers of this user's (of an earlier layout, perhaps): nobody uses it any more.
    // What another user put at the name is theirs.
    const std::string path = "/dev/shm" + left;
    if ((named == Named::ours || named == Named::planted) && lstat(path.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
      remove_if_unused(left, status.st_dev, status.st_ino);
    }
  }
  if (make_object(dead)) {
    return true;
  }
  // No record here (/dev/shm full or read-only): none for the others to look for either.
  static_cast<void>(ftruncate(lock_fd_, 0));
  return false;
}

bool FolderRecord::make_object(const DeadLine& dead) {
  for (int attempt = 0; attempt < 4 && random_object_name(object_name_); ++attempt) {
    const int fd = create_object(object_name_);
    if (fd >= 0) {
      if (!map_created(fd, dead)) {
        return false;
      }
      write_object_name();
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return false;
}

bool FolderRecord::join_others() {
  std::string name;
  std::uint64_t named_in = 0;
  // Set up by nobody: the writers here have no record.
  if (!named_object(lock_fd_, name, named_in)) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    switch (what_is_named(name, named_in)) {
      case Named::others:
        return false;
      case Named::planted:
      case Named::of_another_folder:
        // No record at the name: one under a new name, which the others move to.
        return make_object(DeadLine{});
      case Named::absent: {
        // Removed by hand while others write: a new object is used only by those who open it
        // later.
        object_name_ = name;
        const int fd = create_object(object_name_);
        if (fd >= 0) {
          return map_created(fd, DeadLine{});
        }
        if (errno != EEXIST) {
          return false;
        }
        break;
      }
      case Named::ours: {
        object_name_ = name;
        const int fd = open_object(object_name_, O_RDWR);
        if (fd >= 0) {
          switch (map_existing(fd, deadline)) {
            case Joining::joined:
              return true;
            case Joining::not_a_record:
              return make_object(DeadLine{});
            case Joining::failed:
              return false;
            case Joining::gone:
              break;
          }
        } else if (errno != ENOENT) {
          return false;
        }
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes `fd`, of an object just made.
bool FolderRecord::map_created(int fd, const DeadLine& dead) {
  struct stat status {};
  void* mapped = MAP_FAILED;
  // Made with the umask applied: set to what the others look for. Allocated before it is mapped,
  // so that touching it never faults for want of memory.
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
      fchmod(fd, S_IRUSR | S_IWUSR) == 0 && posix_fallocate(fd, 0, record_bytes) == 0 &&
      fstat(fd, &status) == 0) {
    mapped = mmap(nullptr, record_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    // Nobody may wait for a record that is never set up.
    shm_unlink(object_name_.c_str());
    close(fd);
    return false;
  }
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
  hold(data, fd, status);
  return true;
}

// Takes `fd`. The writer that made the object may still be setting it up.
FolderRecord::Joining FolderRecord::map_existing(
    int fd, std::chrono::steady_clock::time_point deadline) {
  struct stat status {};
  void* mapped = MAP_FAILED;
  for (;;) {
    const auto size =
        fstat(fd, &status) == 0 ? static_cast<std::size_t>(status.st_size) : record_bytes + 1;
    if (!of_ours(status) || (size != 0 && size != record_bytes)) {
      close(fd);
      return Joining::not_a_record;
    }
    if (size == record_bytes) {
      mapped = mmap(nullptr, record_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
    close(fd);
    // Never set up: its maker, who holds it from the start, is gone. The next writer to look
    // makes a new one in its place.
    remove_if_unused(object_name_, status.st_dev, status.st_ino);
    return Joining::failed;
  }
  if (data->lock_device != lock_device_ || data->lock_inode != lock_inode_) {
    // Another folder's.
    munmap(mapped, record_bytes);
    close(fd);
    return Joining::not_a_record;
  }
  // Held first, looked up then: its last user removes it only while holding it exclusively, and
  // only while the name is still its.
  if (!set_lock(fd, F_RDLCK, 0) || !names_object(object_name_, status.st_dev, status.st_ino)) {
    munmap(mapped, record_bytes);
    close(fd);
    return Joining::gone;
  }
  hold(data, fd, status);
  return Joining::joined;
}

void FolderRecord::hold(RecordData* data, int fd, const struct stat& status) {
  data_ = data;
  object_fd_ = fd;
  holding_object_ = true;
  object_device_ = status.st_dev;
  object_inode_ = status.st_ino;
}

void FolderRecord::hold_object_by_name() {
  const int fd = open_object(object_name_, O_RDWR);
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0 && same_file(status, object_device_, object_inode_) &&
      set_lock(fd, F_RDLCK, 0)) {
    object_fd_ = fd;
    return;
  }
  if (fd >= 0) {
    close(fd);
  }
}

void FolderRecord::let_go_of_object(bool may_remove) {
  if (!holding_object_) {
    return;
  }
  holding_object_ = false;
  if (still_ours(object_fd_, object_device_, object_inode_)) {
    set_lock(object_fd_, F_UNLCK, 0);
    close(object_fd_);
  }
  object_fd_ = -1;
  // Let go of first, tried then: of the last writers, leaving at the same moment, one always
  // finds it unused.
  if (may_remove) {
    remove_if_unused(object_name_, object_device_, object_inode_);
  }
}

void FolderRecord::close_inherited_object() {
  // Closing it leaves the parent's hold alone: the parent still has the descriptor.
  if (still_ours(object_fd_, object_device_, object_inode_)) {
    close(object_fd_);
  }
  object_fd_ = -1;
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

// The lock file names another object than this writer's, or none: truncated, overwritten or
// restored by hand, or named anew by a writer that found no record at the name.
void FolderRecord::follow_lock_file() {
  std::string name;
  std::uint64_t named_in = 0;
  const Named named =
      named_object(lock_fd_, name, named_in) ? what_is_named(name, named_in) : Named::absent;
  switch (named) {
    case Named::ours:
      // Another record of this folder's writers: each of them moves to the one named, and the
      // last to leave this one removes it.
      let_go_of_object(true);
      unmap();
      join_others();
      break;
    case Named::others:
      if (!named_over_others_) {
        write_object_name();
        named_over_others_ = true;
        break;
      }
      // Named again by a writer that cannot share this record (another user's, one of another
      // /dev/shm): this one goes on without a record, rather than take the name back and forth
      // with it while both trust records of their own.
      let_go_of_object(true);
      unmap();
      break;
    case Named::absent:
    case Named::planted:
    case Named::of_another_folder:
      // Named again, for the writers that join later.
      write_object_name();
      break;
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
  // The last writer that uses the object removes it, whoever else writes in the folder (writers
  // of another /dev/shm).
  let_go_of_object(true);
  if (!lock_file_is_ours()) {
    return;
  }
  release_lock_file();
  retired_ = true;
}

void FolderRecord::unmap() {
  let_go_of_object(false);
  named_over_others_ = false;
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
    // Removed by hand, the name perhaps taken by someone else since: made again, or joined
    // where another writer made it again.
    unmap();
  }
  if (data_ == nullptr) {
    join();
  } else {
    if (holding_object_ && !still_ours(object_fd_, object_device_, object_inode_)) {
      // Closed by other code, and the hold on it with it.
      object_fd_ = -1;
      hold_object_by_name();
    }
    if (names_this_object()) {
      named_over_others_ = false;
    } else {
      follow_lock_file();
    }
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
    if (holding_object_) {
      close_inherited_object();
      hold_object_by_name();
    }
    return;
  }
  if (fd >= 0) {
    close(fd);
  }
  // Replaced meanwhile. Dropped without the last writer's clean-up, which would take the name
  // from under the parent.
  close_inherited_object();
  holding_object_ = false;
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
