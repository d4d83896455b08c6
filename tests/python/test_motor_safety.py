"""Motor-safety shutdown of zintra.hal: every child disables the motors exactly once, by the
signal path or by the exit path, never both."""

import array
import concurrent.futures
import contextlib
import fcntl
import functools
import os
import pathlib
import platform
import random
import selectors
import signal
import statistics
import subprocess
import sys
import termios
import textwrap
import time

import pytest

from conftest import FILL_PIPE, FORK_PROGRAM, ChildResult

DISABLE = "Mock Motor disableAll executed"

# Four motors, two daemon threads driving them until the process ends.
DRIVING_THREADS = """
motors = [hal.Motor(port) for port in range(4)]
def drive(pair):
    while True:
        for m in pair:
            m.set_speed(40)
            m.get_position()
for pair in (motors[:2], motors[2:]):
    threading.Thread(target=drive, args=(pair,), daemon=True).start()
time.sleep(0.05)
"""


def disable_counts(child):
    """How often the disable line reached the console (stdout) and the log file."""
    return child.stdout.count(DISABLE), len(child.log_lines(DISABLE))


@pytest.mark.parametrize("program, returncode, disables", [
    pytest.param("""
        motors = [hal.Motor(port) for port in range(4)]
        for i, m in enumerate(motors):
            m.set_speed(20 * i - 30)
            m.set_velocity(100 * i)
    """, 0, 1, id="motors-in-use"),
    pytest.param("", 0, 1, id="no-device"),
    pytest.param("""
        m = hal.Motor(1)
        m.set_speed(50)
        del m
    """, 0, 1, id="motor-deleted-before-exit"),
    pytest.param("hal.Motor.disable_all()", 0, 2, id="disable-all-then-exit"),
    pytest.param("""
        import sys
        hal.Motor(0).set_speed(10)
        print("END", flush=True)
        sys.exit(3)
    """, 3, 1, id="sys-exit-status-kept"),
    pytest.param("import threading\n" + DRIVING_THREADS, 0, 1, id="threads-still-driving"),
])
def test_exit_disables_once_after_everything_else(run_python, program, returncode, disables):
    child = run_python("import time\nimport zintra.hal as hal\n" + textwrap.dedent(program)
                       + '\nprint("END", flush=True)\n')
    assert (child.returncode, child.stderr) == (returncode, "")
    assert disable_counts(child) == (disables, disables)
    # The exit step's line comes after the program's output and is the last line logged.
    assert child.stdout.rindex(DISABLE) > child.stdout.index("END")
    assert child.log.rstrip("\n").splitlines()[-1].endswith("| " + DISABLE)


# A KeyboardInterrupt that nobody catches: Python finalizes, then ends itself by SIGINT without
# returning through exit(). The atexit callback is registered before the library loads, so it is
# the last of Python's own.
USER_SIGINT_HANDLER = "signal.signal(signal.SIGINT, signal.default_int_handler)\n"


@pytest.mark.parametrize("program, returncode, error", [
    pytest.param(USER_SIGINT_HANDLER + "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)",
                 -2, "KeyboardInterrupt", id="user-handler-uncaught-keyboard-interrupt"),
    pytest.param("raise KeyboardInterrupt", -2, "KeyboardInterrupt",
                 id="keyboard-interrupt-raised"),
    pytest.param(USER_SIGINT_HANDLER, 0, "", id="user-handler-normal-exit"),
])
def test_program_ending_through_python_disables_once(run_python, program, returncode, error):
    child = run_python("import atexit, os, signal, time\n"
                       'atexit.register(print, "ATEXIT", flush=True)\n'
                       "import zintra.hal as hal\nhal.Motor(0).set_speed(80)\n"
                       'print("END", flush=True)\n' + program)
    assert child.returncode == returncode
    assert child.stderr.rstrip().endswith(error) if error else child.stderr == ""
    assert disable_counts(child) == (1, 1)
    assert child.stdout.rindex(DISABLE) > child.stdout.index("ATEXIT") > child.stdout.index("END")
    assert child.log.rstrip("\n").splitlines()[-1].endswith("| " + DISABLE)


SIGNAL_PROGRAM = """
    import os, signal, sys, time
    {prelude}
    {kill}
    try:
        time.sleep({linger})
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    print("survived", flush=True)
"""

FOUNDATION_MISSING = """
    sys.modules["zintra.foundation"] = None
    try:
        import zintra.hal
    except ImportError as error:
        print("import failed:", error, flush=True)
"""

# The library loads on a thread that blocks the caught signals, as some frameworks set up their
# worker threads; the watcher starts with that thread's mask. The main thread still takes them.
LOADED_ON_BLOCKING_THREAD = """
    import threading
    def load():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        import zintra.hal
    loader = threading.Thread(target=load)
    loader.start()
    loader.join()
"""


