// A test-only library that the motor-stop tests preload (LD_PRELOAD) into a Python program to
// make the end by a signal meet what it must hold against, and to see what it left behind:
//
// - zintra_shim_delay_new_threads(ms): from then on every new thread waits `ms` milliseconds
//   before it runs (a thread that cannot start in time: a CPU quota, a loaded machine).
// - zintra_shim_hang_log_folder(path): from then on the first write into a file under `path`
//   never returns, and neither does any later call on a descriptor of such a file (write, fstat,
//   fcntl, flock, close): a log folder on a network file system that hangs. The first such write
//   notes "HUNG" on the report descriptor (below) as it stops.
// - zintra_shim_fork_after(ms): called through ctypes, which lets go of the interpreter lock,
//   sleeps, notes "FORKING" and forks; a child that fork makes ends at once.
// - zintra_shim_find_motor_slots(v0, v1, v2, v3): finds the mock model's four motor slots after
//   the program commanded velocity vi (> 0) on port i; returns 1 when found. From then on the
//   first call of raise or _exit in the process (the end by a signal) first writes a line
//   "MOTORS <mode>:<value> x4" with what the slots hold then to the descriptor given with
//   zintra_shim_report_to(fd).
//
// Nothing here is used by the library itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "corvex/platforms/mock/MockHardware.hpp"

