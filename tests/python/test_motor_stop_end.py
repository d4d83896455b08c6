"""The end of a program by a signal, zintra.hal's motor stop: the motors are stopped before
anything that may wait, and under no time bound; what comes after the stop (the program's daemon
multiprocessing children, the log folder's record, the disable line) is bounded, also when a new
thread cannot start in time, the process gets little CPU, the log folder hangs or a fork waits for
a stuck writer.

Most programs here run with a test library preloaded (libzintra_stop_end_shim.so, built with the
tests): it delays new threads, hangs the log folder, and reports on standard error what the mock's
four motor slots hold as the process ends."""

import contextlib
import dataclasses
import functools
import os
import pathlib
import secrets
import select
import selectors
import signal
import subprocess
import sys
import time

import pytest

from conftest import FILL_PIPE

DISABLE = "Mock Motor disableAll executed"
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def signal_id(sig):
    return signal.Signals(sig).name


# Velocities the programs command on ports 0 to 3; the shim finds the model's slots by them.
VELOCITIES = (0x5EED0001, 0x5EED0002, 0x5EED0003, 0x5EED0004)
# What the slots hold once the motors are stopped: mode STOP (0), value 0 on each port.
STOPPED = "MOTORS 0:0 0:0 0:0 0:0\n"
# The end after the signal, whatever it met, is over within this.
END_BOUND = 1.0

SHIM_NAME = "libzintra_stop_end_shim.so"


@functools.cache
def shim_path():
    """The test library that CMake builds beside the package, or None."""
    import zintra
    built = pathlib.Path(zintra.__file__).resolve().parents[2] / "test-support" / SHIM_NAME
    return built if built.is_file() else None


@pytest.fixture
def shim():
    path = shim_path()
    if path is None:
        pytest.skip(f"{SHIM_NAME} is not built beside the package (a build with the tests makes it)")
    return path


