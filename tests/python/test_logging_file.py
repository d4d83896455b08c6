"""The shared log file: whole lines from every module, thread and process, rotation agreed
between them, nothing lost at a signal, an exit or a failed write, and no path that blocks."""

import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import shared_record
from test_logging import LINE

LIMIT = 5_242_880
# Writers that check the size at the same moment may each add their line past the limit.
SLACK = 4096
FILES = ["corvex.log", "corvex.1.log", "corvex.2.log", "corvex.3.log"]


def all_lines(folder):
    """Every line of the four files, oldest file first, and the size of each file."""
    logs = pathlib.Path(folder) / ".zintra" / "logs"
    lines, sizes = [], {}
    for name in reversed(FILES):
        path = logs / name
        if path.is_file():
            data = path.read_bytes()
            sizes[name] = len(data)
            assert data == b"" or data.endswith(b"\n"), f"{name} ends in a fragment"
            lines += data.decode().splitlines()
    return lines, sizes


def assert_well_formed(lines):
    bad = [line for line in lines if not LINE.match(line)]
    assert not bad, bad[:5]


def numbered(lines, tag):
    """The numbers of the lines whose message is '<tag> <n> ...'."""
    found = [re.search(rf"\| {tag} (\d+) ", line) for line in lines]
    return sorted(int(m[1]) for m in found if m)


def test_modules_and_threads_never_tear_lines(run_python):
    child = run_python("""
        import threading
        import zintra.foundation as f, zintra.hal as hal
        f.initialize_logging()
        m = hal.Motor(0)
        def drive():
            for i in range(1000):
                m.brake()
        threads = [threading.Thread(target=drive) for _ in range(2)]
        for t in threads:
            t.start()
        for i in range(3000):
            f.info(f"pair {i} " + "x" * (i % 200))
            m.brake()
        for t in threads:
            t.join()
        del m  # brakes once more
    """)
    assert child.returncode == 0, child.stderr
    lines, _ = all_lines(child.cwd)
    assert_well_formed(lines)
    assert numbered(lines, "pair") == list(range(3000))
    assert sum(line.endswith("| Mock Motor port=0 brake") for line in lines) == 5001


@pytest.mark.parametrize("how", ["fork", "two-programs"])
def test_processes_share_the_file_and_its_rotation(run_python, tmp_path, how):
    # Two writers of about 3.6 MB each: the file rotates while both write.
    writer = """
        import os, sys
        import zintra.foundation as f, zintra.hal as hal
        tag = sys.argv[1]
        f.initialize_logging()
        m = hal.Motor(0)
        {fork}
        for i in range(20000):
            f.info(f"{{tag}} {{i}} " + "y" * 120)
            if i % 1000 == 0:
                m.brake()
        del m  # one more brake
        {wait}
    """
    if how == "fork":
        code = writer.format(
            fork="pid = os.fork()\n        tag = tag + ('c' if pid == 0 else 'p')",
            wait="if pid == 0:\n            os._exit(0)\n        os.waitpid(pid, 0)")
        children = [run_python(code, cwd=tmp_path, args=["w"])]
        tags = ["wp", "wc"]
    else:
        code = writer.format(fork="", wait="")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), tag],
                                  cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for tag in ("wa", "wb")]
        try:
            for proc in procs:
                _, err = proc.communicate(timeout=120)
                assert proc.returncode == 0, err
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        children = []
        tags = ["wa", "wb"]
    for child in children:
        assert child.returncode == 0, child.stderr
    lines, sizes = all_lines(tmp_path)
    assert_well_formed(lines)
    assert "corvex.1.log" in sizes
    assert max(sizes.values()) <= LIMIT + SLACK
    for tag in tags:
        assert numbered(lines, tag) == list(range(20000)), tag
    # hal's sinks followed every rotation: their lines are in the files like all others.
    assert sum("| Mock Motor port=0 brake" in line for line in lines) == 21 * len(tags)


@pytest.mark.slow
def test_a_module_follows_a_rotation_made_by_another(run_python):
    child = run_python("""
        import zintra.foundation as f, zintra.hal as hal
        f.initialize_logging()
        m = hal.Motor(0)
        for i in range(80000):
            f.info(f"bulk {i} " + "z" * 120)
        a = hal.AnalogSensor(2)
        b = hal.AnalogSensor(2)
        m.brake()
    """)
    assert child.returncode == 0, child.stderr
    lines, sizes = all_lines(child.cwd)
    assert_well_formed(lines)
    assert max(sizes.values()) <= LIMIT + SLACK
    assert numbered(lines, "bulk") == list(range(80000))
    current = (child.cwd / ".zintra" / "logs" / "corvex.log").read_text()
    assert sum("Mock Motor ctor port=0" in line for line in lines) == 1
    # Logged by hal after foundation's lines had rotated hal's file away.
    for text in ("Analog port 2 is already in use!", "Mock Motor disableAll executed"):
        assert sum(text in line for line in lines) == 1, text
        assert text in current, text


