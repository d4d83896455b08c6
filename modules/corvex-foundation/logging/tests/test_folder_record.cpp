#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "ChildProcess.hpp"
#include "FolderLock.hpp"
#include "FolderRecord.hpp"
#include "SharedFileSink.hpp"

namespace {

namespace fs = std::filesystem;
using logging::detail::byte_held_by_others;
using logging::detail::FolderRecord;
using logging::detail::SharedFileSink;
namespace lock_byte = logging::detail::lock_byte;
using logging::testing::read_file;
using logging::testing::TempDir;

constexpr const char* file_name = "corvex.log";

// A log folder of its own, and the shared-memory objects that its lock file named.
class Folder {
 public:
  Folder() : fd_(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    close(fd_);
    for (const std::string& object : objects_) {
      unlink(object.c_str());
    }
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return dir_.path(); }
  fs::path file() const { return dir_.path() / file_name; }
  // The object that the lock file names now (the last one named, once it names none).
  const std::string& object() {
    const std::string text = read_file(dir_.path() / (std::string(file_name) + ".lock"));
    if (const auto space = text.find(' '); space != std::string::npos) {
      object_ = "/dev/shm/" + text.substr(0, space);
      objects_.push_back(object_);
    }
    return object_;
  }
  bool object_exists() { return !object().empty() && access(object_.c_str(), F_OK) == 0; }

