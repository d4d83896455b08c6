"""The motor stop beside the program's own signal handling: its handler through the teardown, a
handler put back, a Ctrl-C during the imports that load zintra.hal (on the main thread or another
one) or while os.system runs, and the log folder's record after an end by SIGINT."""

import concurrent.futures
import contextlib
import functools
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import ChildResult, shared_record
from test_motor_safety import (DISABLE, PARALLEL, SLOW_TEARDOWN, UNSHARE, child_env,
                               ctrl_c_problem, disable_counts, import_seconds,
                               pid_namespace_refusal, signal_at_ready)

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def read_until(stream, wanted, seen):
    """Reads lines of `stream` into the list `seen` until the line `wanted` has come."""
    while (line := stream.readline()) != wanted:
        assert line, f"no {wanted!r} line: {''.join(seen)!r}"
        seen.append(line)
    seen.append(line)


# The program stops on its own handler's event; a second signal comes during the teardown, while
# an object that takes long to go is being destroyed.
OWN_HANDLER_SLOW_TEARDOWN = SLOW_TEARDOWN + """
import signal, sys, threading
sig = signal.Signals(int(sys.argv[1]))
stop = threading.Event()
signal.signal(sig, lambda s, f: stop.set())
print("READY", flush=True)
stop.wait()
print("STOPPING", flush=True)
"""


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda sig: sig.name)
def test_second_signal_during_teardown_stops_with_the_programs_handler(tmp_path, sig):
    proc = subprocess.Popen([sys.executable, "-c", OWN_HANDLER_SLOW_TEARDOWN, str(int(sig))],
                            cwd=tmp_path, env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = []
    try:
        read_until(proc.stdout, "READY\n", seen)
        proc.send_signal(sig)  # the program's handler: it stops and returns
        read_until(proc.stdout, "TEARDOWN\n", seen)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    child = ChildResult(proc.returncode, "".join(seen) + out, err, tmp_path)
    assert (child.returncode, child.stderr) == (-sig, "")
    assert "STOPPING" in child.stdout and "TEARDOWN DONE" not in child.stdout
    assert disable_counts(child) == (1, 1)


def user_cpu_ticks(pid):
    """User-mode CPU time of the main thread of process `pid`, in clock ticks."""
    stat = pathlib.Path(f"/proc/{pid}/task/{pid}/stat").read_text()
    return int(stat.rsplit(")", 1)[1].split()[11])


# The asyncio recipe: the stop saved before the loop takes the signal, put back once the loop is
# closed. Then a C call that holds the interpreter lock for minutes.
PUT_BACK_THEN_LONG_C_CALL = """
import asyncio, signal, sys
import zintra.hal as hal
sig = signal.Signals(int(sys.argv[1]))
hal.Motor(0).set_speed(80)
saved = signal.getsignal(sig)
loop = asyncio.new_event_loop()
loop.add_signal_handler(sig, loop.stop)
loop.call_soon(loop.stop)
loop.run_forever()
loop.close()
signal.signal(sig, saved)
print("READY", flush=True)
sum(range(10**12))
print("AFTER", flush=True)
"""


@pytest.mark.parametrize("in_pid_namespace", [False, True], ids=["process", "pid-1-of-a-namespace"])
@pytest.mark.parametrize("sig", SIGNALS, ids=lambda sig: sig.name)
def test_stop_put_back_after_asyncio_acts_during_a_long_c_call(tmp_path, sig, in_pid_namespace):
    if in_pid_namespace and (refusal := pid_namespace_refusal()):
        pytest.skip(refusal)
    argv = [sys.executable, "-c", PUT_BACK_THEN_LONG_C_CALL, str(int(sig))]
    if in_pid_namespace:
        argv = UNSHARE + argv
    proc = subprocess.Popen(argv, cwd=tmp_path, env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = []
    elapsed = pidfd = None
    try:
        read_until(proc.stdout, "READY\n", seen)
        pid = proc.pid
        if in_pid_namespace:
            pid = int(pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text())
        pidfd = os.pidfd_open(pid)
        # Nothing but the sum runs on the main thread after READY: once it has used some CPU
        # time, it is inside the call.
        start, deadline = user_cpu_ticks(pid), time.monotonic() + 30
        while user_cpu_ticks(pid) < start + 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        sent = time.monotonic()
        signal.pidfd_send_signal(pidfd, sig)
        with contextlib.suppress(subprocess.TimeoutExpired):
            out, err = proc.communicate(timeout=30)
            elapsed = time.monotonic() - sent
    finally:
        if pidfd is not None:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            os.close(pidfd)
        proc.kill()
        proc.communicate()
    assert elapsed is not None, "still in the C call 30 s after the signal"
    child = ChildResult(proc.returncode, "".join(seen) + out, err, tmp_path)
    assert child.returncode == (128 + sig if in_pid_namespace else -sig)
    assert child.stderr == "" and "AFTER" not in child.stdout
    assert disable_counts(child) == (1, 1)
    # The sum alone would take minutes; the stop acts at once.
    assert elapsed < 5


# Each module of the package that the import system looks for is announced, and the import waits
# there until this process writes a byte to the program's standard input.
ANNOUNCED_IMPORT = """
import os, sys, time
class Announce:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "zintra":
            os.write(1, f"FINDING {{name}}\\n".encode())
            os.read(0, 1)
        return None
if "announce" in sys.argv:
    sys.meta_path.insert(0, Announce())
print("READY", flush=True)
{importing}
print("IMPORTED", flush=True)
if "calibrate" not in sys.argv:
    time.sleep(60)
    print("RAN ON", flush=True)
"""

# What `import zintra.velquist` looks for, in this order.
VELQUIST_FINDS = ["zintra", "zintra.velquist", "zintra.odometry", "zintra.foundation",
                  "zintra.hal", "zintra.kinematics"]


def signal_at_announcement(cwd, program, point, after):
    """Runs `program` with announcements and sends SIGINT at the announcement `point`: while the
    import waits there (`after` None), or `after` seconds after it was let go on."""
    proc = subprocess.Popen([sys.executable, "-c", program, "announce"], cwd=cwd,
                            env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    out = b""
    returncode = None
    try:
        while (line := proc.stdout.readline()) != f"FINDING {point}\n".encode():
            assert line, f"no announcement of {point}: {out!r}"
            out += line
            if line.startswith(b"FINDING "):
                proc.stdin.write(b"g")
        out += line
        if after is not None:
            proc.stdin.write(b"g")
            time.sleep(after)
        proc.send_signal(signal.SIGINT)
        # The rest of the import goes on, should the program still run.
        with contextlib.suppress(BrokenPipeError):
            proc.stdin.write(b"g" * 16)
        with contextlib.suppress(subprocess.TimeoutExpired):
            rest, err = proc.communicate(timeout=30)
            returncode = proc.returncode
    finally:
        if returncode is None:
            proc.kill()
            rest, err = proc.communicate()
    return ChildResult(returncode, (out + rest).decode(errors="replace"),
                       err.decode(errors="replace"), pathlib.Path(cwd))


def sweep(tmp_path, runs, parallel=PARALLEL):
    """Runs the (name, function) pairs of `runs`, `parallel` at a time, each in a folder of its
    own; returns the problems found (ctrl_c_problem) as lines."""
    def run(index_and_case):
        index, (name, start) = index_and_case
        cwd = tmp_path / f"child{index}"
        cwd.mkdir(parents=True)
        return name, start(cwd)

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        children = list(pool.map(run, enumerate(runs)))
    return [f"{name}: {problem}" for name, child in children if (problem := ctrl_c_problem(child))]


DELAY_STEPS = 24


def test_ctrl_c_during_the_import_of_velquist_interrupts_or_stops(tmp_path):
    program = ANNOUNCED_IMPORT.format(importing="import zintra.velquist")
    runs = [(f"waiting at {point}",
             functools.partial(signal_at_announcement, program=program, point=point, after=None))
            for point in VELQUIST_FINDS]
    runs += [(f"{after * 1000:.1f} ms after {point}",
              functools.partial(signal_at_announcement, program=program, point=point, after=after))
             for point in VELQUIST_FINDS for after in (0.0, 0.0005, 0.002)]
    # Delays from the READY line across the whole import, as long as it takes under this load.
    span = import_seconds(tmp_path, program)
    for step in range(DELAY_STEPS):
        after = 1.5 * span * step / DELAY_STEPS
        runs.append((f"{after * 1000:.2f} ms after READY", functools.partial(
            lambda cwd, after: signal_at_ready(cwd, [sys.executable, "-c", program],
                                               signal.SIGINT, after=after), after=after)))
    problems = sweep(tmp_path, runs)
    assert not problems, (f"{len(problems)} of {len(runs)} runs (import {span * 1000:.1f} ms):\n"
                          + "\n".join(problems[:10]))


# The library loads on a thread that the main thread joins. With "signal-at-load", the signal
# comes as the import system starts to load the library's binary: the main thread, woken in
# join(), waits for the interpreter lock. The loading thread, made to switch after the interval
# in the last argument, gives the lock up where the load lets go of it (a long interval) or
# wherever the load runs Python code (a short one).
THREAD_LOADS_HAL = """
import importlib.machinery, os, signal, sys, threading, time
class SignalAtLoad(importlib.machinery.ExtensionFileLoader):
    def create_module(self, spec):
        sys.setswitchinterval(float(sys.argv[-1]))
        os.kill(os.getpid(), signal.SIGINT)
        return super().create_module(spec)
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name != "zintra.hal" or "signal-at-load" not in sys.argv:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = SignalAtLoad(spec.loader.name, spec.loader.path)
        return spec
sys.meta_path.insert(0, Finder())
def load():
    import zintra.hal
loader = threading.Thread(target=load)
print("READY", flush=True)
loader.start()
loader.join()
print("IMPORTED", flush=True)
if "calibrate" not in sys.argv:
    time.sleep(60)
    print("RAN ON", flush=True)
"""


def run_until_ended(cwd, argv):
    proc = subprocess.run(argv, cwd=cwd, env=child_env(), capture_output=True, text=True,
                          timeout=60)
    return ChildResult(proc.returncode, proc.stdout, proc.stderr, pathlib.Path(cwd))


def test_ctrl_c_while_a_thread_loads_hal_never_aborts(tmp_path):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer reports its own write (sigaltstack, in "
                    "__asan_handle_no_return) as a stack use after scope when Python's "
                    "finalization ends the loading thread by unwinding it")
    # One at a time: the main thread then goes on from join() at once when it gets the lock.
    at_load = sweep(tmp_path / "at-load", [
        (f"signal at load, switching after {interval} s", functools.partial(
            run_until_ended, argv=[sys.executable, "-c", THREAD_LOADS_HAL, "signal-at-load",
                                   interval]))
        for interval in ("30", "1e-5") for _ in range(12)], parallel=1)
    span = import_seconds(tmp_path, THREAD_LOADS_HAL)
    runs = []
    for step in range(DELAY_STEPS):
        after = 1.5 * span * step / DELAY_STEPS
        runs.append((f"{after * 1000:.2f} ms after READY", functools.partial(
            lambda cwd, after: signal_at_ready(cwd, [sys.executable, "-c", THREAD_LOADS_HAL],
                                               signal.SIGINT, after=after), after=after)))
    problems = at_load + sweep(tmp_path / "delays", runs)
    assert not problems, (f"{len(problems)} of {len(runs) + 24} runs (import {span * 1000:.1f} "
                          "ms):\n" + "\n".join(problems[:10]))


# Runs the program of argv[1] in a mount namespace of this process's own, with a fresh /dev/shm,
# and reports how it ended and what it left there.
IN_FRESH_SHM = """
import json, os, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"], check=True)
child = subprocess.run([sys.executable, "-c", sys.argv[1]], capture_output=True, text=True,
                       timeout=60)
print(json.dumps({"returncode": child.returncode, "stdout": child.stdout,
                  "stderr": child.stderr, "shm": sorted(os.listdir("/dev/shm"))}))
"""

MOUNT_NAMESPACE = ["unshare", "--mount", "--propagation", "private"]


@functools.cache
def fresh_shm_refusal():
    """Why this machine gives us no mount namespace with a fresh /dev/shm ("" when it does)."""
    try:
        proc = subprocess.run(MOUNT_NAMESPACE + ["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"],
                              capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return "unshare is not installed"
    if proc.returncode != 0:
        return (f"no tmpfs on /dev/shm in a mount namespace of our own (needs root): "
                f"{proc.stderr.strip()}")
    return ""


# A stop while `import zintra.hal` runs: signalled as the library's module imports
# zintra.foundation, once the library has taken SIGINT over and before the module is ready.
STOP_DURING_THE_IMPORT = """
import os, signal, sys
class SignalAtFoundation:
    def find_spec(self, name, path=None, target=None):
        if name == "zintra.foundation":
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, SignalAtFoundation())
import zintra.hal
print("IMPORTED", flush=True)
"""

MOTOR_RUNNING = "import os, signal, time\nimport zintra.hal as hal\nhal.Motor(0).set_speed(80)\n"


@pytest.mark.parametrize("program, error", [
    pytest.param(MOTOR_RUNNING + "raise KeyboardInterrupt", "KeyboardInterrupt",
                 id="uncaught-keyboard-interrupt"),
    pytest.param(MOTOR_RUNNING + "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                 "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", "KeyboardInterrupt",
                 id="default-int-handler"),
    pytest.param(MOTOR_RUNNING + "import asyncio\nloop = asyncio.new_event_loop()\n"
                 "loop.add_signal_handler(signal.SIGINT, print)\nloop.close()\n"
                 "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", "KeyboardInterrupt",
                 id="asyncio-loop-closed"),
    pytest.param(STOP_DURING_THE_IMPORT, "", id="stop-during-the-import"),
    pytest.param(MOTOR_RUNNING + "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", "",
                 id="stop"),
])
def test_no_record_left_after_an_end_by_sigint(tmp_path, program, error):
    if refusal := fresh_shm_refusal():
        pytest.skip(refusal)
    proc = subprocess.run(MOUNT_NAMESPACE + [sys.executable, "-c", IN_FRESH_SHM,
                                             textwrap.dedent(program)],
                          cwd=tmp_path, env=child_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    ended = json.loads(proc.stdout)
    child = ChildResult(ended["returncode"], ended["stdout"], ended["stderr"], tmp_path)
    assert child.returncode == -signal.SIGINT
    assert child.stderr.rstrip().endswith(error) if error else child.stderr == ""
    assert "IMPORTED" not in child.stdout
    assert disable_counts(child) == (1, 1)
    record = shared_record(tmp_path / ".zintra" / "logs")
    assert record is not None, "the program made no record"
    assert ended["shm"] == []


def test_ctrl_c_while_os_system_runs_is_the_commands(tmp_path):
    code = ("import os\nimport zintra.hal as hal\nhal.Motor(0).set_speed(80)\n"
            'print("READY", flush=True)\nstatus = os.system("exec sleep 30")\n'
            'print("COMMAND", os.waitstatus_to_exitcode(status), flush=True)\n')
    # A process group of its own, as a terminal's foreground job: Ctrl-C reaches all of it.
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    seen = []
    try:
        read_until(proc.stdout, "READY\n", seen)
        children = pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            command = children.read_text().split()
            with contextlib.suppress(FileNotFoundError):
                if command and pathlib.Path(f"/proc/{command[0]}/comm").read_text() == "sleep\n":
                    break
            time.sleep(0.01)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    child = ChildResult(proc.returncode, "".join(seen) + out, err, tmp_path)
    assert (child.returncode, child.stderr) == (0, "")
    assert "COMMAND -2\n" in child.stdout
    # The program went on and stopped its motors as it exited.
    assert disable_counts(child) == (1, 1)
    assert child.stdout.rindex(DISABLE) > child.stdout.index("COMMAND")