SIGNAL_PROGRAM = """
    import os, signal, time
    import zintra.foundation as f
    {prelude}
    f.initialize_logging()
    for i in range(500):
        f.info(f"before {{i}} " + "b" * 100)
    f.warn("the warning")
    for i in range(500, 550):
        f.info(f"before {{i}} " + "b" * 100)
    {end}
"""


@pytest.mark.parametrize("prelude, end, returncode", [
    ("import zintra.hal", "os.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(5)", -signal.SIGTERM),
    ("import zintra.hal", "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)", -signal.SIGINT),
    ("", "os.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(5)", -signal.SIGTERM),
    ("import zintra.hal", "os._exit(0)", 0),
    ("import zintra.velquist", "pass", 0),
], ids=["hal-sigterm", "hal-sigint", "foundation-sigterm", "os-exit", "normal-exit"])
def test_every_line_logged_before_a_signal_or_exit_is_in_the_file(run_python, prelude, end,
                                                                  returncode):
    child = run_python(textwrap.dedent(SIGNAL_PROGRAM).format(prelude=prelude, end=end))
    assert child.returncode == returncode, child.stderr
    lines, _ = all_lines(child.cwd)
    assert_well_formed(lines)
    assert numbered(lines, "before") == list(range(550))
    assert len([line for line in lines if line.endswith("| the warning")]) == 1


# The writers' shared lock file, usable or not: a writer that cannot use it writes on without.
@pytest.fixture(params=["shared-record", "no-shared-record"])
def log_folder(request, tmp_path):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    if request.param == "no-shared-record":
        (logs / "corvex.log.lock").mkdir()
    return tmp_path


@pytest.mark.parametrize("past_limit", [0, 1], ids=["ends-at-the-limit", "one-byte-past"])
def test_a_line_ending_at_the_limit_stays_and_one_byte_more_rotates(run_python, log_folder,
                                                                     past_limit):
    logs = log_folder / ".zintra" / "logs"
    start = "import zintra.foundation as f\nf.initialize_logging()\n"
    assert run_python(start, cwd=log_folder).returncode == 0
    # The start-up line is as long in every program started in this folder.
    start_line = (logs / "corvex.log").read_bytes()
    assert start_line.count(b"\n") == 1
    prefill = b"p" * (LIMIT - len(start_line) + past_limit - 1) + b"\n"
    (logs / "corvex.log").write_bytes(prefill)
    child = run_python(start + "f.info('next')", cwd=log_folder)
    assert child.returncode == 0, child.stderr
    rotated = (logs / "corvex.1.log").read_bytes()
    current = (logs / "corvex.log").read_text().splitlines()
    if past_limit:
        assert rotated == prefill
        assert [LINE.match(line)[5] for line in current] == [
            f"Logging to directory: {logs}", "next"]
    else:
        # The file is full at exactly the limit; the next line starts a new one.
        assert len(rotated) == LIMIT and rotated.startswith(prefill)
        assert LINE.match(rotated[len(prefill):].decode().rstrip("\n"))[5] == (
            f"Logging to directory: {logs}")
        assert [LINE.match(line)[5] for line in current] == ["next"]


@pytest.mark.parametrize("until_checked", [
    "time.sleep(1.2)",
    "for i in range(300):\n    f.info(f'count {i}')",
], ids=["a-second-later", "256-lines-later"])
def test_lines_another_kind_of_writer_appended_count_towards_the_limit(run_python, log_folder,
                                                                       until_checked):
    logs = log_folder / ".zintra" / "logs"
    (logs / "corvex.log").write_bytes(b"p" * (LIMIT - 400_000 - 1) + b"\n")
    child = run_python(cwd=log_folder, code=textwrap.dedent("""
        import time
        import zintra.foundation as f
        f.initialize_logging()
        f.info("before")
        # 300 kB appended by a program of another kind, near the limit.
        with open(".zintra/logs/corvex.log", "ab") as other:
            for i in range(1000):
                other.write(b"other " + b"o" * 293 + b"\\n")
        {until_checked}
        for i in range(1000):
            f.info(f"own {{i}} " + "w" * 200)
    """).format(until_checked=until_checked))
    assert child.returncode == 0, child.stderr
    lines, sizes = all_lines(log_folder)
    assert numbered(lines, "own") == list(range(1000))
    # One program writes: the file is never past the limit, not by a single byte.
    assert "corvex.1.log" in sizes and max(sizes.values()) <= LIMIT, sizes