@pytest.mark.parametrize("prelude, kill, returncodes", [
    pytest.param("import zintra.hal", "os.kill(os.getpid(), signal.SIGINT)", {-2}, id="sigint"),
    pytest.param("import zintra.hal", "os.kill(os.getpid(), signal.SIGTERM)", {-15}, id="sigterm"),
    pytest.param("import zintra.hal", "os.kill(os.getpid(), signal.SIGHUP)", {-1}, id="sighup"),
    pytest.param("import zintra.hal as hal\nms = [hal.Motor(p) for p in range(4)]\n"
                 "[m.set_speed(60) for m in ms]",
                 "os.kill(os.getpid(), signal.SIGINT)", {-2}, id="sigint-motors-running"),
    pytest.param("import zintra.hal",
                 "os.kill(os.getpid(), signal.SIGINT); os.kill(os.getpid(), signal.SIGTERM)",
                 {-2, -15}, id="two-signals"),
    pytest.param("import zintra.hal",
                 "[os.kill(os.getpid(), signal.SIGTERM) for _ in range(20)]", {-15},
                 id="signal-burst"),
    pytest.param(LOADED_ON_BLOCKING_THREAD, "os.kill(os.getpid(), signal.SIGINT)", {-2},
                 id="loaded-on-blocking-thread-sigint"),
    pytest.param(LOADED_ON_BLOCKING_THREAD, "os.kill(os.getpid(), signal.SIGTERM)", {-15},
                 id="loaded-on-blocking-thread-sigterm"),
    pytest.param(LOADED_ON_BLOCKING_THREAD, "os.kill(os.getpid(), signal.SIGHUP)", {-1},
                 id="loaded-on-blocking-thread-sighup"),
    # Handler and watcher come from loading the library, before the module body can fail.
    pytest.param(FOUNDATION_MISSING, "os.kill(os.getpid(), signal.SIGTERM)", {-15},
                 id="module-body-failed"),
])
def test_signal_disables_once_and_ends_by_the_signal(run_python, prelude, kill, returncodes):
    prelude = textwrap.indent(textwrap.dedent(prelude).strip(), " " * 4).lstrip()
    child = run_python(SIGNAL_PROGRAM.format(prelude=prelude, kill=kill, linger=30))
    assert child.returncode in returncodes
    assert child.stderr == ""
    assert "KeyboardInterrupt" not in child.stdout and "survived" not in child.stdout
    assert disable_counts(child) == (1, 1)
    if "sys.modules" in prelude:
        assert "import failed: initialization failed" in child.stdout


@pytest.mark.parametrize("kill", [
    "os.kill(os.getpid(), signal.SIGINT)",
    "os.kill(os.getpid(), signal.SIGINT); os.kill(os.getpid(), signal.SIGTERM)",
])
def test_signal_racing_normal_exit_disables_once(run_python, kill):
    # The program ends at once: either the watcher acts first and the signal ends the process,
    # or the exit step stops the watcher first and the process exits normally.
    child = run_python(SIGNAL_PROGRAM.format(prelude="import zintra.hal", kill=kill, linger=0))
    assert child.returncode in {0, -2, -15}
    assert child.stderr == ""
    assert disable_counts(child) == (1, 1)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("PYTHONSTARTUP", None)
    return env


def wait_in_syscall(pid, call):
    """Waits until the main thread of process `pid` blocks in the system call that
    /proc/<pid>/syscall shows as a line starting with `call` (its number, then arguments)."""
    syscall = pathlib.Path(f"/proc/{pid}/syscall")
    deadline = time.monotonic() + 30
    while not syscall.read_text().startswith(call) and time.monotonic() < deadline:
        time.sleep(0.005)


# The program as process 1 of a PID namespace of its own, the way a container runs it.
UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc"]


@functools.cache
def pid_namespace_refusal():
    """Why this machine gives us no PID namespace ("" when it does)."""
    try:
        proc = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return "unshare is not installed"
    if proc.returncode != 0:
        return f"{' '.join(UNSHARE)} is not allowed here (needs root): {proc.stderr.strip()}"
    return ""


def signal_at_ready(cwd, argv, sig, *, after=0.0, waiting_in=None, in_pid_namespace=False):
    """Runs `argv` in `cwd` and sends it `sig` once it has printed READY: `after` seconds later,
    and once its main thread blocks in the system call `waiting_in` (see wait_in_syscall), when
    given. Returns a ChildResult whose returncode is None when the program was still running
    30 s after the signal (it is killed then)."""
    if in_pid_namespace:
        argv = UNSHARE + argv
    # Unbuffered, so that reading up to READY takes nothing that comes after it.
    proc = subprocess.Popen(argv, cwd=cwd, env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    out = err = b""
    returncode = pidfd = None
    try:
        line = b""
        while line != b"READY\n":
            line = proc.stdout.readline()
            assert line, f"no READY line: {out!r}"
            out += line
        pid = proc.pid
        if in_pid_namespace:
            # unshare forks the program and waits for it: the program is its only child.
            pid = int(pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text())
        # Signalled through a descriptor, so that no other process can get its number.
        pidfd = os.pidfd_open(pid)
        if waiting_in:
            wait_in_syscall(pid, waiting_in)
        time.sleep(after)
        signal.pidfd_send_signal(pidfd, sig)
        try:
            rest, err = proc.communicate(timeout=30)
            out += rest
            returncode = proc.returncode
        except subprocess.TimeoutExpired:
            pass
    finally:
        if returncode is None:
            if pidfd is not None:
                with contextlib.suppress(ProcessLookupError):
                    signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            proc.kill()
            rest, more = proc.communicate()
            out, err = out + rest, err + more
        if pidfd is not None:
            os.close(pidfd)
    return ChildResult(returncode, out.decode(errors="replace"), err.decode(errors="replace"),
                       pathlib.Path(cwd))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP], ids=lambda sig: sig.name)
def test_signal_from_another_process(tmp_path, sig):
    child = signal_at_ready(tmp_path, [
        sys.executable, "-c", "import sys, time, zintra.hal as hal\nm = hal.Motor(2)\n"
        "print('READY', flush=True)\nwhile True:\n    m.set_speed(30)\n"], sig)
    assert (child.returncode, child.stderr, child.stdout.count(DISABLE)) == (-sig, "", 1)


# pause(2) as /proc/<pid>/syscall shows it.
PAUSE_SYSCALL = {"x86_64": "34 "}

# What the program prints if anything of it runs after the signal.
AFTER_THE_SIGNAL = ("AFTER", "FINALLY", "ATEXIT")

WAITING_PROGRAM = """
import atexit, signal, time
atexit.register(print, "ATEXIT", flush=True)
import zintra.hal as hal
hal.Motor(0).set_speed(80)
print("READY", flush=True)
try:
    {wait}
    print("AFTER", flush=True)
    hal.Motor(0).set_speed(60)
finally:
    print("FINALLY", flush=True)
"""


