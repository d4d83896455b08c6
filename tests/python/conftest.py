"""Shared fixtures. Anything that depends on process-wide state runs in a child interpreter.

`make test` runs the suite in one pytest-xdist worker per core: every test must hold while
others run beside it. Each process works in a scratch folder of its own and each test in its
`tmp_path`; a name that is seen machine-wide (a shared-memory object, a user, a cgroup) is made
unique, and a test that counts what is in `/dev/shm` does so in a mount namespace with a
`/dev/shm` of its own. A test that cannot share the machine all the same is marked

    @pytest.mark.serial("why it cannot run beside others")

and runs after the parallel part, alone (`-m serial`, without `-n`); in a parallel worker it is
skipped with that reason. A test that takes many seconds is marked `@pytest.mark.slow` and
starts before the others, so that it does not hold the end of the parallel run up.
"""

import dataclasses
import os
import pathlib
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

# This process's scratch folder.
SCRATCH = pytest.StashKey[str]()


def pytest_configure(config):
    """Run the suite in a scratch folder so no log folder lands in the checkout.

    Done before collection and kept to the end: zintra.hal logs its motor shutdown at process
    exit, which starts its logging in the working directory if nothing did before. The xdist
    controller runs no test and stays where it was started: its workers start there and find
    the paths given on the command line from there.
    """
    give_children_the_default_signal_actions()
    config.addinivalue_line(
        "markers", "serial(reason): cannot share the machine with other tests; runs alone")
    config.addinivalue_line(
        "markers", "slow: takes many seconds; scheduled before the other tests")
    if not is_xdist_controller(config):
        config.stash[SCRATCH] = tempfile.mkdtemp(prefix="zintra-tests-")
        os.chdir(config.stash[SCRATCH])


def give_children_the_default_signal_actions():
    """A suite started as a background job of a script (SIGINT ignored) or under nohup (SIGHUP
    ignored) would pass that on to every child, and the library leaves a signal ignored at load
    alone: the tests of the stop would then see no stop. A handler, unlike SIG_IGN, does not
    survive exec, so each child starts with the default action."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
        signal.signal(signal.SIGHUP, lambda signum, frame: None)


def pytest_unconfigure(config):
    """pytest returns to the folder it started in when the session ends; leave again."""
    if SCRATCH in config.stash:
        os.chdir(config.stash[SCRATCH])


def is_xdist_controller(config):
    return config.getoption("dist", "no") != "no" and not hasattr(config, "workerinput")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """Slow tests first; serial tests need a reason, and are skipped in parallel workers."""
    for item in items:
        marker = item.get_closest_marker("serial")
        if marker is None:
            continue
        reason = marker.args[0] if marker.args else marker.kwargs.get("reason")
        if not isinstance(reason, str) or not reason.strip():
            raise pytest.UsageError(f"{item.nodeid}: @pytest.mark.serial needs the reason")
        if hasattr(config, "workerinput"):
            item.add_marker(pytest.mark.skip(
                reason=f"serial, not in a parallel worker (-m serial without -n): {reason}"))
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


def shared_record(logs):
    """The writers' shared record of the folder `logs`: the shared-memory object that its lock file
    names (None while it names none)."""
    try:
        text = (pathlib.Path(logs) / "corvex.log.lock").read_bytes().decode()
    except (OSError, UnicodeDecodeError):
        return None
    named = re.fullmatch(r"(zintra-log\.[0-9a-f]{32}) [0-9a-f]+\n", text)
    return pathlib.Path("/dev/shm") / named[1] if named else None


def name_a_record(logs):
    """Makes the lock file of `logs` name a record, as a writer that ran there before leaves it;
    returns the record's path, for the caller to fill."""
    name = f"zintra-log.{secrets.token_hex(16)}"
    device = os.stat("/dev/shm").st_dev
    (pathlib.Path(logs) / "corvex.log.lock").write_text(f"{name} {device:x}\n")
    return pathlib.Path("/dev/shm") / name


@pytest.fixture(autouse=True)
def no_record_left(tmp_path):
    """A program ended by a signal leaves its folder's record behind; it goes with the folder."""
    yield
    for logs in tmp_path.glob("**/.zintra/logs"):
        if (record := shared_record(logs)) is not None:
            record.unlink(missing_ok=True)


# Program text that defines fill_pipe(fd): writes to the pipe `fd` until its next write would
# block, then leaves the descriptor's flags as they were.
FILL_PIPE = """
import fcntl, os
def fill_pipe(fd):
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    for size in (65536, 512, 1):
        try:
            while True:
                os.write(fd, b"x" * size)
        except BlockingIOError:
            pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)
"""


@dataclasses.dataclass
class ChildResult:
    returncode: int
    stdout: str
    stderr: str
    cwd: pathlib.Path

    @property
    def log(self) -> str:
        """The rotating log file's text ("" when the child wrote none)."""
        path = self.cwd / ".zintra" / "logs" / "corvex.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def log_lines(self, needle: str = "") -> list[str]:
        return [line for line in self.log.splitlines() if needle in line]


@pytest.fixture
def run_python(tmp_path):
    """run_python(code, cwd=None, env=None, timeout=60) runs `code` in a fresh interpreter.

    The child starts in `cwd` (a new temporary folder by default) with the same module path as
    this process. Returns a ChildResult; assert on its returncode yourself.
    """
    counter = iter(range(1_000_000))

    def run(code, *, cwd=None, env=None, timeout=60, args=()):
        if cwd is None:
            cwd = tmp_path / f"child{next(counter)}"
            cwd.mkdir()
        child_env = dict(os.environ)
        child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        child_env.pop("PYTHONSTARTUP", None)
        if env:
            child_env.update(env)
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), *args],
            cwd=cwd, env=child_env, capture_output=True, text=True, timeout=timeout)
        return ChildResult(proc.returncode, proc.stdout, proc.stderr, pathlib.Path(cwd))

    return run


# `setup` runs, then the process forks and the child runs `child`. The parent waits for it,
# kills it by its PID when it has not ended after 60 s ("CHILD HUNG"), and prints
# "CHILD STATUS <code>" with the code as subprocess reports one (negative for a signal).
FORK_PROGRAM = """
import os, signal, sys, time
{setup}
print("FORKING", flush=True)
pid = os.fork()
if pid == 0:
{child}
else:
    deadline = time.monotonic() + 60
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            ended = os.waitpid(pid, 0)
            print("CHILD HUNG", flush=True)
            break
        time.sleep(0.01)
    print("CHILD STATUS", os.waitstatus_to_exitcode(ended[1]), flush=True)
"""


@pytest.fixture
def run_forked(run_python):
    """run_forked(setup, child) runs FORK_PROGRAM in a fresh interpreter through run_python."""

    def run(setup, child, **kwargs):
        program = FORK_PROGRAM.format(setup=textwrap.dedent(setup),
                                      child=textwrap.indent(textwrap.dedent(child), "    "))
        return run_python(program, **kwargs)

    return run
