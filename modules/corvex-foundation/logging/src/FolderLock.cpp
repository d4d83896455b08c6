#include "FolderLock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace logging::detail {

namespace {

// A write, a rotation or a repair holds the lock for microseconds: only a holder that stopped
// makes a wait run out, or one that a busy machine keeps from running for that long.
constexpr auto folder_wait = std::chrono::milliseconds(500);

struct flock byte_range(short type, off_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

}  // namespace

bool set_byte_lock(int fd, short type, off_t byte) {
  struct flock range = byte_range(type, byte);
  int result = 0;
  do {
    result = fcntl(fd, F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool byte_held_by_others(int fd, off_t byte) {
  struct flock range = byte_range(F_WRLCK, byte);
  return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

FolderLock::Try FolderLock::try_lock(Point point, Kind kind) {
  const bool exclusive = kind == Kind::exclusive;
  bool taken = false;
  if (point.byte >= 0) {
    taken = set_byte_lock(point.fd, exclusive ? F_WRLCK : F_RDLCK, point.byte);
  } else {
    int result = 0;
    do {
      result = flock(point.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    taken = result == 0;
  }
  if (taken) {
    return Try::taken;
  }
  return errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK ? Try::busy : Try::failed;
}

void FolderLock::unlock(Point point) {
  if (point.byte >= 0) {
    set_byte_lock(point.fd, F_UNLCK, point.byte);
  } else {
    flock(point.fd, LOCK_UN);
  }
}

FolderLock::Try FolderLock::wait_for(Point point, Kind kind,
                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const Try result = try_lock(point, kind);
    if (result != Try::busy) {
      return result;
    }
    if (waits_ran_out_ || std::chrono::steady_clock::now() >= deadline) {
      waits_ran_out_ = true;
      return Try::busy;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

bool FolderLock::take(Kind kind, int lock_fd, int folder_fd, int file_fd) {
  release();
  failure_ = 0;
  const Point lock = lock_fd >= 0 ? Point{lock_fd, lock_byte::folder} : Point{folder_fd, -1};
  const Point turnstile =
      lock_fd >= 0 ? Point{lock_fd, lock_byte::turnstile} : Point{file_fd, -1};
  const auto deadline = std::chrono::steady_clock::now() + folder_wait;
  // A turnstile that cannot be used at all (no file open) is passed by.
  const Try passing = wait_for(turnstile, kind, deadline);
  if (passing == Try::busy) {
    return false;
  }
  const Try taking = wait_for(lock, kind, deadline);
  // A failed try returns at once: errno is still its own.
  const int error = errno;
  if (passing == Try::taken) {
    unlock(turnstile);
  }
  if (taking != Try::taken) {
    failure_ = taking == Try::failed ? error : 0;
    return false;
  }
  lock_ = lock;
  held_ = true;
  waits_ran_out_ = false;
  return true;
}

void FolderLock::release() {
  if (held_) {
    unlock(lock_);
    held_ = false;
  }
}

}  // namespace logging::detail