@pytest.mark.parametrize("wait", ["signal.pause()", "time.sleep(10)"], ids=["pause", "sleep"])
@pytest.mark.parametrize("in_pid_namespace", [False, True], ids=["process", "pid-1-of-a-namespace"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_signal_ends_the_program_before_its_next_line(tmp_path, wait, in_pid_namespace, sig):
    if in_pid_namespace and (refusal := pid_namespace_refusal()):
        pytest.skip(refusal)
    waiting_in = None
    if wait == "signal.pause()":
        # A signal before the pause would show nothing: it must end the wait itself.
        waiting_in = PAUSE_SYSCALL.get(platform.machine())
        if waiting_in is None:
            pytest.skip(f"the number of pause(2) on {platform.machine()} is not known here")
    child = signal_at_ready(tmp_path, [sys.executable, "-c", WAITING_PROGRAM.format(wait=wait)],
                            sig, waiting_in=waiting_in, in_pid_namespace=in_pid_namespace)
    # Process 1 of a namespace is not ended by its own signal: it ends as a shell reports one.
    assert child.returncode == (128 + sig if in_pid_namespace else -sig), child.stdout
    assert child.stderr == ""
    assert [line for line in AFTER_THE_SIGNAL if line in child.stdout] == []
    assert disable_counts(child) == (1, 1)


# READY comes just before the import; a calibrating run ends after it.
CTRL_C_DURING_THE_IMPORT = """
import sys, time
{prelude}
print("READY", flush=True)
import zintra.hal
print("IMPORTED", flush=True)
if "calibrate" not in sys.argv:
    time.sleep(60)
    print("RAN ON", flush=True)
"""

SWEEP_STEPS = 80

EIGHT_AT_ONCE = pytest.mark.serial(
    "runs 8 children at once that must each log the disable line within the signal path's "
    "200 ms; beside other tests some do not")


def import_seconds(cwd, program):
    """How long one run takes from READY to IMPORTED, as this process sees the lines."""
    proc = subprocess.Popen([sys.executable, "-c", program, "calibrate"], cwd=cwd,
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline() == "READY\n"
        ready = time.monotonic()
        assert proc.stdout.readline() == "IMPORTED\n"
        return time.monotonic() - ready
    finally:
        proc.kill()
        proc.communicate()


def ctrl_c_problem(child):
    """What is wrong with the way a Ctrl-C during the import ended a program ("" if nothing)."""
    if child.returncode is None:
        return "still running 30 s after the signal"
    if child.returncode != -signal.SIGINT:
        return f"status {child.returncode}, stderr {child.stderr[-300:]!r}"
    if "RAN ON" in child.stdout:
        return "ran on"
    disables = disable_counts(child)
    if not child.stderr:
        return "" if disables == (1, 1) else f"stopped, disable lines {disables}"
    # Otherwise a KeyboardInterrupt from the import, and nothing else reported.
    if ("IMPORTED" in child.stdout or "ImportError" in child.stderr
            or "Exception ignored" in child.stderr
            or not child.stderr.rstrip().endswith("\nKeyboardInterrupt")):
        return f"stderr {child.stderr[-600:]!r}, stdout {child.stdout[-300:]!r}"
    # The library's exit step, when the import got as far as loading it.
    return "" if disables in {(0, 0), (1, 1)} else f"interrupted, disable lines {disables}"


@EIGHT_AT_ONCE
@pytest.mark.parametrize("prelude", ["", "import atexit"],
                         ids=["atexit-not-imported", "atexit-imported-first"])
def test_ctrl_c_during_the_import_interrupts_or_stops_the_program(tmp_path, prelude):
    program = CTRL_C_DURING_THE_IMPORT.format(prelude=prelude)
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        span = max(pool.map(lambda _: import_seconds(tmp_path, program), range(PARALLEL)))
        # Delays from the READY line across the import, as long as it takes under this load.
        delays = [1.5 * span * step / SWEEP_STEPS for step in range(SWEEP_STEPS)]

        def run(step):
            cwd = tmp_path / f"child{step}"
            cwd.mkdir()
            return signal_at_ready(cwd, [sys.executable, "-c", program], signal.SIGINT,
                                   after=delays[step])

        children = list(pool.map(run, range(SWEEP_STEPS)))
    problems = [f"{delay * 1000:.2f} ms: {problem}" for delay, child in zip(delays, children)
                if (problem := ctrl_c_problem(child))]
    assert not problems, (f"{len(problems)} of {len(children)} runs (import {span * 1000:.1f} ms):\n"
                          + "\n".join(problems[:10]))


RELIABILITY_CHILD = """
import ctypes, os, sys, threading, time
import zintra.hal as hal

write = ctypes.PyDLL(None).write

sig, delay = int(sys.argv[1]), float(sys.argv[2])
motors = [hal.Motor(port) for port in range(4)]
started = [threading.Event(), threading.Event()]

def drive(pair, ready):
    speed = 0
    while True:
        for m in pair:
            m.set_speed(speed)
            m.set_velocity(-3 * speed)
            m.get_position()
        ready.set()
        speed = speed + 1 if speed < 100 else -100

for pair, event in zip((motors[:2], motors[2:]), started):
    threading.Thread(target=drive, args=(pair, event), daemon=True).start()
for event in started:
    event.wait()
time.sleep(delay)
# The clock is read just before the kill, and the line is written without giving up the
# interpreter lock (PyDLL), so the driving threads cannot delay the kill behind it.
delivered = time.monotonic_ns()
line = f"KILL {delivered}\\n".encode()
write(1, line, len(line))
os.kill(os.getpid(), sig)
time.sleep(30)
print("survived", flush=True)
"""

RELIABILITY_CHILDREN = 100
PARALLEL = 8


def run_batch(schedule, tmp_path):
    """Runs one batch of children; notes when each one's disable line reached this process."""
    selector = selectors.DefaultSelector()
    children = []
    for index, sig, delay in schedule:
        cwd = tmp_path / f"child{index}"
        cwd.mkdir()
        proc = subprocess.Popen(
            [sys.executable, "-c", RELIABILITY_CHILD, str(int(sig)), repr(delay)],
            cwd=cwd, env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child = {"index": index, "sig": sig, "delay": delay, "cwd": cwd, "proc": proc,
                 "stdout": b"", "stderr": b"", "line_seen_ns": None}
        children.append(child)
        selector.register(proc.stdout, selectors.EVENT_READ, (child, "stdout"))
        selector.register(proc.stderr, selectors.EVENT_READ, (child, "stderr"))
    deadline = time.monotonic() + 120
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            chunk = os.read(key.fd, 65536)
            now = time.monotonic_ns()
            child, stream = key.data
            if not chunk:
                selector.unregister(key.fileobj)
                continue
            child[stream] += chunk
            seen = stream == "stdout" and DISABLE.encode() in child[stream]
            if seen and child["line_seen_ns"] is None:
                child["line_seen_ns"] = now
    for child in children:
        proc = child["proc"]
        try:
            proc.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    selector.close()
    return children


def check_child(child):
    """Problems with one child, as text ("" when it behaved)."""
    stdout = child["stdout"].decode(errors="replace")
    log_path = child["cwd"] / ".zintra" / "logs" / "corvex.log"
    log = log_path.read_text(errors="replace") if log_path.exists() else ""
    problems = []
    if child["proc"].returncode != -child["sig"]:
        problems.append(f"returncode {child['proc'].returncode}")
    if child["stderr"]:
        problems.append(f"stderr {child['stderr'][:500]!r}")
    if stdout.count(DISABLE) != 1 or log.count(DISABLE) != 1:
        problems.append(f"disable lines: {stdout.count(DISABLE)} on stdout, "
                        f"{log.count(DISABLE)} in the log")
    if "survived" in stdout or "KILL " not in stdout:
        problems.append("did not stop at the signal")
    return "; ".join(problems)


def latency_ms(child):
    """From just before the kill until this process read the line: an upper bound. Both
    processes read the same system-wide monotonic clock."""
    stdout = child["stdout"].decode(errors="replace")
    kill_ns = int(stdout.split("KILL ", 1)[1].split()[0])
    return (child["line_seen_ns"] - kill_ns) / 1e6


@EIGHT_AT_ONCE
def test_reliability_signals_while_two_threads_drive(tmp_path):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    schedule = [(i, rng.choice((signal.SIGINT, signal.SIGTERM)), rng.uniform(0.0, 0.05))
                for i in range(RELIABILITY_CHILDREN)]
    children = []
    for start in range(0, len(schedule), PARALLEL):
        children += run_batch(schedule[start:start + PARALLEL], tmp_path)

    failures = [f"child {c['index']} ({signal.Signals(c['sig']).name}, delay {c['delay']:.4f} s): "
                f"{problem}" for c in children if (problem := check_child(c))]
    assert not failures, (f"seed {seed}, {len(failures)} of {len(children)} children failed:\n"
                          + "\n".join(failures[:10]))

    # Reported, not asserted: the figures depend on the load of the machine.
    latencies = sorted(latency_ms(c) for c in children)
    print(f"\nsignal-to-disable-line latency over {len(latencies)} children (seed {seed}): "
          f"median {statistics.median(latencies):.2f} ms, max {latencies[-1]:.2f} ms")


@pytest.mark.parametrize("setup", [
    pytest.param("", id="hal-imported"),
    pytest.param("m = hal.Motor(0)\ndel m\ntime.sleep(0.05)", id="motor-deleted"),
    pytest.param("ms = [hal.Motor(p) for p in range(4)]\n[m.set_speed(50) for m in ms]",
                 id="motors-running"),
    pytest.param("import zintra.foundation as f\nf.initialize_logging()\ntime.sleep(0.05)",
                 id="foundation-logging"),
    pytest.param(DRIVING_THREADS, id="threads-driving"),
])
@pytest.mark.parametrize("ending, status, error", [
    pytest.param('print("CHILD END", flush=True)', 0, "", id="normal-end"),
    pytest.param("sys.exit(3)", 3, "", id="sys-exit"),
    pytest.param('raise RuntimeError("child failed")', 1, "RuntimeError: child failed",
                 id="uncaught-exception"),
    # Python finalizes the child, then ends it by SIGINT without returning through exit().
    pytest.param("raise KeyboardInterrupt", -2, "KeyboardInterrupt",
                 id="uncaught-keyboard-interrupt"),
    pytest.param("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", -2, "", id="sigint"),
    pytest.param("os.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(30)", -15, "", id="sigterm"),
    pytest.param("os.kill(os.getpid(), signal.SIGHUP)\ntime.sleep(30)", -1, "", id="sighup"),
])
def test_forked_child_ends_as_the_parent_would(run_forked, setup, ending, status, error):
    child = run_forked("import threading\nimport zintra.hal as hal\n" + setup, ending)
    assert child.returncode == 0, child.stderr
    assert "CHILD HUNG" not in child.stdout
    assert f"CHILD STATUS {status}\n" in child.stdout
    if error:
        assert child.stderr.rstrip().endswith(error), child.stderr
    else:
        assert child.stderr == ""
    # One disable in the child (by its signal or at its exit), one in the parent at exit.
    assert disable_counts(child) == (2, 2)


@pytest.mark.parametrize("choice, handled", [
    pytest.param("signal.SIG_IGN", 0, id="ignored"),
    pytest.param("lambda *args: print('HANDLED', flush=True)", 2, id="python-handler"),
])
@pytest.mark.parametrize("fork", ["", "import ctypes\nos.fork = ctypes.CDLL(None).fork\n"],
                         ids=["os-fork", "c-fork"])
def test_forked_child_keeps_the_programs_choice_for_a_signal(run_forked, choice, handled, fork):
    # Made after the import, the choice holds in the program and in the child it forks.
    setup = ("import zintra.hal as hal\nhal.Motor(0).set_speed(50)\n"
             f"signal.signal(signal.SIGTERM, {choice})\nos.kill(os.getpid(), signal.SIGTERM)\n"
             + fork)
    child = run_forked(setup, "os.kill(os.getpid(), signal.SIGTERM)\nprint('CHILD RAN ON', flush=True)")
    assert (child.returncode, child.stderr) == (0, "")
    assert "CHILD STATUS 0\n" in child.stdout and "CHILD RAN ON\n" in child.stdout
    assert child.stdout.count("HANDLED\n") == handled
    # Each disables once, at its exit.
    assert disable_counts(child) == (2, 2)


def test_fork_worker_terminated_by_its_parent(run_python):
    # multiprocessing's fork start method: the worker drives the motors it inherited.
    child = run_python("""
        import multiprocessing, time
        import zintra.hal as hal

        def drive(motors, ready):
            ready.set()
            while True:
                for m in motors:
                    m.set_speed(30)

        if __name__ == "__main__":
            motors = [hal.Motor(port) for port in range(4)]
            context = multiprocessing.get_context("fork")
            ready = context.Event()
            worker = context.Process(target=drive, args=(motors, ready))
            worker.start()
            ready.wait(10)
            worker.terminate()
            worker.join(10)
            print("WORKER EXIT", worker.exitcode, flush=True)
            if worker.exitcode is None:  # hang guard
                worker.kill()
    """)
    assert (child.returncode, child.stderr) == (0, "")
    assert "WORKER EXIT -15\n" in child.stdout
    assert disable_counts(child) == (2, 2)


# A multiprocessing program; forkserver and spawn workers import it again as their main module.
WORKERS_PROGRAM = """
import multiprocessing, os, sys, time
{parent_import}

motors = []

def load():
    global hal
    {worker_import}

def drive(port):
    load()
    if not motors:  # a worker that did not inherit the parent's motors
        motors.extend(hal.Motor(p) for p in range(4))
    motors[port].set_speed(90)
    {ending}
    return port

def wait_or_kill(workers):
    deadline = time.monotonic() + 20
    while any(w.is_alive() for w in workers) and time.monotonic() < deadline:
        time.sleep(0.02)
    for w in workers:
        if w.is_alive():  # hang guard
            print("WORKER HUNG", flush=True)
            w.kill()
        w.join()

if __name__ == "__main__":
    {parent_motors}
    context = multiprocessing.get_context("{method}")
    {start}
    print("WORKER EXIT", *[w.exitcode for w in workers], flush=True)
"""

ONE_PROCESS = """worker = context.Process(target=drive, args=(1,))
    worker.start()
    workers = [worker]
    wait_or_kill(workers)"""

# Closed and joined, the pool's workers return; a `with` block would terminate them instead.
# Every worker loads what the tasks need, also one that gets no task.
POOL = """pool = context.Pool(2, initializer=load)
    workers = multiprocessing.active_children()
    assert pool.map(drive, range(4)) == list(range(4))
    pool.close()
    wait_or_kill(workers)
    pool.join()"""


LATE_FINALIZER = ("import multiprocessing.util; multiprocessing.util.Finalize(None, lambda: ("
                  "motors[port].set_speed(70), print('LATE FINALIZER', flush=True)), "
                  "exitpriority=-10)")


@pytest.mark.parametrize("method, start, ending, exits, worker_disables", [
    pytest.param("fork", ONE_PROCESS, "", [0], 1, id="fork-process-returns"),
    pytest.param("fork", ONE_PROCESS, "sys.exit(3)", [3], 1, id="fork-process-sys-exit"),
    pytest.param("fork", ONE_PROCESS, 'raise RuntimeError("worker failed")', [1], 1,
                 id="fork-process-raises"),
    pytest.param("fork", POOL, "", [0, 0], 2, id="fork-pool-closed-and-joined"),
    pytest.param("forkserver", ONE_PROCESS, "", [0], 1, id="forkserver-process-returns"),
    pytest.param("forkserver", POOL, "", [0, 0], 2, id="forkserver-pool-closed-and-joined"),
    pytest.param("spawn", ONE_PROCESS, "", [0], 1, id="spawn-process-returns"),
    # os._exit skips every exit handler, this one too.
    pytest.param("fork", ONE_PROCESS, "os._exit(5)", [5], 0, id="fork-process-os-exit"),
    pytest.param("forkserver", ONE_PROCESS, "os._exit(5)", [5], 0,
                 id="forkserver-process-os-exit"),
    # The worker's own finalizer below the default priority still drives before the disable.
    pytest.param("fork", ONE_PROCESS, LATE_FINALIZER, [0], 1, id="fork-process-late-finalizer"),
    pytest.param("forkserver", ONE_PROCESS, LATE_FINALIZER, [0], 1,
                 id="forkserver-process-late-finalizer"),
])
@pytest.mark.parametrize("loaded", ["in-parent", "in-worker"])
def test_multiprocessing_worker_disables_its_motors_at_its_end(
        run_python, tmp_path, method, start, ending, exits, worker_disables, loaded):
    in_parent = loaded == "in-parent"
    program = WORKERS_PROGRAM.format(
        method=method, start=start, ending=ending,
        parent_import="import zintra.hal as hal" if in_parent else "",
        worker_import="pass" if in_parent else "import zintra.hal as hal",
        parent_motors="motors.extend(hal.Motor(p) for p in range(4))" if in_parent else "")
    (tmp_path / "workers.py").write_text(program)
    child = run_python("import runpy; runpy.run_path('workers.py', run_name='__main__')",
                       cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    assert "WORKER HUNG" not in child.stdout
    assert f"WORKER EXIT {' '.join(map(str, exits))}\n" in child.stdout
    if exits == [1]:
        assert child.stderr.rstrip().endswith("RuntimeError: worker failed"), child.stderr
    else:
        assert child.stderr == ""
    # Each worker's line comes before the parent hears of its end; the parent's at its own exit.
    parent_disables = 1 if in_parent else 0
    total = worker_disables + parent_disables
    assert disable_counts(child) == (total, total)
    before_exit = child.stdout.split("WORKER EXIT")[0]
    assert before_exit.count(DISABLE) == worker_disables
    if worker_disables:
        # Nothing the worker does comes after its disable.
        assert before_exit.rstrip("\n").splitlines()[-1].endswith(DISABLE)


# As nohup starts a program (SIGHUP), or a shell a background job of a script (SIGINT): the
# signal ignored across exec, before the library loads.
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT], ids=lambda sig: sig.name)
def test_signal_ignored_at_load_stays_ignored(run_python, sig):
    program = ("import os, signal, time\nimport zintra.hal as hal\n"
               "m = hal.Motor(0)\nm.set_speed(80)\n"
               f"os.kill(os.getpid(), signal.{sig.name})\ntime.sleep(0.1)\n"
               f"print('END', signal.getsignal(signal.{sig.name}) is signal.SIG_IGN, flush=True)")
    child = run_python(f"""
        import os, signal, sys
        signal.signal(signal.{sig.name}, signal.SIG_IGN)
        os.execv(sys.executable, [sys.executable, "-c", {program!r}])
    """)
    assert (child.returncode, child.stderr) == (0, "")
    assert disable_counts(child) == (1, 1)
    assert child.stdout.rindex(DISABLE) > child.stdout.index("END True\n")


def test_child_forked_during_the_parents_disable_disables_its_own_motors(run_python):
    # The parent's disable blocks on its console line, the once-flag taken, when the child is
    # forked; the child inherits the recorded signal and ends by it, after its own disable. The
    # main thread, which would go into the stop at its next check, waits in pause() with the
    # signal blocked: only another thread runs Python code after the signal, until the stop ends
    # the parent.
    pause = PAUSE_SYSCALL.get(platform.machine())
    if pause is None:
        pytest.skip(f"the number of pause(2) on {platform.machine()} is not known here")
    child = run_python(FILL_PIPE + textwrap.dedent(f"""
        import fcntl, os, pathlib, signal, threading, time
        captured = os.dup(1)
        # Registered before the library's own hook: the child writes to the captured output
        # again before its watcher starts.
        os.register_at_fork(after_in_child=lambda: os.dup2(captured, 1))
        import zintra.hal as hal
        motor = hal.Motor(0)
        motor.set_speed(80)

        def threads():
            return len(os.listdir("/proc/self/task"))

        def fork_during_the_disable():
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGTERM}})
            main = pathlib.Path(f"/proc/self/task/{{os.getpid()}}/syscall")
            deadline = time.monotonic() + 10
            while not main.read_text().startswith({pause!r}) and time.monotonic() < deadline:
                time.sleep(0.001)
            unread, blocked = os.pipe()
            fill_pipe(blocked)
            os.dup2(blocked, 1)
            before = threads()
            os.kill(os.getpid(), signal.SIGTERM)
            while threads() == before and time.monotonic() < deadline:
                time.sleep(0.001)  # until the watcher's disable thread exists
            time.sleep(0.02)  # it is blocked on the full pipe by now
            if os.fork() == 0:
                signal.alarm(10)  # hang guard: nobody waits for this child
            time.sleep(30)

        signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGTERM}})
        threading.Thread(target=fork_during_the_disable, daemon=True).start()
        signal.pause()
    """))
    assert child.returncode == -signal.SIGTERM
    # The parent's line reached the file, then blocked on its console: the child's is in both.
    assert disable_counts(child) == (1, 2), child.stdout + child.log


# Fills standard output, a pipe: its next write blocks until the other end reads.
FILL_STDOUT = FILL_PIPE + "fill_pipe(1)\n"


@pytest.mark.parametrize("program", [
    pytest.param("""
        print("READY", file=sys.stderr, flush=True)
        while True:
            m.brake()
    """, id="driving-loop"),
    # Nothing but the disable line is written once the signal comes.
    pytest.param(FILL_STDOUT + 'print("READY", file=sys.stderr, flush=True)\ntime.sleep(60)\n',
                 id="idle-full-pipe"),
])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_signal_ends_process_whose_output_blocks(tmp_path, program, sig):
    code = "import fcntl, os, sys, time\nimport zintra.hal as hal\nm = hal.Motor(0)\n"
    proc = subprocess.Popen([sys.executable, "-c", code + textwrap.dedent(program)],
                            cwd=tmp_path, env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stderr.readline() == b"READY\n"
        # Standard output is never read: wait until the child's writes stop filling the pipe.
        capacity = fcntl.fcntl(proc.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        previous, deadline = -1, time.monotonic() + 30
        while time.monotonic() < deadline:
            queued = array.array("i", [0])
            fcntl.ioctl(proc.stdout.fileno(), termios.FIONREAD, queued)
            if queued[0] == previous and queued[0] > capacity - 4096:
                break
            previous = queued[0]
            time.sleep(0.1)
        proc.send_signal(sig)
        # Hang guard only: the bound itself is far shorter.
        returncode = proc.wait(timeout=10)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    assert returncode == -sig


def test_signal_during_the_last_disable_lets_it_finish(tmp_path):
    # The program has returned; the interpreter's last step is disabling, its console line blocked
    # on the full pipe, when SIGTERM comes. The watcher must not end the process halfway through
    # that disable: once the pipe is read the line is written, then the signal ends the process.
    code = ("import fcntl, os, sys\nimport zintra.hal as hal\nhal.Motor(0).set_speed(80)\n"
            + FILL_STDOUT + 'print("READY", file=sys.stderr, flush=True)\n')
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stderr.readline() == b"READY\n"
        # From here the only write to standard output is the disable line: wait until the main
        # thread is blocked in it.
        wait_in_syscall(proc.pid, "1 0x1 ")
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.02)  # the watcher, which looks every 5 ms, has seen the signal
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
        proc.wait()
    log_path = tmp_path / ".zintra" / "logs" / "corvex.log"
    log = log_path.read_text(errors="replace") if log_path.exists() else ""
    assert (proc.returncode, err) == (-signal.SIGTERM, b"")
    assert (out.decode(errors="replace").count(DISABLE), log.count(DISABLE)) == (1, 1)


def test_failed_watcher_start_is_reported_and_exit_still_disables(run_python):
    # A huge default thread stack makes every thread start fail, the watcher's first.
    child = run_python("""
        import os, resource, sys
        resource.setrlimit(resource.RLIMIT_STACK,
                           (1 << 40, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        os.execv(sys.executable, [sys.executable, "-c", "import zintra.hal\\nprint('END')"])
    """)
    assert child.returncode == 0, child.stderr
    report = [line for line in child.stderr.splitlines() if "watcher" in line]
    assert len(report) == 1, child.stderr
    assert "could not be started" in report[0]
    assert len(child.log_lines(report[0])) == 1
    assert disable_counts(child) == (1, 1)
    assert child.stdout.rindex(DISABLE) > child.stdout.index("END")


# The robot program that the stop must hold against: threads that go on commanding full power.
# enable_all is the one moving command whose effect the mock shows (its log line).
STILL_DRIVING = """
import os, signal, threading, time
import zintra.foundation as foundation
import zintra.hal as hal
calibration = foundation.MotorCalibration()
def drive(m):
    while True:
        m.set_speed(100)
        m.set_velocity(900)
        hal.Motor.enable_all()
        m.set_calibration(calibration)
for port in range(4):
    threading.Thread(target=drive, args=(hal.Motor(port),), daemon=True).start()
time.sleep(0.05)
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(30)
"""


@pytest.mark.slow
def test_threads_still_driving_command_nothing_after_the_disable(run_python):
    # The window between the disable and the end is short: several children, so that a command
    # let through shows in one of them.
    for _ in range(12):
        child = run_python(STILL_DRIVING)
        assert (child.returncode, child.stderr) == (-signal.SIGTERM, "")
        assert disable_counts(child) == (1, 1)
        after = child.log.split(DISABLE, 1)[1]
        assert "enableAll" not in after
        # Commands that move nothing still run.
        assert "setCalibration" in child.log


def test_programs_own_disable_all_stops_nothing_for_good(run_python):
    child = run_python("import zintra.hal as hal\nhal.Motor.disable_all()\nhal.Motor.enable_all()\n")
    assert (child.returncode, child.stderr) == (0, "")
    # The program's disable, its enable, then the exit step's disable.
    assert [line.rsplit("| ", 1)[1] for line in child.log_lines("Mock Motor")] == [
        DISABLE, "Mock Motor enableAll executed (no-op on mock)", DISABLE]


SAVE_AND_RESTORE = "old = signal.signal(sig, lambda *args: None)\nsignal.signal(sig, old)\n"


@pytest.mark.parametrize("program, stopped", [
    pytest.param(SAVE_AND_RESTORE, True, id="saved-and-restored"),
    pytest.param(SAVE_AND_RESTORE * 2, True, id="saved-and-restored-twice"),
    pytest.param("signal.signal(sig, signal.getsignal(sig))\n", True, id="reported-and-put-back"),
    # A handler that hands the signal on to the one it replaced, as chaining code does.
    pytest.param("old = signal.signal(sig, lambda s, f: (print('CHAINED', flush=True), old(s, f)))\n",
                 True, id="handler-calls-the-replaced-one"),
    pytest.param("signal.signal(sig, lambda s, f: print('HANDLED', flush=True))\n", False,
                 id="python-handler-replaces-the-stop"),
    pytest.param("", True, id="untouched"),
    # Closing a loop gives its signals their default handling, as removing a handler does.
    pytest.param("import asyncio\nsaved = signal.getsignal(sig)\nloop = asyncio.new_event_loop()\n"
                 "loop.add_signal_handler(sig, print)\nloop.close()\nsignal.signal(sig, saved)\n",
                 True, id="asyncio-loop-closed-then-put-back"),
])
@pytest.mark.parametrize("loading", ["import zintra.hal", LOADED_ON_BLOCKING_THREAD],
                         ids=["imported", "loaded-on-blocking-thread"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_handler_the_library_reports_restores_the_stop(run_python, loading, program, stopped, sig):
    child = run_python(f"import os, signal, sys, time\nsig = signal.{sig.name}\n"
                       + textwrap.dedent(loading)
                       + "\nimport zintra.hal as hal\nhal.Motor(0).set_speed(80)\n"
                       + program
                       + "os.kill(os.getpid(), sig)\ntime.sleep(0.3)\nprint('END', flush=True)\n")
    assert child.stderr == ""
    assert disable_counts(child) == (1, 1)
    if stopped:
        assert child.returncode == -sig
        assert "END" not in child.stdout
        assert ("CHAINED" in child.stdout) == ("CHAINED" in program)
    else:
        assert child.returncode == 0
        assert child.stdout.index("HANDLED") < child.stdout.index("END") < child.stdout.index(DISABLE)


def fork_on_a_thread(child):
    """The shared fork program, run on a thread of its own: in the child that thread is the only
    one, and nothing finalizes the interpreter when it ends."""
    program = FORK_PROGRAM.format(setup="", child=textwrap.indent(child, "    "))
    return ("def fork_here():\n" + textwrap.indent(program, "    ")
            + "forking = threading.Thread(target=fork_here)\nforking.start()\nforking.join()\n")


@pytest.mark.parametrize("setup", [
    pytest.param("", id="hal-imported"),
    pytest.param(DRIVING_THREADS, id="threads-driving"),
])
@pytest.mark.parametrize("ending, status", [
    pytest.param("pass", 0, id="thread-returns"),
    # SystemExit ends only the thread; the process then ends with it, status 0, as it does
    # without the library.
    pytest.param("sys.exit(3)", 0, id="sys-exit"),
    # Signalled after the forking thread has ended: the watcher still serves the thread left.
    pytest.param("def later():\n    time.sleep(0.2)\n    os.kill(os.getpid(), signal.SIGTERM)\n"
                 "    time.sleep(30)\nthreading.Thread(target=later).start()", -15,
                 id="thread-started-in-child-outlives-it"),
    pytest.param("os.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(30)", -15, id="sigterm"),
    pytest.param("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", -2, id="sigint"),
])
def test_child_forked_from_a_thread_ends_as_without_the_library(run_python, setup, ending, status):
    child = run_python("import os, signal, sys, threading, time\nimport zintra.hal as hal\n"
                       + textwrap.dedent(setup) + fork_on_a_thread(ending))
    assert (child.returncode, child.stderr) == (0, "")
    assert "CHILD HUNG" not in child.stdout
    assert f"CHILD STATUS {status}\n" in child.stdout
    # One disable in the child, one in the parent at exit.
    assert disable_counts(child) == (2, 2)


# A fork that Python does not see (a C library forking without exec): no after-fork hook runs in
# the child, so no watcher. The parent signals the child at once.
C_FORK = """
import ctypes
{prelude}
import zintra.hal as hal
hal.Motor(0).set_speed(50)
libc = ctypes.CDLL(None, use_errno=True)
def fork_from_c():
    pid = libc.fork()
    if pid > 0:
        for sig in {signals}:
            os.kill(pid, sig)
    return pid
os.fork = fork_from_c
"""

# As nohup starts a program: the same program again, with SIGHUP ignored across exec.
IGNORE_HANGUP_ACROSS_EXEC = """
if "ignored" not in sys.argv:
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.execv(sys.executable, sys.orig_argv + ["ignored"])
"""


@pytest.mark.parametrize("prelude, signals, status", [
    pytest.param("", "[signal.SIGINT]", -2, id="sigint"),
    pytest.param("", "[signal.SIGTERM]", -15, id="sigterm"),
    pytest.param("", "[signal.SIGHUP]", -1, id="sighup"),
    # Ignored at load, the hang-up stays ignored in the child; the termination ends it.
    pytest.param(IGNORE_HANGUP_ACROSS_EXEC, "[signal.SIGHUP, signal.SIGTERM]", -15,
                 id="sighup-ignored-at-load"),
])
def test_child_forked_from_c_ends_by_the_signal(run_forked, prelude, signals, status):
    setup = C_FORK.format(prelude=textwrap.dedent(prelude), signals=signals)
    # The signal can reach the child while fork is still running there: a few tries.
    for _ in range(5):
        child = run_forked(setup, "while True:\n    libc.pause()")
        assert (child.returncode, child.stderr) == (0, "")
        assert f"CHILD STATUS {status}\n" in child.stdout
        # Only the parent disables: the child never ran the library's code after the fork.
        assert disable_counts(child) == (1, 1)


# An exit function of the program that runs after the library's exit step: one registered with
# the C library before the import, waiting for a signal.
EXIT_STEP_THEN_WAIT = """
import ctypes
libc = ctypes.CDLL(None)
libc["__cxa_atexit"](ctypes.cast(libc.pause, ctypes.c_void_p), None, None)
import zintra.hal as hal
hal.Motor(0).set_speed(50)
print("READY", flush=True)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_signal_after_the_exit_step_ends_the_process_by_it(tmp_path, sig):
    proc = subprocess.Popen([sys.executable, "-c", EXIT_STEP_THEN_WAIT], cwd=tmp_path,
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        out = ""
        for line in proc.stdout:
            out += line
            if DISABLE in line:
                break
        # The exit step is done; the program's own exit function is next.
        time.sleep(0.05)
        proc.send_signal(sig)
        rest, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, err) == (-sig, "")
    assert (out + rest).count(DISABLE) == 1


# Registered after the import, this exit function runs just before the library's exit step and
# raises the signal there: the watcher is still in its last sleep when it is stopped.
SIGNAL_JUST_BEFORE_THE_EXIT_STEP = """
import ctypes, signal
import zintra.hal as hal
hal.Motor(0).set_speed(50)
libc = ctypes.CDLL(None)
libc["__cxa_atexit"](ctypes.cast(libc["raise"], ctypes.c_void_p), ctypes.c_void_p({sig}), None)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_signal_in_the_watchers_last_poll_ends_the_process_by_it(run_python, sig):
    for _ in range(5):
        child = run_python(SIGNAL_JUST_BEFORE_THE_EXIT_STEP.format(sig=int(sig)))
        assert (child.returncode, child.stderr) == (-sig, "")
        assert disable_counts(child) == (1, 1)


# Module teardown, late in Python's finalization, after Python has given up its own handlers.
SLOW_TEARDOWN = """
import time
import zintra.hal as hal
class SlowToGo:
    def __del__(self):
        print("TEARDOWN", flush=True)
        time.sleep(30)
        print("TEARDOWN DONE", flush=True)
kept = SlowToGo()
hal.Motor(0).set_speed(50)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_signal_during_finalization_disables_and_ends_by_it(tmp_path, sig):
    proc = subprocess.Popen([sys.executable, "-c", SLOW_TEARDOWN], cwd=tmp_path, env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line == "TEARDOWN\n":
                break
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, err) == (-sig, "")
    assert "TEARDOWN DONE" not in out
    assert out.count(DISABLE) == 1


# A handler that hands its signal on to the stop, here one whose default action does nothing: the
# stop still ends the program after its disable, as a shell reports an end by that signal.
def test_stop_for_a_signal_that_ends_nothing_still_ends_the_program(run_python):
    child = run_python("""
        import atexit, signal
        atexit.register(print, "ATEXIT", flush=True)
        import zintra.hal as hal
        hal.Motor(0).set_speed(80)
        try:
            signal.getsignal(signal.SIGTERM)(signal.SIGWINCH, None)
            print("AFTER", flush=True)
        finally:
            print("FINALLY", flush=True)
    """)
    assert (child.returncode, child.stderr) == (128 + signal.SIGWINCH, "")
    assert [line for line in AFTER_THE_SIGNAL if line in child.stdout] == []
    assert disable_counts(child) == (1, 1)
