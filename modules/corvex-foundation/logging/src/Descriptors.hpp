#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace logging::detail {

// A program may start with standard input, output or error closed; a descriptor of ours that
// takes one of their numbers would receive what is written there (console lines into the log
// file). Returns the descriptor moved above 2, or -1 with errno set (`fd` closed either way).
inline int keep_above_stdio(int fd) {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

inline bool same_file(const struct stat& status, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

// False once other code closed the descriptor, perhaps opening something else under its number:
// it is then no longer ours to use or to close.
inline bool still_ours(int fd, std::uint64_t device, std::uint64_t inode) {
  struct stat status {};
  return fd >= 0 && fstat(fd, &status) == 0 && same_file(status, device, inode);
}

}  // namespace logging::detail