def child_env(shim=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("PYTHONSTARTUP", None)
    if shim is not None:
        env["ZINTRA_STOP_SHIM"] = str(shim)
        # After anything preloaded already (the sanitizers' runtimes), so that it wraps theirs.
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    return env


def has_ended(pidfd):
    """Whether the process of `pidfd` has ended (a zombie has)."""
    return bool(select.select([pidfd], [], [], 0)[0])


@dataclasses.dataclass
class Ended:
    # None when the program was still running 10 s after the signal (it is killed then).
    returncode: int | None
    # From the signal to the end of the process.
    seconds: float
    stdout: str
    stderr: str
    cwd: pathlib.Path

    @property
    def log(self):
        path = self.cwd / ".zintra" / "logs" / "corvex.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def disables(self):
        """How often the disable line reached the console and the log file."""
        return self.stdout.count(DISABLE), self.log.count(DISABLE)


def signal_when_ready(cwd, program, sig, *, shim, ready=("READY\n",), before_signal=None):
    """Runs `program` in `cwd` with the shim preloaded until each of `ready` is on its standard
    error, calls `before_signal(pid)` when given, sends `sig` to the program alone (through a
    pidfd) and times its end."""
    proc = subprocess.Popen([sys.executable, "-c", program], cwd=cwd, env=child_env(shim),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pidfd = os.pidfd_open(proc.pid)
    out, err = proc.stdout.fileno(), proc.stderr.fileno()
    read = {out: b"", err: b""}
    selector = selectors.DefaultSelector()
    selector.register(out, selectors.EVENT_READ)
    selector.register(err, selectors.EVENT_READ)

    def pump(until, timeout):
        """Reads both pipes until `until()` holds, both are closed, or `timeout` has passed."""
        deadline = time.monotonic() + timeout
        while not until() and time.monotonic() < deadline and selector.get_map():
            for key, _ in selector.select(timeout=0.005):
                chunk = os.read(key.fd, 65536)
                if chunk:
                    read[key.fd] += chunk
                else:
                    selector.unregister(key.fd)

    returncode = None
    try:
        marks = [mark.encode() for mark in ready]
        pump(lambda: all(m in read[err] for m in marks) or has_ended(pidfd), 60)
        assert all(m in read[err] for m in marks) and not has_ended(pidfd), (
            f"never ready: {read[err].decode(errors='replace')[-2000:]}")
        if before_signal is not None:
            before_signal(proc.pid)
        signalled = time.monotonic()
        signal.pidfd_send_signal(pidfd, sig)
        pump(lambda: has_ended(pidfd), 10)
        # Both pipes closed: only the end itself is left to wait for.
        while not has_ended(pidfd) and time.monotonic() < signalled + 10:
            time.sleep(0.001)
        seconds = time.monotonic() - signalled
        if has_ended(pidfd):
            returncode = proc.wait()
            pump(lambda: False, 5)
    finally:
        if returncode is None:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            proc.wait()
        selector.close()
        os.close(pidfd)
        proc.stdout.close()
        proc.stderr.close()
    return Ended(returncode, seconds, read[out].decode(errors="replace"),
                 read[err].decode(errors="replace"), pathlib.Path(cwd))


# Four motors commanded at the VELOCITIES, and a thread for each that goes on commanding them:
# what the slots hold at the end shows whether the stop ran, and stayed.
DRIVING = f"""
import ctypes, os, signal, sys, threading, time
shim = ctypes.CDLL(os.environ["ZINTRA_STOP_SHIM"])
import zintra.hal as hal
VELOCITIES = {VELOCITIES!r}
motors = [hal.Motor(port) for port in range(4)]
for motor, velocity in zip(motors, VELOCITIES):
    motor.set_velocity(velocity)
assert shim.zintra_shim_find_motor_slots(*VELOCITIES) == 1
# From here on the shim reports on standard error what the slots hold as the process ends.
shim.zintra_shim_report_to(2)

def drive(motor, velocity):
    while True:
        motor.set_velocity(velocity)

for motor, velocity in zip(motors, VELOCITIES):
    threading.Thread(target=drive, args=(motor, velocity), daemon=True).start()
time.sleep(0.05)
"""

READY_THEN_WAIT = """
print("READY", file=sys.stderr, flush=True)
time.sleep(30)
print("RAN ON", file=sys.stderr, flush=True)
"""

# The console becomes a pipe of the program's own that nobody reads, full already: the disable
# line reaches the file, then waits there for good.
CONSOLE_NOBODY_READS = FILL_PIPE + """
unread, blocked = os.pipe()
fill_pipe(blocked)
os.dup2(blocked, 1)
"""


@pytest.mark.parametrize("console", ["read", "nobody-reads"])
@pytest.mark.parametrize("sig", SIGNALS, ids=signal_id)
def test_the_stop_needs_no_thread_that_starts_late(tmp_path, shim, sig, console):
    # Every thread started from here on waits 300 ms before it runs, longer than the stop may
    # take to end the program.
    program = (DRIVING + (CONSOLE_NOBODY_READS if console == "nobody-reads" else "")
               + "shim.zintra_shim_delay_new_threads(300)\n" + READY_THEN_WAIT)
    ended = signal_when_ready(tmp_path, program, sig, shim=shim)
    assert ended.returncode == -sig, ended.stderr
    assert ended.stderr == "READY\n" + STOPPED
    assert ended.seconds < END_BOUND
    if console == "read":
        assert ended.disables() == (1, 1)
    else:
        # The line is in the file; the console is the program's own pipe.
        assert ended.log.count(DISABLE) == 1


@functools.cache
def cpu_cgroup_root():
    """(version, folder) of a cgroup hierarchy with the cpu controller that this process may
    make groups in, else (None, why not)."""
    v1 = pathlib.Path("/sys/fs/cgroup/cpu")
    if (v1 / "cpu.cfs_quota_us").exists():
        return (1, v1) if os.access(v1, os.W_OK) else (None, f"{v1} is not writable (needs root)")
    v2 = pathlib.Path("/sys/fs/cgroup")
    controllers = v2 / "cgroup.subtree_control"
    if controllers.exists() and "cpu" in controllers.read_text().split():
        return (2, v2) if os.access(v2, os.W_OK) else (None, f"{v2} is not writable (needs root)")
    return None, "no cgroup hierarchy with the cpu controller is mounted"


@pytest.fixture
def cpu_quota():
    """A cgroup of its own that lets its processes have 5 ms of CPU time every 100 ms, as
    `docker --cpus 0.05` or systemd's CPUQuota=5% do; yields a function that moves a process into
    it. The group is removed afterwards."""
    version, root = cpu_cgroup_root()
    if version is None:
        pytest.skip(f"no CPU quota here: {root}")
    group = root / f"zintra-test-{secrets.token_hex(6)}"
    try:
        group.mkdir()
    except OSError as error:
        pytest.skip(f"cannot make a cgroup in {root}: {error}")
    try:
        try:
            if version == 1:
                (group / "cpu.cfs_period_us").write_text("100000")
                (group / "cpu.cfs_quota_us").write_text("5000")
            else:
                (group / "cpu.max").write_text("5000 100000")
        except OSError as error:
            pytest.skip(f"cannot set a CPU quota in {group}: {error}")
        yield lambda pid: (group / "cgroup.procs").write_text(str(pid))
    finally:
        # Its processes have ended; the kernel may take a moment to let go of them.
        for _ in range(100):
            try:
                group.rmdir()
                break
            except OSError:
                time.sleep(0.05)
        else:
            pytest.fail(f"could not remove the cgroup {group}")


# Four threads that keep the CPU busy without the interpreter lock (hashing a large buffer lets
# go of it), on one CPU, as on a small single-board computer.
BUSY = """
import hashlib
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

def spin():
    data = b"x" * (1 << 20)
    while True:
        hashlib.sha256(data).digest()

for _ in range(4):
    threading.Thread(target=spin, daemon=True).start()
"""


# Under the quota the process has 5 ms of CPU in every 100 ms, when the machine has them to
# spare: reaching the stop, and the kernel's end of a process with ten threads, take their time
# at that rate, on top of the half second that bounds the rest.
QUOTA_END_BOUND = 2 * END_BOUND


def test_the_stop_under_a_cpu_quota(tmp_path, shim, cpu_quota):
    # The program is moved into the group once it is running: under the quota its start alone
    # would take seconds.
    def throttle(pid):
        cpu_quota(pid)
        time.sleep(0.3)

    problems = []
    for run, sig in enumerate(SIGNALS * 3):
        cwd = tmp_path / f"run{run}"
        cwd.mkdir()
        ended = signal_when_ready(cwd, DRIVING + BUSY + READY_THEN_WAIT, sig, shim=shim,
                                  before_signal=throttle)
        seen = (ended.returncode, ended.stderr, ended.disables())
        if seen != (-sig, "READY\n" + STOPPED, (1, 1)) or ended.seconds >= QUOTA_END_BOUND:
            problems.append(f"run {run} ({signal_id(sig)}): {seen}, {ended.seconds:.3f} s")
    assert not problems, "\n".join(problems)


# The log folder hangs, as on a network file system whose server went away: a motor's
# constructor line is the write that never returns, on a thread that holds the interpreter lock;
# every later call on a file of the folder (fstat, fcntl, close, write) never returns either. The
# foundation module's logging is started too: its share of the folder's record is let go of at
# the end as well.
HUNG_LOG_FOLDER = """
import zintra.foundation as foundation
foundation.initialize_logging()
{before}
shim.zintra_shim_hang_log_folder(os.path.abspath(".zintra/logs").encode())
threading.Thread(target=hal.Motor, args=(4,), daemon=True).start()
time.sleep(30)
"""

# A fork on another thread while the writer is stuck: the logging's fork handler takes the
# logger's locks, then waits for the stuck writer's.
FORK_IN_PROGRESS = "threading.Thread(target=shim.zintra_shim_fork_after, args=(200,), daemon=True).start()"


@pytest.mark.parametrize("fork", [False, True], ids=["writer-stuck", "fork-waiting-for-it"])
@pytest.mark.parametrize("sig", SIGNALS, ids=signal_id)
def test_the_end_waits_for_no_stuck_log_folder(tmp_path, shim, sig, fork):
    program = DRIVING + HUNG_LOG_FOLDER.format(before=FORK_IN_PROGRESS if fork else "")
    marks = ("HUNG\n", "FORKING\n") if fork else ("HUNG\n",)

    def until_the_fork_waits(pid):
        time.sleep(0.1)

    ended = signal_when_ready(tmp_path, program, sig, shim=shim, ready=marks,
                              before_signal=until_the_fork_waits)
    assert ended.returncode == -sig, ended.stderr
    assert ended.seconds < END_BOUND
    # The two marks come from two threads, in either order.
    assert ended.stderr.endswith(STOPPED)
    assert sorted(ended.stderr[:-len(STOPPED)].splitlines(keepends=True)) == sorted(marks)
    # The line could not be written: it comes after the stop.
    assert ended.disables() == (0, 0)


# A program with two multiprocessing workers that drive a motor each: every command a worker sends
# is noted in the file "channel", which is also the program's own console, so that the order of
# the two shows there. A worker's own console is a file of its own. zintra.hal is imported by the
# program's main part and by each worker itself, never by the module's top, which forkserver and
# spawn import again (the forkserver process then has no stop of its own to log).
WORKERS = """
import os, sys, time

def drive(port):
    os.dup2(os.open(f"worker-{os.getpid()}.out", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644), 1)
    channel = os.open("channel", os.O_WRONLY | os.O_APPEND)
    import zintra.hal as hal
    motor = hal.Motor(port)
    os.write(channel, f"WORKER {os.getpid()}\\n".encode())
    while True:
        motor.set_speed(30)
        os.write(channel, f"CMD {os.getpid()}\\n".encode())
        time.sleep(0.001)

if __name__ == "__main__":
    method, kind, order, wait = sys.argv[1:]
    if order == "multiprocessing-first":
        import multiprocessing
        import zintra.hal as hal
    else:
        import zintra.hal as hal
        import multiprocessing
    context = multiprocessing.get_context(method)
    hal.Motor(0).set_speed(50)
    if kind == "pool":
        pool = context.Pool(2)
        tasks = [pool.apply_async(drive, (port,)) for port in (1, 2)]
    else:
        workers = [context.Process(target=drive, args=(port,), daemon=kind == "daemon")
                   for port in (1, 2)]
        for worker in workers:
            worker.start()
    while open("channel").read().count("WORKER ") < 2:
        time.sleep(0.01)
    if wait == "c-call":
        # One C call that holds the interpreter lock throughout, once both workers drive.
        sum(range(10**12))
    else:
        time.sleep(60)
    print("RAN ON", file=sys.stderr, flush=True)
"""


@dataclasses.dataclass
class Family:
    returncode: int | None
    seconds: float
    channel: str
    stderr: str
    # pid: its console, for each worker
    workers: dict
    # The workers still running a while after the program ended.
    running: set


def signal_the_parent(cwd, method, kind, sig, order="multiprocessing-first", wait="sleep"):
    """Runs WORKERS until both workers drive, sends `sig` to the program's PID alone, and waits
    for the end of the program and of its workers: as long as they take, up to a few seconds,
    for daemon workers; a moment for others, which are not meant to end. Workers still running
    are then ended."""
    (cwd / "workers.py").write_text(WORKERS)
    channel_path = cwd / "channel"
    with open(channel_path, "ab") as channel:
        proc = subprocess.Popen([sys.executable, "workers.py", method, kind, order, wait], cwd=cwd,
                                env=child_env(), stdout=channel, stderr=subprocess.PIPE)
    pidfd = os.pidfd_open(proc.pid)
    worker_fds = {}
    pids = []
    returncode = None
    stderr = b""
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not has_ended(pidfd):
            text = channel_path.read_text()
            pids = [int(line.split()[1]) for line in text.splitlines()
                    if line.startswith("WORKER ")]
            if len(pids) == 2 and all(text.count(f"CMD {pid}\n") >= 3 for pid in pids):
                break
            time.sleep(0.01)
        for pid in pids:
            worker_fds[pid] = os.pidfd_open(pid)
        assert len(pids) == 2 and not has_ended(pidfd), channel_path.read_text()
        signalled = time.monotonic()
        signal.pidfd_send_signal(pidfd, sig)
        while not has_ended(pidfd) and time.monotonic() < signalled + 10:
            time.sleep(0.001)
        seconds = time.monotonic() - signalled
        if has_ended(pidfd):
            returncode = proc.wait()
        # The workers end by themselves, or not at all.
        until = time.monotonic() + (3 if kind != "process" else 0.1)
        while not all(map(has_ended, worker_fds.values())) and time.monotonic() < until:
            time.sleep(0.01)
        time.sleep(0.2)
        running = {pid for pid, fd in worker_fds.items() if not has_ended(fd)}
        channel_text = channel_path.read_text()
    finally:
        for fd in [pidfd, *worker_fds.values()]:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(fd, signal.SIGKILL)
        proc.wait()
        # The pipe closes once every process that multiprocessing started has ended.
        with contextlib.suppress(subprocess.TimeoutExpired):
            stderr = proc.communicate(timeout=10)[1]
        for fd in [pidfd, *worker_fds.values()]:
            os.close(fd)
    consoles = {pid: (cwd / f"worker-{pid}.out").read_text() for pid in worker_fds}
    return Family(returncode, seconds, channel_text, stderr.decode(errors="replace"), consoles,
                  running)


def commands_after_the_parents_disable(family):
    return family.channel.partition(DISABLE)[2].count("CMD ")


@pytest.mark.parametrize("kind", ["daemon", "pool"])
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
@pytest.mark.parametrize("sig", SIGNALS, ids=signal_id)
def test_daemon_children_run_their_stop_before_the_parents_line(tmp_path, sig, method, kind):
    family = signal_the_parent(tmp_path, method, kind, sig)
    assert family.returncode == -sig, family.stderr
    assert family.seconds < END_BOUND
    assert family.running == set()
    # The program's own disable, once.
    assert family.channel.count(DISABLE) == 1
    # Each worker's, once, and nothing a worker did comes after the program's.
    assert {pid: console.count(DISABLE) for pid, console in family.workers.items()} == {
        pid: 1 for pid in family.workers}
    assert commands_after_the_parents_disable(family) == 0
    assert "Traceback" not in family.stderr


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_daemon_children_of_a_program_that_imports_multiprocessing_later(tmp_path, method):
    family = signal_the_parent(tmp_path, method, "daemon", signal.SIGTERM, order="hal-first")
    assert (family.returncode, family.running) == (-signal.SIGTERM, set())
    assert [console.count(DISABLE) for console in family.workers.values()] == [1, 1]
    assert commands_after_the_parents_disable(family) == 0


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_daemon_children_while_the_main_thread_holds_the_interpreter_lock(tmp_path, method):
    # Nothing of the end needs the interpreter lock.
    family = signal_the_parent(tmp_path, method, "pool", signal.SIGINT, wait="c-call")
    assert (family.returncode, family.running) == (-signal.SIGINT, set())
    assert family.seconds < END_BOUND
    assert [console.count(DISABLE) for console in family.workers.values()] == [1, 1]
    assert commands_after_the_parents_disable(family) == 0


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
@pytest.mark.parametrize("sig", SIGNALS, ids=signal_id)
def test_non_daemon_children_go_on_as_without_the_library(tmp_path, sig, method):
    # Nothing ends them: multiprocessing would wait for them at an exit, and a signal that ends
    # the program leaves them be. They drive on after the program's disable, until the test ends
    # them.
    family = signal_the_parent(tmp_path, method, "process", sig)
    assert family.returncode == -sig, family.stderr
    assert family.channel.count(DISABLE) == 1
    assert family.running == set(family.workers)
    assert commands_after_the_parents_disable(family) > 0
    assert [console.count(DISABLE) for console in family.workers.values()] == [0, 0]