def test_a_fragment_left_behind_another_kind_of_writer_counts_towards_the_limit(run_python,
                                                                               tmp_path):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    (logs / "corvex.log").write_bytes(b"p" * (LIMIT - 2_500_000 - 1) + b"\n")
    # A program of another kind appends while this one's long lines stop short at its file size
    # limit, until it lands behind one: that 1 MB fragment cannot be taken back and stays.
    child = run_python(cwd=tmp_path, code="""
        import mmap, os, resource, signal
        import zintra.foundation as f
        log = ".zintra/logs/corvex.log"
        # A console that takes the long lines at once, so that the other program adds little.
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        f.initialize_logging()
        appending = mmap.mmap(-1, 1)
        parent = os.getpid()
        if os.fork() == 0:
            fd = os.open(log, os.O_WRONLY | os.O_APPEND)
            added = 0
            # Never more than 1 MB, so that only this program's lines can reach the limit.
            while appending[0] != 2 and os.getppid() == parent and added < 1_000_000:
                if appending[0]:
                    added += os.write(fd, b"o" * 49 + b"\\n")
            os._exit(0)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        try:
            for k in range(40):
                size = os.path.getsize(log)
                resource.setrlimit(resource.RLIMIT_FSIZE, (size + 1_000_000, hard))
                appending[0] = 1
                f.info(f"short {k} " + "s" * 1_200_000)
                appending[0] = 0
                resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
                with open(log, "rb") as written:
                    written.seek(size)
                    if f"| short {k} ".encode() in written.read():
                        break
            else:
                raise SystemExit(3)
        finally:
            appending[0] = 2
            os.wait()
        f.info("last " + "l" * 2_000_000)
    """)
    if child.returncode == 3:
        pytest.skip("the other program never appended right behind a short write")
    assert child.returncode == 0, child.stderr
    _, sizes = all_lines(tmp_path)
    # The last line would take the file past the limit, counting the fragment: it rotates first.
    assert sizes.keys() == {"corvex.log", "corvex.1.log"} and max(sizes.values()) <= LIMIT, sizes
    current = (logs / "corvex.log").read_text().splitlines()
    assert len(current) == 1 and LINE.match(current[0])[5].startswith("last l")


def test_a_failed_write_drops_the_line_whole_and_is_reported_once(run_python, log_folder):
    # A file size limit fails writes the way a full disk does, part of a line included.
    child = run_python(cwd=log_folder, code="""
        import os, resource, signal
        import zintra.foundation as f
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        f.initialize_logging()
        f.info("first line")
        size = os.path.getsize(".zintra/logs/corvex.log")
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 40, hard))
        for i in range(5):
            f.warn(f"lost {i} " + "l" * 200)
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        f.info("space is back")
    """)
    assert child.returncode == 0, child.stderr
    lines, _ = all_lines(child.cwd)
    assert_well_formed(lines)
    assert [LINE.match(line)[5] for line in lines[1:]] == ["first line", "space is back"]
    reports = [line for line in child.stderr.splitlines()
               if "Failed writing to file .zintra/logs/corvex.log" in line]
    assert len(reports) == 1, child.stderr
    # The console still got every line.
    assert child.stdout.count("| lost ") == 5


