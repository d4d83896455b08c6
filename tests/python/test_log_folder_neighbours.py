"""The log folder beside what its neighbours do: links planted at a log file's name, locks that
cannot be had at all, descriptors closed by other code, writers killed inside long lines."""

import fcntl
import os
import pathlib
import random
import secrets
import shutil
import subprocess
import time

import pytest

from test_logging_file import (  # noqa: F401 (programs is a fixture)
    FILES, LIMIT, SHORT_PREFILL, SHORT_WRITER, assert_well_formed, command, no_descriptor_left,
    numbered, programs)
from test_log_folder_sharing import NOBODY, as_user, need_root, users_folder  # noqa: F401

NEW_DEV_SHM = "mount -t tmpfs tmpfs /dev/shm"


def in_own_dev_shm(dev_shm=NEW_DEV_SHM):
    """A command prefix: the command runs in a mount namespace of its own, with /dev/shm as
    `dev_shm` mounts it."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'{dev_shm} && exec "$@"', "sh"]


@pytest.fixture
def dev_shm_of_its_own(tmp_path):
    """A command prefix that runs commands in one mount namespace of this test's, with a
    /dev/shm that no other test sees, in the test's folder; gone with the test."""
    need_root("a mount namespace")
    holder = subprocess.Popen(in_own_dev_shm() + ["sh", "-c", "echo ready; exec sleep 600"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline() != "ready\n":
            holder.wait(timeout=10)
            pytest.skip(f"no mount namespace here: {holder.stderr.read().strip()}")
        # Entering the namespace moves to its root, unless told where to go.
        yield ["nsenter", "-t", str(holder.pid), "-m", f"--wd={tmp_path}", "--"]
    finally:
        holder.kill()
        holder.wait()


@pytest.fixture
def other_user():
    """A user made for this test alone, removed after it."""
    need_root("making a user")
    name = f"zt{secrets.token_hex(6)}"
    for attempt in range(50):
        # Another useradd may hold /etc/passwd locked for a moment.
        made = subprocess.run(["useradd", "-M", "-N", "-s", "/bin/sh", name],
                              capture_output=True, text=True)
        if made.returncode == 0:
            break
        time.sleep(0.1)
    else:
        pytest.skip(f"cannot make a user: {made.stderr.strip()}")
    try:
        yield name
    finally:
        for attempt in range(50):
            if subprocess.run(["userdel", name], capture_output=True).returncode in (0, 6):
                break
            time.sleep(0.1)


def private_file(folder):
    """A file that only root may read or write, as the target of a planted link."""
    target = folder / "private"
    target.write_text("root's own\n")
    target.chmod(0o600)
    return target


START_AND_LOG = """
import zintra.foundation as f
try:
    f.initialize_logging()
    f.info("through the link")
except RuntimeError as e:
    print("raised:", e)
"""


def test_a_link_that_another_user_plants_at_the_log_files_name_is_never_followed(
        run_python, users_folder, other_user):
    target = private_file(users_folder)
    work = users_folder / "work"
    work.mkdir()
    work.chmod(0o777)
    made = subprocess.run(as_user(other_user, "sh", "-c",
                                  f"mkdir -p {work}/.zintra/logs && "
                                  f"ln -s {target} {work}/.zintra/logs/corvex.log"),
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    child = run_python(START_AND_LOG, cwd=work)
    assert child.returncode == 0, child.stderr
    # The start fails as for anything else at the name that is not a regular file.
    assert child.stdout.splitlines() == [
        "raised: Failed opening file .zintra/logs/corvex.log for writing: not a regular file"]
    assert target.read_text() == "root's own\n"
    assert (work / ".zintra" / "logs" / "corvex.log").is_symlink()


# Logs a line, says so on standard error and waits for a line on standard input; then logs 300
# numbered lines (more than a check by name needs), says so and waits again; then 300 more.
MEMBER = """
import os, sys
import zintra.foundation as f
os.umask(0o002)
f.initialize_logging()
f.info("first")
for phase in ("during", "after"):
    print("logged", file=sys.stderr, flush=True)
    sys.stdin.readline()
    for i in range(300):
        f.info(f"{phase} {i} ")
print("logged", file=sys.stderr, flush=True)
"""

LINK_REPORT = ("Not writing to file .zintra/logs/corvex.log: it is a symbolic link; logging "
               "to the console only until it is a regular file")


def test_a_link_put_at_the_log_files_name_while_a_member_logs_is_never_written_through(
        programs, users_folder, tmp_path):
    need_root("acting as another user")
    # A folder that the group of the user nobody may write; root's program logs into it.
    work = users_folder / "group"
    work.mkdir()
    os.chown(work, 0, NOBODY)
    work.chmod(0o2775)
    target = private_file(users_folder)
    logs = work / ".zintra" / "logs"
    console = tmp_path / "console"
    with open(console, "w") as out:
        member = programs.start(MEMBER, cwd=work, stdin=subprocess.PIPE, stdout=out)
    said = []

    def logged():
        while (line := member.stderr.readline()) != "logged\n":
            assert line, (said, programs.finish(member))
            said.append(line)

    def go_on():
        member.stdin.write("go\n")
        member.stdin.flush()

    logged()
    # Another member of the group puts a link in the file's place.
    planted = subprocess.run(as_user("nobody", "sh", "-c",
                                     f"cd {logs} && ln -s {target} link && mv -f link corvex.log"),
                             capture_output=True, text=True)
    assert planted.returncode == 0, planted.stderr
    go_on()
    logged()
    assert target.read_text() == "root's own\n"
    # The name is free again.
    (logs / "corvex.log").unlink()
    go_on()
    logged()
    returncode, err = programs.finish(member)
    assert returncode == 0, err
    said.append(err)
    assert target.read_text() == "root's own\n"
    assert "".join(said).count(LINK_REPORT) == 1, said
    # Every line reached the console; the file is written again from the next check by name on.
    assert all(f"| {phase} {i} " in console.read_text()
               for phase in ("during", "after") for i in range(300))
    lines = (logs / "corvex.log").read_text().splitlines()
    assert_well_formed(lines)
    found = numbered(lines, "after")
    assert found and found == list(range(found[0], 300)), lines[:3]
    assert not numbered(lines, "during")


# Logs a line, closes the library's descriptor of the log file behind its back, logs another
# (which finds it closed), says so and waits for standard input to close.
CLOSES_THE_FILE = """
import os, sys
import zintra.foundation as f
f.initialize_logging()
f.info("before")
log = os.stat(".zintra/logs/corvex.log")
for name in os.listdir("/proc/self/fd"):
    try:
        found = os.fstat(int(name))
    except OSError:
        continue
    if (found.st_dev, found.st_ino) == (log.st_dev, log.st_ino):
        os.close(int(name))
f.info("after the close")
print("closed", file=sys.stderr, flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("lock", [
    # Without a lock file the folder's flock is the folder lock.
    pytest.param("folder", id="folder-flock"),
    # Without a record (a /dev/shm nobody may write), byte 1 of the lock file.
    pytest.param("lock-file", id="lock-file-byte"),
])
def test_a_folder_lock_held_when_other_code_closes_the_file_is_let_go_of(programs, tmp_path,
                                                                         lock):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    prefix = ()
    if lock == "folder":
        (logs / "corvex.log.lock").mkdir()
    else:
        need_root("a mount namespace")
        prefix = in_own_dev_shm("mount -t tmpfs -o ro tmpfs /dev/shm")
    writer = programs.start(CLOSES_THE_FILE, prefix=prefix, stdin=subprocess.PIPE)
    assert writer.stderr.readline() == "closed\n", programs.finish(writer)
    # Free for the taking while the writer waits between lines.
    if lock == "folder":
        fd = os.open(logs, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
    else:
        with open(logs / "corvex.log.lock", "r+b") as lock_file:
            fcntl.lockf(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
    assert programs.finish(writer) == (0, "")
    lines = (logs / "corvex.log").read_text().splitlines()
    assert [line.rsplit("| ", 1)[1] for line in lines[1:]] == ["before", "after the close"]


# Makes fcntl's locks and flock fail as where the lock daemon of a network file system is gone.
NO_LOCKS_SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

static int locking(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

static int forward(int fd, int cmd, va_list args) {
  void* arg = va_arg(args, void*);
  if (locking(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  return syscall(SYS_fcntl, fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  int result = forward(fd, cmd, args);
  va_end(args);
  return result;
}

int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));

int flock(int fd, int operation) {
  errno = ENOLCK;
  return -1;
}
"""

NO_LOCK_REPORT = ("Failed locking folder .zintra/logs: No locks available; rotating as if no "
                  "other program logged there")


def preloading(folder, name, source):
    """The environment of a program into which the C `source`, built in `folder`, is preloaded."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler for the preloaded shim")
    (folder / f"{name}.c").write_text(source)
    shim = folder / f"{name}.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(folder / f"{name}.c"),
                    "-ldl"], check=True)
    preload = os.environ.get("LD_PRELOAD")
    return {"LD_PRELOAD": f"{preload}:{shim}" if preload else str(shim)}


@pytest.fixture
def no_locks(tmp_path):
    """The environment of a program for which no lock can be had."""
    return preloading(tmp_path, "nolocks", NO_LOCKS_SHIM)


def test_where_no_lock_can_be_had_the_file_still_rotates_at_the_limit(run_python, no_locks):
    child = run_python("""
        import fcntl, os
        import zintra.foundation as f
        f.initialize_logging()
        for i in range(60000):
            f.info(f"line {i} " + "w" * 150)
    """, env=no_locks, timeout=120)
    assert child.returncode == 0, child.stderr
    logs = child.cwd / ".zintra" / "logs"
    sizes = {name: (logs / name).stat().st_size for name in FILES if (logs / name).is_file()}
    # As a single writer: at the limit exactly.
    assert "corvex.1.log" in sizes and max(sizes.values()) <= LIMIT, sizes
    lines = [line for name in reversed(FILES) if (logs / name).is_file()
             for line in (logs / name).read_text().splitlines()]
    assert numbered(lines, "line") == list(range(60000))
    assert child.stderr.count(NO_LOCK_REPORT) == 1, child.stderr[:2000]


# Logs lines of `size` bytes without pause until it is killed.
LONG_LINES = """
import sys
import zintra.foundation as f
f.initialize_logging()
line = "B" * int(sys.argv[1])
print("READY", file=sys.stderr, flush=True)
while True:
    f.info(line)
"""

# Logs three lines tagged with the round `k`.
SURVIVOR = """
import sys
import zintra.foundation as f
f.initialize_logging()
for j in range(3):
    f.info(f"survivor {sys.argv[1]} {j} " + "s" * 200)
"""


def kill_at_a_random_moment(proc, current, rng):
    """Kills `proc` with SIGKILL at a random moment, sooner once the file is seen to end inside
    a line (a write of several pages under way)."""
    deadline = time.monotonic() + rng.uniform(0.0, 0.05)
    while time.monotonic() < deadline:
        try:
            with open(current, "rb") as file:
                size = os.fstat(file.fileno()).st_size
                if size and os.pread(file.fileno(), 1, size - 1) != b"\n":
                    break
        except FileNotFoundError:
            pass
    proc.kill()
    proc.communicate()


@pytest.mark.parametrize("size", [16_384, 1_048_576], ids=["16KB", "1MB"])
@pytest.mark.parametrize("victim, survivor", [
    ("careful", "fast"), ("fast", "careful"), ("careful", "careful"), ("fast", "fast")])
def test_a_line_that_a_killed_writer_leaves_unfinished_is_taken_back_before_the_next(
        programs, tmp_path, dev_shm_of_its_own, size, victim, survivor):
    # Fast: alone in this test's /dev/shm, trusting the record. Careful: with a /dev/shm where
    # no record can be made.
    kinds = {"fast": dev_shm_of_its_own,
             "careful": in_own_dev_shm("mount -t tmpfs -o ro tmpfs /dev/shm")}
    logs = tmp_path / ".zintra" / "logs"
    rng = random.Random()
    landed = 0
    for k in range(8):
        proc = programs.start(LONG_LINES, str(size), prefix=kinds[victim])
        assert proc.stderr.readline() == "READY\n", programs.finish(proc)
        kill_at_a_random_moment(proc, logs / "corvex.log", rng)
        current = logs / "corvex.log"
        landed += current.exists() and not current.read_bytes().endswith(b"\n")
        after = programs.start(SURVIVOR, str(k), prefix=kinds[survivor])
        assert programs.finish(after) == (0, "")
        data = b"".join((logs / name).read_bytes() for name in reversed(FILES)
                        if (logs / name).is_file())
        assert data.endswith(b"\n")
        lines = data.decode().splitlines()
        assert_well_formed([line[:120] if "BBBB" in line else line for line in lines])
        long_lines = [line for line in lines if "BBBB" in line]
        assert all(len(line) - line.index("| B") == size + 2 for line in long_lines), k
        assert [line.rsplit("| ", 1)[1] for line in lines if f"| survivor {k} " in line] == [
            f"survivor {k} {j} " + "s" * 200 for j in range(3)], k
        if landed >= 3:
            break
    if not landed:
        pytest.skip("no kill landed inside a line")


# Logs numbered short lines without pause until "stop" exists, having said so once it logged.
SHORT_LINES = """
import os, sys
import zintra.foundation as f
f.initialize_logging()
print("READY", file=sys.stderr, flush=True)
i = 0
while not os.path.exists("stop"):
    f.info(f"short {i} ")
    i += 1
"""


def test_long_lines_of_a_careful_writer_with_the_record_stay_whole_beside_one_without(
        programs, tmp_path, dev_shm_of_its_own):
    # The one without the record takes back an unfinished line that it finds at the end of the
    # file, but never one that is still being written.
    without = programs.start(SHORT_LINES,
                             prefix=in_own_dev_shm("mount -t tmpfs -o ro tmpfs /dev/shm"))
    assert without.stderr.readline() == "READY\n", programs.finish(without)
    with_record = programs.start(
        "import zintra.foundation as f\nf.initialize_logging()\n"
        "for i in range(30):\n    f.info('B' * 1_048_576)\n", prefix=dev_shm_of_its_own)
    assert programs.finish(with_record) == (0, "")
    (tmp_path / "stop").touch()
    assert programs.finish(without) == (0, "")
    logs = tmp_path / ".zintra" / "logs"
    lines = [line for name in reversed(FILES) if (logs / name).is_file()
             for line in (logs / name).read_text().splitlines()]
    assert_well_formed([line[:120] if "BBBB" in line else line for line in lines])
    long_lines = [line for line in lines if "BBBB" in line]
    assert long_lines and all(len(line) - line.index("| B") == 1_048_578 for line in long_lines)


@no_descriptor_left
def test_lines_written_on_to_the_old_file_never_count_towards_the_new_ones_size(
        programs, tmp_path, dev_shm_of_its_own):
    # Both share the record; one has no descriptor left for the file that the other rotates to.
    logs = tmp_path / ".zintra" / "logs"
    short = programs.start(SHORT_WRITER, "short", "descriptors", str(SHORT_PREFILL),
                           stdin=subprocess.PIPE, prefix=dev_shm_of_its_own)
    command(short)
    ordinary = programs.start(SHORT_WRITER, "ordinary", "none", "0", stdin=subprocess.PIPE,
                              prefix=dev_shm_of_its_own)
    command(ordinary)
    command(ordinary, "1 2000")
    before = (logs / "corvex.log").stat().st_size
    command(ordinary, "1 100")
    line = (logs / "corvex.log").stat().st_size - before
    # The new file 20 kB short of the limit (the lines' numbers grow by a digit now and then);
    # then 40 kB go to the old one.
    size, count = before + line, 0
    while size + line + len(str(2 + count)) - 1 <= LIMIT - 20_000:
        size += line + len(str(2 + count)) - 1
        count += 1
    command(ordinary, f"{count} 100")
    assert (logs / "corvex.log").stat().st_size == size
    command(short, "40 1000")
    command(ordinary, "1 100")
    for proc in (short, ordinary):
        assert programs.finish(proc)[0] == 0
    sizes = {name: (logs / name).stat().st_size for name in FILES if (logs / name).is_file()}
    assert sizes.keys() == {"corvex.log", "corvex.1.log"}, sizes
    assert sizes["corvex.log"] == size + line + len(str(2 + count)) - 1, sizes


# Sets the wall clock of the program back by an hour once the file named by CLOCK_BACK exists.
CLOCK_BACK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*real)(clockid_t, struct timespec*);
  if (real == NULL) {
    real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  }
  const int result = real(clock, now);
  const char* trigger = getenv("CLOCK_BACK");
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) &&
      trigger != NULL && access(trigger, F_OK) == 0) {
    now->tv_sec -= 3600;
  }
  return result;
}
"""


def test_a_file_removed_after_the_wall_clock_is_set_back_is_made_again_within_the_next_check(
        run_python, tmp_path):
    env = preloading(tmp_path, "clockback", CLOCK_BACK_SHIM)
    env["CLOCK_BACK"] = str(tmp_path / "set-back")
    child = run_python(f"""
        import os, time
        import zintra.foundation as f
        f.initialize_logging()
        f.info("before")
        os.remove(".zintra/logs/corvex.log")
        open({str(tmp_path / "set-back")!r}, "w").close()
        # Longer than the check interval, by the clock that never steps.
        time.sleep(1.5)
        f.info("after")
    """, env=env)
    assert child.returncode == 0, child.stderr
    current = (child.cwd / ".zintra" / "logs" / "corvex.log").read_text().splitlines()
    assert [line.rsplit("| ", 1)[1] for line in current] == ["after"]


# Makes a write of a line that holds "HANG-IN-WRITE" hang, as on a file system that stopped
# answering, once it made the file named by IN_WRITE.
HANGING_WRITE_SHIM = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t write(int fd, const void* data, size_t size) {
  if (memmem(data, size, "HANG-IN-WRITE", 13) != NULL) {
    const char* in_write = getenv("IN_WRITE");
    syscall(SYS_close, syscall(SYS_openat, AT_FDCWD, in_write, O_WRONLY | O_CREAT, 0600));
    for (;;) {
      pause();
    }
  }
  return syscall(SYS_write, fd, data, size);
}
"""


def test_a_program_ended_by_a_signal_while_a_line_hangs_in_its_write_ends(programs, tmp_path):
    env = preloading(tmp_path, "hangingwrite", HANGING_WRITE_SHIM)
    env["IN_WRITE"] = str(tmp_path / "in-write")
    programs.env.update(env)
    proc = programs.start("""
        import threading, time
        import zintra.foundation as f, zintra.hal
        f.initialize_logging()
        f.info("before")
        threading.Thread(target=f.info, args=("HANG-IN-WRITE",), daemon=True).start()
        time.sleep(60)
    """)
    # The hanging line holds the interpreter lock too: only the file tells.
    deadline = time.monotonic() + 30
    while not (tmp_path / "in-write").exists():
        assert proc.poll() is None and time.monotonic() < deadline, programs.finish(proc)
        time.sleep(0.01)
    proc.terminate()
    # It would wait for the line for good.
    returncode, _ = programs.finish(proc, timeout=20)
    assert returncode == -15