  void append(const std::string& text) const {
    const int fd = open(file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

 private:
  TempDir dir_;
  int fd_;
  std::string object_;
  // Every one named so far: an object given to another user is left by the writers.
  std::vector<std::string> objects_;
};

// Runs `body` in a forked child, which ends with what it returns (a hang ends it by SIGALRM);
// returns the child's wait status, and its process id in `child`.
int in_child(const std::function<int()>& body, pid_t& child) {
  child = fork();
  if (child == 0) {
    alarm(10);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Runs `body` in a forked child whose /dev/shm is a tmpfs of its own (a mount namespace), so
// that what it makes, plants or counts there is nobody else's. The body returns what went wrong,
// "" when nothing did; so does this, or "skip: <why>" where the namespace is refused.
std::string in_own_dev_shm(const std::function<std::string()>& body) {
  int result[2];
  if (pipe(result) != 0) {
    return "pipe failed";
  }
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    close(result[0]);
    std::string failure;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
      failure = std::string("skip: no mount namespace with a tmpfs here: ") + std::strerror(errno);
    } else {
      failure = body();
    }
    [[maybe_unused]] const auto written = write(result[1], failure.data(), failure.size());
    _exit(0);
  }
  close(result[1]);
  std::string failure;
  char chunk[512];
  for (ssize_t got = 0; (got = read(result[0], chunk, sizeof(chunk))) > 0;) {
    failure.append(chunk, static_cast<std::size_t>(got));
  }
  close(result[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) {
    failure += fmt::format(" (child ended with status {})", status);
  }
  return failure;
}

#define EXPECT_IN_OWN_DEV_SHM(body)                                  \
  do {                                                               \
    const std::string failure = in_own_dev_shm(body);                \
    if (failure.rfind("skip: ", 0) == 0) {                           \
      GTEST_SKIP() << failure.substr(6);                             \
    }                                                                \
    EXPECT_EQ(failure, "");                                          \
  } while (false)

// The entries of /dev/shm.
std::vector<std::string> dev_shm_entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The size field of the record `record` shares, which `mark` sets through the writer first.
std::uint64_t size_seen(FolderRecord& record) {
  if (!record.attached() || record.lock() == FolderRecord::Lock::not_held) {
    return 0;
  }
  const std::uint64_t size = record.data().size;
  record.unlock();
  return size;
}

void mark(FolderRecord& record, std::uint64_t size) {
  if (record.attached() && record.lock() != FolderRecord::Lock::not_held) {
    record.data().size = size;
    record.unlock();
  }
}

void write_line(SharedFileSink& sink, const std::string& text,
                spdlog::log_clock::time_point time = spdlog::log_clock::now()) {
  spdlog::details::log_msg msg("core", spdlog::level::info, text);
  msg.time = time;
  spdlog::memory_buf_t line;
  line.append(text.data(), text.data() + text.size());
  line.push_back('\n');
  sink.log_formatted(msg, line);
}

// A writer of the folder that dies holding the record's mutex, with `tail` appended to the file
// and the record saying that it was writing (or not). Returns its process id.
pid_t die_holding_the_record(const Folder& folder, const std::string& tail, bool writing) {
  pid_t child = 0;
  const int status = in_child([&] {
    FolderRecord record;
    if (!record.attach(folder.fd(), file_name) || record.lock() != FolderRecord::Lock::held) {
      return 3;
    }
    // What a writer's line does: the record describes the file, then says it is writing.
    struct stat status {};
    if (stat(folder.file().c_str(), &status) != 0) {
      return 4;
    }
    record.data().device = status.st_dev;
    record.data().inode = status.st_ino;
    record.data().size = static_cast<std::uint64_t>(status.st_size);
    record.data().writing = writing ? 1 : 0;
    folder.append(tail);
    // Dies here, with the record still joined and its mutex held.
    _exit(0);
  }, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return child;
}

// Gives `path` to another user, whose files must never be trusted. Skips the test where this
// process cannot give a file away; the caller returns when the test is skipped or failed.
void give_to_another_user(const std::string& path) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) {
    GTEST_SKIP() << "no user nobody on this machine";
  }
  ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
}

TEST(FolderRecord, TheLastWriterToLeaveRemovesTheRecord) {
  Folder folder;
  FolderRecord first;
  FolderRecord second;
  ASSERT_TRUE(first.attach(folder.fd(), file_name));
  ASSERT_TRUE(second.attach(folder.fd(), file_name));
  first.leave();
  EXPECT_TRUE(folder.object_exists());
  // Retired at exit, it still serves this process's last lines.
  second.retire();
  EXPECT_FALSE(folder.object_exists());
  EXPECT_EQ(second.lock(), FolderRecord::Lock::held);
  second.unlock();
}

TEST(FolderRecord, OfWritersThatLeaveTogetherOneRemovesTheObject) {
  // As programs ended by one SIGTERM at the same moment: each still held the object while the
  // others looked whether they were the last.
  EXPECT_IN_OWN_DEV_SHM([]() -> std::string {
    constexpr int writers = 6;
    for (int round = 0; round < 100; ++round) {
      Folder folder;
      int ready[2];
      int go[2];
      if (pipe(ready) != 0 || pipe(go) != 0) {
        return "pipe failed";
      }
      std::vector<pid_t> children;
      for (int k = 0; k < writers; ++k) {
        const pid_t child = fork();
        if (child == 0) {
          close(go[1]);
          FolderRecord record;
          const char joined = record.attach(folder.fd(), file_name) ? 'j' : 'n';
          [[maybe_unused]] const auto written = write(ready[1], &joined, 1);
          // All at once, when the parent closes its end.
          char ignored = 0;
          [[maybe_unused]] const auto got = read(go[0], &ignored, 1);
          record.retire();
          _exit(0);
        }
        children.push_back(child);
      }
      close(go[0]);
      close(ready[1]);
      std::string joined;
      char byte = 0;
      while (joined.size() < writers && read(ready[0], &byte, 1) == 1) {
        joined += byte;
      }
      close(go[1]);
      for (const pid_t child : children) {
        waitpid(child, nullptr, 0);
      }
      close(ready[0]);
      if (joined != std::string(writers, 'j')) {
        return "not every writer joined: " + joined;
      }
      if (const auto left = dev_shm_entries(); !left.empty()) {
        return fmt::format("round {}: {} left", round, left.front());
      }
    }
    return "";
  });
}

TEST(FolderRecord, WhileOneWriterCannotShareTheRecordEveryWriterIsCareful) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "an object of another user's needs root";
  }
  Folder folder;
  FolderRecord first;
  ASSERT_TRUE(first.attach(folder.fd(), file_name));
  EXPECT_TRUE(first.fast());
  // What a writer without the record looks for before its first line: a fast writer is marked.
  const int looking = open((folder.path() / (std::string(file_name) + ".lock")).c_str(),
                           O_RDWR | O_CLOEXEC);
  ASSERT_GE(looking, 0);
  EXPECT_TRUE(byte_held_by_others(looking, lock_byte::trusting_record));
  // Another user's object is never trusted: this writer cannot join it.
  const std::string object = folder.object();
  ASSERT_EQ(chown(object.c_str(), 65534, 65534), 0);
  FolderRecord without;
  EXPECT_FALSE(without.attach(folder.fd(), file_name));
  EXPECT_FALSE(without.fast());
  ASSERT_EQ(chown(object.c_str(), geteuid(), getegid()), 0);
  // Seen at the next check by name; the mark goes with it, so nobody waits for it.
  first.check(folder.fd(), file_name);
  EXPECT_FALSE(first.fast());
  EXPECT_FALSE(byte_held_by_others(looking, lock_byte::trusting_record));
  close(looking);
  // One that joins meanwhile shares the record but is careful from the start.
  FolderRecord joining;
  ASSERT_TRUE(joining.attach(folder.fd(), file_name));
  EXPECT_FALSE(joining.fast());
  without.leave();
  first.check(folder.fd(), file_name);
  joining.check(folder.fd(), file_name);
  EXPECT_TRUE(first.fast());
  EXPECT_TRUE(joining.fast());
}

// What users do to the lock file or the object while two writers run: whether a writer that
// starts next comes before their checks by name or after, all three end on one record of this
// folder, and no object of theirs is left once they have left.
struct ByHandCase {
  const char* name;
  // Done to the folder, whose other running writer is in `other`.
  std::function<void(Folder& folder, Folder& other)> change;
  bool next_before_checks = false;
};

void overwrite_lock_file(Folder& folder, const std::string& text) {
  const fs::path lock_file = folder.path() / (std::string(file_name) + ".lock");
  std::FILE* file = std::fopen(lock_file.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  std::fputs(text.c_str(), file);
  std::fclose(file);
  ASSERT_EQ(truncate(lock_file.c_str(), static_cast<off_t>(text.size())), 0);
}

std::string lock_file_text(Folder& folder) {
  return read_file(folder.path() / (std::string(file_name) + ".lock"));
}

// A name in the lock file's form, of an object long gone (an earlier copy of the folder).
std::string gone_object_text() {
  struct stat status {};
  stat("/dev/shm", &status);
  return fmt::format("zintra-log.00112233445566778899aabbccddeeff {:x}\n", status.st_dev);
}

class ByHand : public ::testing::TestWithParam<ByHandCase> {};

TEST_P(ByHand, EveryWriterIsOnOneRecordAgainAndNoObjectIsLeft) {
  const ByHandCase& c = GetParam();
  EXPECT_IN_OWN_DEV_SHM([&]() -> std::string {
    Folder folder;
    Folder other;
    std::string failures;
    {
      FolderRecord first;
      FolderRecord second;
      FolderRecord theirs;
      FolderRecord next;
      if (!first.attach(folder.fd(), file_name) || !second.attach(folder.fd(), file_name) ||
          !theirs.attach(other.fd(), file_name)) {
        return "no record to begin with";
      }
      mark(theirs, 777);
      c.change(folder, other);
      if (c.next_before_checks) {
        next.attach(folder.fd(), file_name);
        if (size_seen(next) == 777) {
          failures += "joined the other folder's record; ";
        }
      }
      first.check(folder.fd(), file_name);
      second.check(folder.fd(), file_name);
      if (!c.next_before_checks) {
        next.attach(folder.fd(), file_name);
      }
      // One more check each: a writer moves to the record named since its last one.
      for (FolderRecord* record : {&first, &second, &next}) {
        record->check(folder.fd(), file_name);
      }
      mark(first, 4242);
      struct stat lock_status {};
      stat((folder.path() / (std::string(file_name) + ".lock")).c_str(), &lock_status);
      for (FolderRecord* record : {&first, &second, &next}) {
        if (!record->attached() || !record->fast() || size_seen(*record) != 4242 ||
            record->data().lock_inode != lock_status.st_ino) {
          failures += "a writer is not on the folder's one record; ";
        }
      }
      if (size_seen(theirs) == 4242) {
        failures += "the other folder's record was taken; ";
      }
      theirs.leave();
    }
    // Only what someone else put there (not a regular file) stays.
    for (const std::string& name : dev_shm_entries()) {
      if (name.rfind("zintra-log.", 0) == 0) {
        struct stat status {};
        if (lstat(("/dev/shm/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
          failures += "left " + name + "; ";
        }
      }
    }
    return failures;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByHand,
    ::testing::Values(
        ByHandCase{"LockFileEmptied", [](Folder& f, Folder&) { overwrite_lock_file(f, ""); }},
        ByHandCase{"LockFileNamesAnotherDevShm",
                   [](Folder& f, Folder&) {
                     overwrite_lock_file(f, "zintra-log.0123456789abcdef0123456789abcdef 1\n");
                   }},
        ByHandCase{"LockFileGarbled",
                   [](Folder& f, Folder&) { overwrite_lock_file(f, "garbage \x01\x02\n"); }},
        // Longer than a name: what follows the name written again must go.
        ByHandCase{"LockFileGarbledAtLength",
                   [](Folder& f, Folder&) { overwrite_lock_file(f, std::string(300, 'g')); }},
        // As `cp -r` of another folder over this one while both have writers.
        ByHandCase{"LockFileOverwrittenByAnotherFolders",
                   [](Folder& f, Folder& o) { overwrite_lock_file(f, lock_file_text(o)); },
                   true},
        // As `cp -r` of an earlier copy of the folder over it.
        ByHandCase{"RestoredBeforeTheNextWriter",
                   [](Folder& f, Folder&) { overwrite_lock_file(f, gone_object_text()); }, true},
        ByHandCase{"RestoredAfterTheNextWriter",
                   [](Folder& f, Folder&) { overwrite_lock_file(f, gone_object_text()); }},
        ByHandCase{"ObjectRemoved", [](Folder& f, Folder&) { unlink(f.object().c_str()); }},
        ByHandCase{"ObjectRemovedBeforeTheNextWriter",
                   [](Folder& f, Folder&) { unlink(f.object().c_str()); }, true},
        // Anyone may make the name first once it is free.
        ByHandCase{"ObjectReplacedByAFifo",
                   [](Folder& f, Folder&) {
                     unlink(f.object().c_str());
                     mkfifo(f.object().c_str(), 0666);
                   },
                   true}),
    [](const ::testing::TestParamInfo<ByHandCase>& info) { return info.param.name; });

TEST(FolderRecord, ALockFileCopiedFromAnotherFolderLeavesThatFoldersRecordAlone) {
  // As `cp -a` of a folder while its programs write: the copy's first writer is alone there,
  // and finds the other folder's object named.
  Folder original;
  Folder copy;
  FolderRecord writing;
  ASSERT_TRUE(writing.attach(original.fd(), file_name));
  const std::string lock_name = std::string(file_name) + ".lock";
  fs::copy_file(original.path() / lock_name, copy.path() / lock_name);
  FolderRecord in_copy;
  ASSERT_TRUE(in_copy.attach(copy.fd(), file_name));
  EXPECT_NE(copy.object(), original.object());
  EXPECT_TRUE(original.object_exists());
  writing.check(original.fd(), file_name);
  EXPECT_TRUE(writing.fast());
  EXPECT_EQ(writing.lock(), FolderRecord::Lock::held);
  writing.unlock();
}

// Writers that look the file up by name before each line, all at full speed: a rotation that is
// due still gets in, every time.
class WithoutTheRecord : public ::testing::TestWithParam<const char*> {};

TEST_P(WithoutTheRecord, WritersNeverStarveARotation) {
  Folder folder;
  const fs::path lock_file = folder.path() / (std::string(file_name) + ".lock");
  int holding = -1;
  if (std::string(GetParam()) == "no-lock-file") {
    fs::create_directory(lock_file);
  } else {
    // Another writer of the folder, whose record is in a /dev/shm that these writers do not see.
    holding = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holding, 0);
    ASSERT_TRUE(logging::detail::set_byte_lock(holding, F_RDLCK, 0));
    const std::string named = "zintra-log.0123456789abcdef0123456789abcdef 1\n";
    ASSERT_EQ(pwrite(holding, named.data(), named.size(), 0),
              static_cast<ssize_t>(named.size()));
  }
  constexpr std::size_t max_size = 256 * 1024;
  constexpr int writers = 8;
  std::vector<std::unique_ptr<SharedFileSink>> sinks;
  for (int k = 0; k < writers; ++k) {
    sinks.push_back(std::make_unique<SharedFileSink>(folder.path(), file_name, max_size, 3));
  }
  std::vector<std::thread> threads;
  std::vector<std::size_t> largest(writers, 0);
  for (int k = 0; k < writers; ++k) {
    threads.emplace_back([&, k] {
      const std::string line = fmt::format("writer {} ", k) + std::string(100, 'w');
      for (int i = 0; i < 20000; ++i) {
        write_line(*sinks[static_cast<std::size_t>(k)], line);
        std::error_code error;
        const auto size = fs::file_size(folder.path() / "corvex.1.log", error);
        if (!error) {
          largest[static_cast<std::size_t>(k)] = std::max(largest[static_cast<std::size_t>(k)], size);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  if (holding >= 0) {
    close(holding);
  }
  // A few lines of the writers that checked the size at the same moment, and no more.
  for (const std::size_t size : largest) {
    EXPECT_LE(size, max_size + 4096);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutTheRecord,
                         ::testing::Values("no-lock-file", "record-elsewhere"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// A writer's own view of the folder lock: descriptors of its own, as another process has.
class LockTaker {
 public:
  LockTaker(const Folder& folder, bool lock_file)
      : lock_fd_(lock_file ? open((folder.path() / (std::string(file_name) + ".lock")).c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                           : -1),
        folder_fd_(open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        file_fd_(open(folder.file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
  ~LockTaker() {
    lock_.release();
    for (const int fd : {lock_fd_, folder_fd_, file_fd_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  LockTaker(const LockTaker&) = delete;
  LockTaker& operator=(const LockTaker&) = delete;

  bool take(logging::detail::FolderLock::Kind kind) {
    return lock_.take(kind, lock_fd_, folder_fd_, file_fd_);
  }
  void release() { lock_.release(); }
  int failure() const { return lock_.failure(); }
  // As an exclusive taker does while it waits.
  bool hold_turnstile() {
    return lock_fd_ >= 0 ? logging::detail::set_byte_lock(lock_fd_, F_WRLCK,
                                                          logging::detail::lock_byte::turnstile)
                         : flock(file_fd_, LOCK_EX | LOCK_NB) == 0;
  }
  // Whether another holds the turnstile (the lock file's byte, or the file's flock).
  bool sees_turnstile_held() const {
    if (lock_fd_ >= 0) {
      return logging::detail::byte_held_by_others(lock_fd_, logging::detail::lock_byte::turnstile);
    }
    if (flock(file_fd_, LOCK_EX | LOCK_NB) != 0) {
      return true;
    }
    flock(file_fd_, LOCK_UN);
    return false;
  }

 private:
  int lock_fd_;
  int folder_fd_;
  int file_fd_;
  logging::detail::FolderLock lock_;
};

using Kind = logging::detail::FolderLock::Kind;
using Clock = std::chrono::steady_clock;

// With the lock file's bytes, and with the flocks that writers without a lock file use.
class FolderLockWaits : public ::testing::TestWithParam<bool> {};

TEST_P(FolderLockWaits, AStoppedHolderCostsOneShortWaitUntilTheLockIsHadAgain) {
  using namespace std::chrono_literals;
  Folder folder;
  LockTaker holder(folder, GetParam());
  LockTaker waiter(folder, GetParam());
  ASSERT_TRUE(holder.take(Kind::exclusive));
  auto begun = Clock::now();
  EXPECT_FALSE(waiter.take(Kind::shared));
  // Half a second: far less than the 3 s allowed here, however busy the machine.
  EXPECT_GE(Clock::now() - begun, 400ms);
  EXPECT_LT(Clock::now() - begun, 3s);
  // From then on it only tries.
  begun = Clock::now();
  EXPECT_FALSE(waiter.take(Kind::shared));
  EXPECT_LT(Clock::now() - begun, 400ms);
  holder.release();
  EXPECT_TRUE(waiter.take(Kind::shared));
  waiter.release();
  // Had again, it waits again.
  ASSERT_TRUE(holder.take(Kind::exclusive));
  begun = Clock::now();
  EXPECT_FALSE(waiter.take(Kind::shared));
  EXPECT_GE(Clock::now() - begun, 400ms);
}

TEST_P(FolderLockWaits, NoSharedTakerPassesAnExclusiveOneThatWaits) {
  Folder folder;
  LockTaker writing(folder, GetParam());
  LockTaker rotating(folder, GetParam());
  LockTaker next(folder, GetParam());
  ASSERT_TRUE(writing.take(Kind::shared));
  std::thread rotation([&] { EXPECT_FALSE(rotating.take(Kind::exclusive)); });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!next.sees_turnstile_held() && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Past the turnstile only once the rotation no longer waits there.
  if (next.take(Kind::shared)) {
    EXPECT_FALSE(next.sees_turnstile_held());
  }
  rotation.join();
}

TEST_P(FolderLockWaits, ALockOrTurnstileThatOthersHoldIsNoLockThatCannotBeHad) {
  Folder folder;
  LockTaker holder(folder, GetParam());
  LockTaker waiter(folder, GetParam());
  ASSERT_TRUE(holder.take(Kind::exclusive));
  EXPECT_FALSE(waiter.take(Kind::shared));
  EXPECT_EQ(waiter.failure(), 0);
  holder.release();
  ASSERT_TRUE(holder.hold_turnstile());
  LockTaker another(folder, GetParam());
  EXPECT_FALSE(another.take(Kind::shared));
  EXPECT_EQ(another.failure(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderLockWaits, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "LockFile" : "Flocks");
                         });

// Makes getrandom fail in this process, as it does on old kernels and under some container
// profiles.
bool refuse_getrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FolderRecord, WithoutTheKernelsRandomCallTheRecordIsStillSetUp) {
  EXPECT_IN_OWN_DEV_SHM([]() -> std::string {
    if (!refuse_getrandom()) {
      return "skip: no seccomp filter here";
    }
    Folder folder;
    FolderRecord record;
    if (!record.attach(folder.fd(), file_name)) {
      return "no record";
    }
    return folder.object_exists() ? "" : "no object named";
  });
}

TEST(FolderRecord, ANameThatExistsIsNeverTakenForANewObject) {
  EXPECT_IN_OWN_DEV_SHM([]() -> std::string {
    // The same sixteen bytes every time, as from a random source replaced by a file: the name
    // of the next object is known beforehand, and someone else has made it.
    TempDir scratch;
    const fs::path fixed = scratch.path() / "bytes";
    {
      std::FILE* file = std::fopen(fixed.c_str(), "wb");
      for (int byte = 0; byte < 16; ++byte) {
        std::fputc(byte, file);
      }
      std::fclose(file);
    }
    if (mount(fixed.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) != 0 ||
        !refuse_getrandom()) {
      return std::string("skip: cannot fix the random bytes here: ") + std::strerror(errno);
    }
    const std::string taken = "/dev/shm/zintra-log.000102030405060708090a0b0c0d0e0f";
    const int fd = open(taken.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || fchown(fd, 65534, 65534) != 0) {
      return "cannot make the name";
    }
    close(fd);
    Folder folder;
    FolderRecord record;
    const bool attached = record.attach(folder.fd(), file_name);
    struct stat status {};
    if (stat(taken.c_str(), &status) != 0 || status.st_size != 0 || status.st_uid != 65534) {
      return "the other user's file was taken for the record";
    }
    return attached ? "a record at a name that was taken" : "";
  });
}

TEST(FolderRecord, AForkedChildHoldsTheRecordOnItsOwn) {
  Folder folder;
  FolderRecord record;
  ASSERT_TRUE(record.attach(folder.fd(), file_name));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    record.renew_after_fork(folder.fd());
    const char byte = 'r';
    [[maybe_unused]] const auto written = write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The parent leaves first: the child still writes there, so the record stays.
  record.leave();
  EXPECT_TRUE(folder.object_exists());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(FolderRecord, AMutexWhoseHolderDiedIsUsableAgainAfterTheNextWritersLine) {
  Folder folder;
  folder.append("");
  FolderRecord record;
  ASSERT_TRUE(record.attach(folder.fd(), file_name));
  die_holding_the_record(folder, "", false);
  ASSERT_EQ(record.lock(), FolderRecord::Lock::held_after_owner_died);
  record.unlock();
  ASSERT_EQ(record.lock(), FolderRecord::Lock::held);
  record.unlock();
}

TEST(FolderRecord, AnObjectAnotherUserOwnsIsNeverJoined) {
  Folder folder;
  FolderRecord first;
  ASSERT_TRUE(first.attach(folder.fd(), file_name));
  give_to_another_user(folder.object());
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  FolderRecord second;
  EXPECT_FALSE(second.attach(folder.fd(), file_name));
}

TEST(FolderRecord, ARecordNobodyUsesIsSetUpAfreshWhateverItsMutexSays) {
  Folder folder;
  folder.append("");
  const pid_t gone = die_holding_the_record(folder, "", false);
  // As a power loss, or a copy of the record, leaves it: the lock word names a thread that is
  // gone, and nothing will ever mark it dead.
  const int fd = open(folder.object().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const auto word = static_cast<std::uint32_t>(gone);
  const off_t at = offsetof(logging::detail::RecordData, mutex);
  ASSERT_EQ(pwrite(fd, &word, sizeof(word), at), static_cast<ssize_t>(sizeof(word)));
  close(fd);

  FolderRecord record;
  ASSERT_TRUE(record.attach(folder.fd(), file_name));
  EXPECT_EQ(record.lock(), FolderRecord::Lock::held);
  record.unlock();
}

struct DeadWriterCase {
  const char* name;
  bool beside_a_live_writer;
  const char* tail;
  bool writing;
  const char* expected;
  // The record it leaves is given to another user before the next writer comes.
  bool record_of_another_user = false;
};

class DeadWriter : public ::testing::TestWithParam<DeadWriterCase> {};

TEST_P(DeadWriter, LeavesNoFragmentAndNoWholeLineIsCut) {
  const DeadWriterCase& c = GetParam();
  Folder folder;
  std::unique_ptr<SharedFileSink> live;
  const auto make_sink = [&] {
    return std::make_unique<SharedFileSink>(folder.path(), file_name, 5'242'880, 3);
  };
  if (c.beside_a_live_writer) {
    live = make_sink();
    write_line(*live, "first");
  } else {
    folder.append("first\n");
  }
  die_holding_the_record(folder, c.tail, c.writing);
  if (c.record_of_another_user) {
    give_to_another_user(folder.object());
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
  }
  if (!live) {
    live = make_sink();
  }
  write_line(*live, "next");
  EXPECT_EQ(read_file(folder.file()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadWriter,
    ::testing::Values(
        DeadWriterCase{"AloneInsideALine", false, "BBBB", true, "first\nnext\n"},
        DeadWriterCase{"BesideInsideALine", true, "BBBB", true, "first\nnext\n"},
        // A multi-line message: only what follows its last newline is unfinished.
        DeadWriterCase{"BesideInsideASecondRow", true, "row one\nrow t", true,
                       "first\nrow one\nnext\n"},
        DeadWriterCase{"BesideAfterAWholeLine", true, "whole\n", true, "first\nwhole\nnext\n"},
        DeadWriterCase{"AloneAfterAWholeLine", false, "whole\n", true, "first\nwhole\nnext\n"},
        // Not in a line: whatever else ends the file is not its to cut.
        DeadWriterCase{"BesideNotWriting", true, "outside", false, "first\noutsidenext\n"},
        // Another user's record is no word of ours: what ends the file stays.
        DeadWriterCase{"AloneInAnotherUsersRecord", false, "BBBB", true, "first\nBBBBnext\n",
                       true}),
    [](const ::testing::TestParamInfo<DeadWriterCase>& info) { return info.param.name; });

TEST(DeadWriter, WhatItWroteWithoutCountingItIsCountedByTheNextWriter) {
  // It wrote a whole line and died before adding it to the record's size: the next writer must
  // not believe the file is still smaller than the limit.
  Folder folder;
  constexpr std::size_t max_size = 1000;
  SharedFileSink sink(folder.path(), file_name, max_size, 3);
  for (int i = 0; i < 9; ++i) {
    write_line(sink, std::string(99, 'a'));
  }
  die_holding_the_record(folder, std::string(149, 'd') + "\n", false);
  write_line(sink, std::string(99, 'n'));
  EXPECT_EQ(fs::file_size(folder.file()), 100u);
  EXPECT_EQ(fs::file_size(folder.path() / "corvex.1.log"), 1050u);
}

TEST(FolderFile, ACarefulWriterWithTheRecordWaitsForARotationInProgress) {
  using namespace std::chrono_literals;
  Folder folder;
  SharedFileSink sink(folder.path(), file_name, 5'242'880, 3);
  // A writer without the record (of another /dev/shm) is about, seen at the next check by name.
  const int other = open((folder.path() / (std::string(file_name) + ".lock")).c_str(),
                         O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(logging::detail::set_byte_lock(other, F_RDLCK,
                                             logging::detail::lock_byte::without_record));
  for (int i = 0; i < 256; ++i) {
    write_line(sink, "before");
  }
  // It rotates, holding the folder lock.
  ASSERT_TRUE(logging::detail::set_byte_lock(other, F_WRLCK, logging::detail::lock_byte::folder));
  const auto begun = std::chrono::steady_clock::now();
  write_line(sink, "during");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms);
  close(other);
}

TEST(FolderFile, AnEmptyFileIsNeverRotatedEvenByALineLongerThanTheLimit) {
  Folder folder;
  constexpr std::size_t max_size = 1000;
  SharedFileSink sink(folder.path(), file_name, max_size, 3);
  const auto now = spdlog::log_clock::now();
  write_line(sink, "first", now);
  // Emptied by hand (logrotate's copytruncate) before the next check: the record still counts
  // the first line.
  ASSERT_EQ(truncate(folder.file().c_str(), 0), 0);
  const std::string long_line(2 * max_size, 'l');
  write_line(sink, long_line, now);
  EXPECT_FALSE(fs::exists(folder.path() / "corvex.1.log"));
  EXPECT_EQ(read_file(folder.file()), long_line + "\n");
}

TEST(FolderFile, AFileRemovedAfterTheClockStepsBackIsMadeAgainWithinTheNextCheck) {
  using namespace std::chrono_literals;
  Folder folder;
  SharedFileSink sink(folder.path(), file_name, 5'242'880, 3);
  const auto now = spdlog::log_clock::now();
  write_line(sink, "before", now);
  ASSERT_EQ(unlink(folder.file().c_str()), 0);
  // More than the check interval passes, while the wall clock is set back by 2 s: the next
  // line's time lies before the last check's.
  std::this_thread::sleep_for(1100ms);
  write_line(sink, "after", now - 2s);
  EXPECT_EQ(read_file(folder.file()), "after\n");
}

}  // namespace