def test_a_failed_rename_keeps_appending_and_loses_nothing(run_python, tmp_path):
    logs = tmp_path / ".zintra" / "logs"
    (logs / "corvex.3.log" / "inside").mkdir(parents=True)
    prefill = b"p" * (LIMIT - 200) + b"\n"
    (logs / "corvex.log").write_bytes(prefill)
    (logs / "corvex.1.log").write_bytes(b"older 1\n")
    (logs / "corvex.2.log").write_bytes(b"older 2\n")
    child = run_python("""
        import zintra.foundation as f
        f.initialize_logging()
        for i in range(100):
            f.info(f"after {i}")
    """, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    current = (logs / "corvex.log").read_bytes()
    assert current.startswith(prefill)
    tail = current[len(prefill):].decode().splitlines()
    assert_well_formed(tail)
    assert numbered([line + " " for line in tail], "after") == list(range(100))
    assert (logs / "corvex.1.log").read_bytes() == b"older 1\n"
    assert (logs / "corvex.2.log").read_bytes() == b"older 2\n"
    reports = [line for line in child.stderr.splitlines() if "failed renaming" in line]
    assert len(reports) == 1, child.stderr
    assert "corvex.2.log" in reports[0] and "corvex.3.log" in reports[0]


# Logs on command from its standard input and answers each command with "DONE" on standard error
# (after "READY" once set up): "<count> <size>" logs that many numbered lines of `size` bytes,
# "release" gives back what it ran short of. With "descriptors" it opens /dev/null until it has
# no descriptor left, with "inodes" it makes empty files until the disk has no inode left, once
# its logging has started. A prefill of n bytes fills corvex.log with one line of n bytes first.
SHORT_WRITER = """
import os, resource, signal, sys
import zintra.foundation as f
signal.alarm(120)  # never waits for a test that does not come back
tag, exhaust, prefill = sys.argv[1], sys.argv[2], int(sys.argv[3])
if prefill:
    os.makedirs(".zintra/logs")
    with open(".zintra/logs/corvex.log", "wb") as log:
        log.write(b"p" * (prefill - 1) + b"\\n")
f.initialize_logging()
held = []
try:
    if exhaust == "descriptors":
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    if exhaust == "inodes":
        while True:
            os.close(os.open(f"filler{len(held)}", os.O_WRONLY | os.O_CREAT))
            held.append(f"filler{len(held)}")
except OSError:
    pass
print("READY", file=sys.stderr, flush=True)
n = 0
while command := sys.stdin.readline():
    if command == "release\\n":
        for item in held:
            os.close(item) if exhaust == "descriptors" else os.remove(item)
        held = []
    else:
        count, size = map(int, command.split())
        for _ in range(count):
            f.info(f"{tag} {n} " + "x" * size)
            n += 1
    print("DONE", file=sys.stderr, flush=True)
"""

# Just under the limit once the start-up lines are in: the first line of 2 kB rotates.
SHORT_PREFILL = LIMIT - 1000
REOPEN_REPORT = "; writing on to the file opened before"
no_descriptor_left = pytest.mark.skipif(
    "libubsan" in pathlib.Path("/proc/self/maps").read_text(),
    reason="UBSan's vptr check needs a descriptor of its own (it probes memory through a pipe): "
           "in a process that has none left it reports an error that is not there")


def command(proc, text=None):
    """Sends `text` to a SHORT_WRITER (none: waits for it to be set up); returns what it reported
    on standard error meanwhile."""
    if text is not None:
        proc.stdin.write(text + "\n")
        proc.stdin.flush()
    reported = []
    while (line := proc.stderr.readline()) not in ("DONE\n", "READY\n"):
        assert line, f"ended early: {reported}"
        reported.append(line)
    return reported


def start_on_a_disk_without_inodes(programs, tmp_path, *args):
    """SHORT_WRITER on a tmpfs of 64 inodes of its own, mounted in a mount namespace of its own;
    its files are seen through /proc/<pid>/root while it runs."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs in a mount namespace needs root")
    mount = tmp_path / "small"
    mount.mkdir()
    script = 'mount -t tmpfs -o nr_inodes=64,size=32m tmpfs "$0" && cd "$0" && exec "$@"'
    probe = subprocess.run(["unshare", "-m", "sh", "-c", script, str(mount), "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs in a mount namespace here: {probe.stderr.strip()}")
    proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script, str(mount), sys.executable,
                             "-c", SHORT_WRITER, *args], env=programs.env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    programs.procs.append(proc)
    return proc, pathlib.Path(f"/proc/{proc.pid}/root") / mount.relative_to("/")


def assert_rotated_once(folder, tag, count, released_at):
    """One rotation: corvex.1.log is the prefilled file with what followed it; every line of
    `tag` is in a file, those from the next check after the release in corvex.log."""
    lines, sizes = all_lines(folder)
    assert sizes.keys() == {"corvex.log", "corvex.1.log"}, sizes
    logs = pathlib.Path(folder) / ".zintra" / "logs"
    assert (logs / "corvex.1.log").read_bytes().startswith(b"p" * (SHORT_PREFILL - 1) + b"\n")
    assert_well_formed([line for line in lines if not line.startswith("ppp")])
    assert numbered(lines, tag) == list(range(count))
    current = numbered((logs / "corvex.log").read_text().splitlines(), tag)
    # Checked by name at least every 256 lines.
    assert current == list(range(current[0], count)), current
    assert released_at <= current[0] <= released_at + 255, current[0]


@pytest.mark.parametrize("exhaust, error", [
    pytest.param("descriptors", "Too many open files", marks=no_descriptor_left),
    ("inodes", "No space left on device"),
])
def test_a_writer_that_cannot_open_the_new_file_writes_on_without_rotating_again(
        programs, tmp_path, exhaust, error):
    args = ["short", exhaust, str(SHORT_PREFILL)]
    if exhaust == "inodes":
        proc, folder = start_on_a_disk_without_inodes(programs, tmp_path, *args)
    else:
        proc = programs.start(SHORT_WRITER, *args, stdin=subprocess.PIPE)
        folder = tmp_path
    reported = command(proc)
    # The first line rotates; the new file cannot be opened, so every later line would be
    # past the limit in the file it writes on to.
    for step in ("1 2000", "19 100", "release", "300 100"):
        reported += command(proc, step)
    assert len(reported) == 1 and reported[0].endswith(
        f"Failed opening file .zintra/logs/corvex.log for writing: {error}{REOPEN_REPORT}}}\n"), \
        reported
    assert_rotated_once(folder, "short", 320, 20)
    assert programs.finish(proc) == (0, "")


@no_descriptor_left
@pytest.mark.parametrize("steps", [
    pytest.param([("short", "1 2000"), ("short", "19 100"), ("ordinary", "2000 100"),
                  ("short", "20 100")], id="it-rotates"),
    pytest.param([("ordinary", "1 2000"), ("ordinary", "1999 100"), ("short", "40 100")],
                 id="the-other-writer-rotates"),
])
def test_a_writer_that_cannot_open_the_new_file_never_rotates_another_writers_lines_away(
        programs, tmp_path, steps):
    short = programs.start(SHORT_WRITER, "short", "descriptors", str(SHORT_PREFILL),
                           stdin=subprocess.PIPE)
    reported = command(short)
    ordinary = programs.start(SHORT_WRITER, "ordinary", "none", "0", stdin=subprocess.PIPE)
    assert command(ordinary) == []
    writers = {"short": short, "ordinary": ordinary}
    for who, step in steps + [("short", "release"), ("short", "300 100"),
                              ("ordinary", "100 100")]:
        said = command(writers[who], step)
        if who == "short":
            reported += said
        else:
            assert said == []
    assert len(reported) == 1 and reported[0].endswith(REOPEN_REPORT + "}\n"), reported
    assert_rotated_once(tmp_path, "short", 340, 40)
    logs = tmp_path / ".zintra" / "logs"
    lines, _ = all_lines(tmp_path)
    assert numbered(lines, "ordinary") == list(range(2100))
    current = (logs / "corvex.log").read_text().splitlines()
    assert numbered(current, "ordinary")[-100:] == list(range(2000, 2100))
    for proc in writers.values():
        assert programs.finish(proc) == (0, "")


@pytest.mark.parametrize("make", [
    lambda path: os.mkfifo(path),
    lambda path: os.symlink("/dev/null", path),
], ids=["fifo", "device"])
def test_a_log_path_that_is_not_a_regular_file_fails_the_start_at_once(run_python, tmp_path,
                                                                       make):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    make(logs / "corvex.log")
    child = run_python("""
        import zintra.foundation as f
        from zintra.foundation import Level
        for start in (f.initialize_logging,
                      lambda: f._log_filtered(Level.warn, "/b/corvex/x", "m")):
            try:
                start()
            except RuntimeError as e:
                print("raised:", e)
        f._log_filtered(Level.warn, "/b/corvex/x", "fallback")
        try:
            f.info("x")
        except RuntimeError as e:
            print("core:", e)
    """, cwd=tmp_path, timeout=20)
    assert child.returncode == 0, child.stderr
    out = child.stdout.splitlines()
    assert out[0] == ("raised: Failed opening file .zintra/logs/corvex.log for writing: "
                      "not a regular file")
    # Not tried again: the filtered calls go to spdlog's plain console logger.
    assert out[1].endswith("] [warning] m") and out[2].endswith("] [warning] fallback")
    assert out[3].startswith("core: logging::init() must be called")
    assert len(out) == 4
    assert not stat.S_ISREG((logs / "corvex.log").stat().st_mode)


def test_console_colours_only_the_level_column_on_a_terminal(tmp_path):
    master, slave = os.openpty()
    env = dict(os.environ, TERM="xterm", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import zintra.foundation as f
            f.initialize_logging()
            f.info("plain")
            f.error("loud")
        """)], cwd=tmp_path, env=env, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    output = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closed with the child
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    try:
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, proc.stderr.read()
    console = output.decode().replace("\r\n", "\n").splitlines()
    assert len(console) == 3
    coloured = re.compile(
        r"^([^\x1b]* \| )((?:\x1b\[[0-9;]*m)+)([a-z]+ *)\x1b\[m( \| [^\x1b]*)$")
    for line, name in zip(console, ["info", "info", "error"]):
        m = coloured.match(line)
        assert m, repr(line)
        assert m[3] == name.ljust(8), repr(line)
        assert LINE.match(m[1] + m[3] + m[4]), repr(line)
    # The file gets the same lines without colour.
    logged = (tmp_path / ".zintra" / "logs" / "corvex.log").read_text()
    assert "\x1b" not in logged and len(logged.splitlines()) == 3