namespace {

using corvex::platforms::mock::MockHardware;
using corvex::platforms::mock::MockMotorState;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void sleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

[[noreturn]] void hangForever() {
  for (;;) sleep(1000);
}

// ---- new threads that start late ----

std::atomic<long> thread_delay_ms{0};

struct Start {
  std::atomic<bool> used{false};
  void* (*routine)(void*) = nullptr;
  void* argument = nullptr;
};
// No allocation: a sanitizer's allocator may not know the new thread yet when it first runs.
Start starts[512];

void* startLate(void* slot) {
  auto* start = static_cast<Start*>(slot);
  void* (*const routine)(void*) = start->routine;
  void* const argument = start->argument;
  start->used.store(false);
  sleepMs(thread_delay_ms.load());
  return routine(argument);
}

void note(const char* text);

// ---- a log folder that hangs ----

char hung_folder[PATH_MAX];
std::atomic<bool> folder_hangs{false};
// Set by the first write into the folder, which never returns.
std::atomic<bool> folder_hung{false};

bool underHungFolder(int fd) {
  if (!folder_hangs.load()) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const std::size_t prefix = std::strlen(hung_folder);
  return std::strncmp(target, hung_folder, prefix) == 0 &&
         (target[prefix] == '/' || target[prefix] == '\0');
}

void hangIfHung(int fd) {
  if (folder_hung.load() && underHungFolder(fd)) hangForever();
}

// ---- the motor slots at the end ----

std::atomic<const MockMotorState*> motor_slots{nullptr};
std::atomic<int> report_fd{-1};

void note(const char* text) {
  if (const int fd = report_fd.load(); fd >= 0) {
    const ssize_t ignored =
        next<ssize_t (*)(int, const void*, std::size_t)>("write")(fd, text, std::strlen(text));
    static_cast<void>(ignored);
  }
}
std::atomic<bool> reported{false};

bool readOwn(const void* address, void* into, std::size_t size) {
  iovec local{into, size};
  iovec remote{const_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool slotsMatch(const unsigned char* bytes, const std::uint32_t (&values)[4]) {
  for (std::size_t i = 0; i < 4; ++i) {
    MockMotorState slot;
    std::memcpy(&slot, bytes + i * sizeof(MockMotorState), sizeof slot);
    if (slot.mode != corvex::platforms::mock::FORWARD || slot.value != values[i]) return false;
  }
  return true;
}

// Async-signal-safe: reads and one write.
void reportMotors() {
  const MockMotorState* const slots = motor_slots.load();
  const int fd = report_fd.load();
  if (slots == nullptr || fd < 0 || reported.exchange(true)) return;
  MockMotorState seen[MockHardware::kMotorSlots];
  char line[160] = "MOTORS";
  std::size_t length = std::strlen(line);
  if (!readOwn(slots, seen, sizeof seen)) {
    const char failed[] = " unreadable\n";
    std::memcpy(line + length, failed, sizeof failed);
  } else {
    for (const MockMotorState& slot : seen) {
      char item[32];
      const int n = std::snprintf(item, sizeof item, " %u:%u", static_cast<unsigned>(slot.mode),
                                  static_cast<unsigned>(slot.value));
      std::memcpy(line + length, item, static_cast<std::size_t>(n));
      length += static_cast<std::size_t>(n);
    }
    line[length++] = '\n';
    line[length] = '\0';
  }
  const ssize_t ignored = next<ssize_t (*)(int, const void*, std::size_t)>("write")(
      fd, line, std::strlen(line));
  static_cast<void>(ignored);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void zintra_shim_delay_new_threads(long ms) {
  thread_delay_ms.store(ms);
}

__attribute__((visibility("default"))) void zintra_shim_hang_log_folder(const char* folder) {
  std::snprintf(hung_folder, sizeof hung_folder, "%s", folder);
  folder_hangs.store(true);
}

__attribute__((visibility("default"))) void zintra_shim_report_to(int fd) { report_fd.store(fd); }

__attribute__((visibility("default"))) int zintra_shim_find_motor_slots(
    std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3) {
  const std::uint32_t values[4] = {v0, v1, v2, v3};
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  constexpr std::size_t span = 4 * sizeof(MockMotorState);
  static unsigned char chunk[1 << 20];
  char line[512];
  const MockMotorState* found = nullptr;
  while (found == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char permissions[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &begin, &end, permissions) != 3) continue;
    if (permissions[0] != 'r' || permissions[1] != 'w') continue;
    // A sanitizer's shadow memory: terabytes, never the heap.
    if (end - begin > (1ul << 30)) continue;
    // Read in chunks that overlap by one span, so that no match straddles two of them.
    for (unsigned long at = begin; found == nullptr && at + span <= end;) {
      const std::size_t size = static_cast<std::size_t>(
          end - at < sizeof chunk ? end - at : sizeof chunk);
      if (!readOwn(reinterpret_cast<const void*>(at), chunk, size)) break;
      for (std::size_t offset = 0; offset + span <= size; offset += alignof(MockMotorState)) {
        if (slotsMatch(chunk + offset, values)) {
          found = reinterpret_cast<const MockMotorState*>(at + offset);
          break;
        }
      }
      if (at + size >= end) break;
      at += size - span;
    }
  }
  std::fclose(maps);
  motor_slots.store(found);
  return found != nullptr;
}

__attribute__((visibility("default"))) void zintra_shim_fork_after(long ms) {
  sleepMs(ms);
  note("FORKING\n");
  if (fork() == 0) next<void (*)(int)>("_exit")(0);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attributes,
                                                          void* (*routine)(void*), void* argument) {
  static const auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (thread_delay_ms.load() > 0) {
    for (Start& start : starts) {
      bool expected = false;
      if (!start.used.compare_exchange_strong(expected, true)) continue;
      start.routine = routine;
      start.argument = argument;
      const int result = real(thread, attributes, startLate, &start);
      if (result != 0) start.used.store(false);
      return result;
    }
  }
  return real(thread, attributes, routine, argument);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, std::size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  if (folder_hangs.load() && underHungFolder(fd)) {
    struct stat status {};
    if (fstatat(fd, "", &status, AT_EMPTY_PATH) == 0 && S_ISREG(status.st_mode)) {
      if (!folder_hung.exchange(true)) note("HUNG\n");
      hangForever();
    }
  }
  return real(fd, data, size);
}

__attribute__((visibility("default"))) int fstat(int fd, struct stat* status) {
  static const auto real = next<int (*)(int, struct stat*)>("fstat");
  hangIfHung(fd);
  return real(fd, status);
}

__attribute__((visibility("default"))) int fstat64(int fd, struct stat64* status) {
  static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
  hangIfHung(fd);
  return real(fd, status);
}

__attribute__((visibility("default"))) int fcntl(int fd, int command, ...) {
  static const auto real = next<int (*)(int, int, ...)>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  hangIfHung(fd);
  return real(fd, command, argument);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int command, ...) {
  static const auto real = next<int (*)(int, int, ...)>("fcntl64");
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  hangIfHung(fd);
  return real(fd, command, argument);
}

__attribute__((visibility("default"))) int flock(int fd, int operation) {
  static const auto real = next<int (*)(int, int)>("flock");
  hangIfHung(fd);
  return real(fd, operation);
}

__attribute__((visibility("default"))) int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  hangIfHung(fd);
  return real(fd);
}

__attribute__((visibility("default"))) int raise(int sig) {
  static const auto real = next<int (*)(int)>("raise");
  reportMotors();
  return real(sig);
}

__attribute__((visibility("default"))) void _exit(int status) {
  static const auto real = next<void (*)(int)>("_exit");
  reportMotors();
  real(status);
  __builtin_unreachable();
}

}  // extern "C"
