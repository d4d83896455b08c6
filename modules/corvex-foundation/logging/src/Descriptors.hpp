#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace logging::detail