# --- Several programs, a full disk, a removed folder, a stopped writer -----------------------

class Programs:
    """Programs started side by side in one folder; each is killed by its PID if it is still
    running when the test ends."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.procs = []
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def start(self, code, *args, prefix=(), **kwargs):
        """Runs `code` in a fresh interpreter, through the command `prefix` when one is given."""
        return self.start_command([*prefix, sys.executable, "-c", textwrap.dedent(code), *args],
                                  **kwargs)

    def start_command(self, command, **kwargs):
        kwargs.setdefault("cwd", self.cwd)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        proc = subprocess.Popen(command, env=self.env, stderr=subprocess.PIPE, text=True,
                                **kwargs)
        self.procs.append(proc)
        return proc

    def finish(self, proc, timeout=120):
        """(returncode, stderr) of `proc` once it has ended."""
        _, err = proc.communicate(timeout=timeout)
        return proc.returncode, err

    def end_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


@pytest.fixture
def programs(tmp_path):
    started = Programs(tmp_path)
    yield started
    started.end_all()


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs, the way a full disk really behaves (page by page)."""
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=True)


# Fills the disk with `filler` until a write fails, so that the log's next page is not there.
FILL = """
def fill_disk():
    with open("filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"f" * 4096)
        except OSError:
            pass
        try:
            while True:
                filler.write(b"f")
        except OSError:
            pass
"""


def test_a_full_disk_drops_lines_whole_and_space_coming_back_continues(run_python, small_disk):
    child = run_python(FILL + """
import os
import zintra.foundation as f
f.initialize_logging()
f.info("first line")
fill_disk()
for i in range(40):
    f.warn(f"lost {i} " + "l" * 200)
os.remove("filler")
f.info("space is back")
""", cwd=small_disk)
    assert child.returncode == 0, child.stderr
    lines, _ = all_lines(small_disk)
    assert_well_formed(lines)
    kept = numbered([line + " " for line in lines], "lost")
    # What fitted in the file's last page is kept, whole; from the first failure on, nothing.
    assert kept == list(range(len(kept))) and len(kept) < 40
    assert [LINE.match(line)[5] for line in lines if "lost" not in line][1:] == [
        "first line", "space is back"]
    reports = [line for line in child.stderr.splitlines()
               if "Failed writing to file .zintra/logs/corvex.log" in line]
    assert len(reports) == 1, child.stderr
    assert child.stdout.count("| lost ") == 40


# Writes `count` numbered lines once the file "go" exists; with a limit, the process's own file
# size limit is set to `limit` bytes past the file's size after its first line, so that one of
# its later writes stops short.
WRITER = """
import os, resource, signal, sys, time
import zintra.foundation as f
tag, count, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
f.initialize_logging()
while not os.path.exists("go"):
    time.sleep(0.001)
for i in range(count):
    f.info(f"{tag} {i} " + "w" * 150)
    # Set after the first line, so that every limited writer has a line in whatever the others
    # wrote before it got going.
    if limit and i == 0:
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        size = os.path.getsize(".zintra/logs/corvex.log")
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + limit, hard))
if limit:
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
f.info(f"{tag} done")
"""


def test_a_short_write_in_one_program_never_tears_or_cuts_another_programs_lines(
        programs, tmp_path):
    (tmp_path / ".zintra" / "logs").mkdir(parents=True)
    (tmp_path / ".zintra" / "logs" / "corvex.log").write_text("")
    # About 4.6 MB in all: no rotation.
    free = programs.start(WRITER, "free", "12000", "0")
    limited = [programs.start(WRITER, f"lim{k}", "2000", str(100_000 * (k + 1) + 77 * k))
               for k in range(4)]
    (tmp_path / "go").touch()
    for proc in [free, *limited]:
        returncode, err = programs.finish(proc)
        assert returncode == 0, err
    lines, _ = all_lines(tmp_path)
    assert_well_formed(lines)
    assert numbered(lines, "free") == list(range(12000))
    for k in range(4):
        kept = numbered(lines, f"lim{k}")
        assert kept and len(kept) < 2000, k
        assert sum(line.endswith(f"| lim{k} done") for line in lines) == 1


# A forked child without the shared record, which shares the parent's open file, logs without
# pause while the parent's writes stop short again and again. Taking back a fragment must never
# cut off what the child added.
CUT_WHILE_ANOTHER_APPENDS = """
import mmap, os, resource, signal, sys, time
import zintra.foundation as f
log = ".zintra/logs/corvex.log"
f.initialize_logging()
shared = mmap.mmap(-1, 9)
shared[0] = 1
if os.fork() == 0:
    n = 0
    while shared[0]:
        f.info(f"other {n} " + "o" * 100)
        n += 1
        shared[1:9] = n.to_bytes(8, "little")
    os._exit(0)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
def written():
    return int.from_bytes(shared[1:9], "little")
for k in range(300):
    # The other writer is going: each cut comes after one more of its lines.
    deadline = time.monotonic() + 60
    while written() < k + 2:
        assert time.monotonic() < deadline, "the other writer stopped"
        time.sleep(0.0005)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(log) + 6000, hard))
    f.info(f"cut {k} " + "c" * 12000)
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
shared[0] = 0
os.wait()
print("other wrote", written())
"""


def test_a_fragment_taken_back_never_takes_another_writers_lines(run_python, tmp_path):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    (logs / "corvex.log.lock").mkdir()
    child = run_python(CUT_WHILE_ANOTHER_APPENDS, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    wrote = int(re.search(r"^other wrote (\d+)$", child.stdout, re.M)[1])
    lines, _ = all_lines(tmp_path)
    # Another writer's line may follow a fragment that could not be taken back, never lose a byte.
    kept = sorted(int(m[1]) for line in lines
                  if (m := re.search(r"other (\d+) (o+)$", line)) and len(m[2]) == 100)
    assert wrote > 300 and kept == list(range(wrote)), sorted(set(range(wrote)) - set(kept))[:20]


def test_programs_on_a_full_disk_keep_every_line_whole(programs, small_disk):
    # "a" fills the disk up and frees it again every 20 lines; while it is full, its 20 lines are
    # more than the room left in the file's last page, so some lines are always dropped.
    writer = FILL + """
import os, sys, time
import zintra.foundation as f
tag = sys.argv[1]
f.initialize_logging()
while not os.path.exists("go"):
    time.sleep(0.001)
for i in range(100):
    f.info(f"{tag} {i} " + "w" * (i % 40 + (400 if tag == "a" else 0)))
    if tag == "a" and i % 20 == 10:
        os.remove("filler") if os.path.exists("filler") else fill_disk()
"""
    procs = [programs.start(writer, tag, cwd=small_disk) for tag in ("a", "b", "c")]
    (small_disk / "go").touch()
    for proc in procs:
        returncode, err = programs.finish(proc)
        assert returncode == 0, err
    lines, _ = all_lines(small_disk)
    assert_well_formed(lines)
    kept = {tag: numbered([line + " " for line in lines], tag) for tag in ("a", "b", "c")}
    assert all(len(set(numbers)) == len(numbers) for numbers in kept.values()), kept
    assert 0 < sum(map(len, kept.values())) < 300, kept


@pytest.mark.slow
def test_a_writer_rotated_under_by_a_large_line_follows_to_the_current_file(programs,
                                                                             log_folder):
    tmp_path = log_folder
    big = programs.start("""
        import zintra.foundation as f
        f.initialize_logging()
        for i in range(14):
            f.info(f"big {i} " + "B" * 1_700_000)
        open("big-done", "w").close()
    """)
    small = programs.start("""
        import os, time
        import zintra.foundation as f
        f.initialize_logging()
        i = 0
        while not os.path.exists("big-done"):
            f.info(f"during {i} ")
            i += 1
            time.sleep(0.02)
        for i in range(50):
            f.info(f"after {i} ")
    """)
    for proc in (big, small):
        returncode, err = programs.finish(proc)
        assert returncode == 0, err
    lines, sizes = all_lines(tmp_path)
    assert_well_formed(lines)
    assert len(sizes) == 4
    current = (tmp_path / ".zintra" / "logs" / "corvex.log").read_text().splitlines()
    assert numbered(current, "after") == list(range(50))


# A fast program is checked by name every 256 lines; a slow one, whose next line comes more than
# a second later, with that line.
@pytest.mark.parametrize("remove, recreated, count, pause", [
    ("shutil.rmtree('.zintra'); os.makedirs('.zintra/logs')", True, 1000, 0),
    ("shutil.rmtree('.zintra')", True, 1000, 0),
    ("os.remove('.zintra/logs/corvex.log')", True, 1000, 0),
    ("shutil.rmtree('.zintra'); open('.zintra', 'w').close()", False, 1000, 0),
    ("shutil.rmtree('.zintra')", True, 2, 1.2),
    ("os.remove('.zintra/logs/corvex.log')", True, 2, 1.2),
], ids=["folder-made-by-the-program", "folder-removed", "file-removed", "cannot-be-made",
        "folder-removed-slow-program", "file-removed-slow-program"])
def test_a_removed_log_folder_or_file_is_made_again(run_python, remove, recreated, count, pause):
    child = run_python(f"""
        import os, shutil, time
        import zintra.foundation as f, zintra.hal as hal
        f.initialize_logging()
        m = hal.Motor(0)
        f.info("before 0 ")
        m.brake()
        {remove}
        for i in range({count}):
            time.sleep({pause})
            f.info(f"after {{i}} ")
            m.brake()
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.count("| after ") == count
    if not recreated:
        reports = [line for line in child.stderr.splitlines() if ".zintra/logs" in line]
        assert len(reports) == 2, child.stderr  # one from each module that logs
        assert os.path.isfile(child.cwd / ".zintra")
        return
    lines, _ = all_lines(child.cwd)
    assert_well_formed(lines)
    # Both modules look the file up by name now and then; every line after that is there.
    missed = 0 if pause else 300
    after = numbered(lines, "after")
    assert after == list(range(count - len(after), count)) and len(after) >= count - missed
    assert sum(line.endswith("| Mock Motor port=0 brake") for line in lines) >= count - missed
    assert "Mock Motor disableAll executed" in lines[-1]


# Holds the folder's rotation lock as a writer of the folder does while it rotates: byte 1 of the
# lock file, locked for writing.
HOLD_LOCK = """
import fcntl, os, struct, time
lock_file = os.open(".zintra/logs/corvex.log.lock", os.O_RDWR | os.O_CREAT, 0o600)
fcntl.fcntl(lock_file, fcntl.F_OFD_SETLK,
            struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 1, 1, 0))
print("held", flush=True)
time.sleep(60)
"""


def stop_while_holding_the_line_lock(proc, record):
    """Stops `proc` at a moment when it holds the mutex of the writers' shared record."""
    for _ in range(2000):
        proc.send_signal(signal.SIGSTOP)
        while pathlib.Path(f"/proc/{proc.pid}/stat").read_text().split(") ")[1][0] != "T":
            time.sleep(0.0001)
        # The record starts with an 8-byte tag, then the mutex, whose first word is nonzero
        # while it is held.
        if int.from_bytes(record.read_bytes()[8:12], "little") != 0:
            return
        proc.send_signal(signal.SIGCONT)
        time.sleep(0.0005)
    pytest.fail("never caught holding the lock")


@pytest.mark.slow
@pytest.mark.parametrize("holder", ["rotation-lock", "stopped-writer"])
def test_a_stopped_program_never_blocks_another_programs_logging(programs, tmp_path, holder):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    (logs / "corvex.log").write_bytes(b"p" * (LIMIT - 30_000) + b"\n")
    (tmp_path / "go").touch()
    if holder == "rotation-lock":
        held = programs.start(HOLD_LOCK, stdout=subprocess.PIPE)
        assert held.stdout.readline() == "held\n"
    else:
        held = programs.start(WRITER, "stopped", "100000000", "0")
        time.sleep(1)
        stop_while_holding_the_line_lock(held, shared_record(logs))
    try:
        writer = programs.start(WRITER, "go", "2000", "0")
        returncode, err = programs.finish(writer, timeout=60)
    finally:
        held.send_signal(signal.SIGCONT)
        held.kill()
        held.wait()
    assert returncode == 0, err
    lines, _ = all_lines(tmp_path)
    assert_well_formed([line for line in lines if not line.startswith("ppp")])
    assert numbered(lines, "go") == list(range(2000))
    if holder == "rotation-lock":
        # Once nothing holds it, the next line rotates the file that grew past the limit.
        later = programs.start(WRITER, "later", "1", "0")
        assert programs.finish(later) == (0, "")
        current = (logs / "corvex.log").read_text().splitlines()
        assert len(current) <= 3 and current[-1].endswith("| later done")
