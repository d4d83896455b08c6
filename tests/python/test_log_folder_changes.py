"""What users and machines do to a log folder while programs log there: files truncated, removed
or garbled, a writer killed inside a line, standard descriptors closed, a console nobody reads.
None of it may crash, stall or corrupt a program."""

import os
import random
import signal
import struct
import subprocess
import sys
import time

import pytest

from conftest import FILL_PIPE, name_a_record, shared_record
from test_logging_file import (  # noqa: F401 (programs is a fixture)
    FILES, LIMIT, all_lines, assert_well_formed, numbered, programs)

DISABLE = "Mock Motor disableAll executed"


# A program that logs, lets `change` happen to its folder, and logs on. Every line from one
# second after the change must be in the folder's file: by then each writer has looked it up by
# name.
CHANGING_PROGRAM = """
import os, subprocess, time
import zintra.foundation as f, zintra.hal as hal
f.initialize_logging()
m = hal.Motor(0)
for i in range(50):
    f.info(f"before {{i}}")
    m.set_speed(i)
{change}
for i in range(300):
    f.info(f"during {{i}}")
    m.set_speed(i % 100)
time.sleep(1.1)
for i in range(50):
    f.info(f"after {{i}} ")
    m.brake()
{end}
"""


@pytest.mark.parametrize("change", [
    pytest.param('os.truncate(".zintra/logs/corvex.log.lock", 0)', id="lock-file-truncated"),
    # A clean-up by hand, or logrotate's copytruncate over the whole folder.
    pytest.param('subprocess.run("truncate -s 0 .zintra/logs/*", shell=True, check=True)',
                 id="every-file-truncated"),
    pytest.param('open(".zintra/logs/corvex.log.lock", "wb").write(os.urandom(8192))',
                 id="lock-file-garbled"),
    pytest.param('os.remove(".zintra/logs/corvex.log.lock")', id="lock-file-removed"),
    pytest.param('subprocess.run("rm .zintra/logs/*", shell=True, check=True)',
                 id="every-file-removed"),
    pytest.param('os.remove(".zintra/logs/corvex.log.lock")\n'
                 'os.mkdir(".zintra/logs/corvex.log.lock")', id="lock-file-replaced-by-folder"),
    pytest.param('from conftest import shared_record\nos.remove(shared_record(".zintra/logs"))',
                 id="shared-record-removed"),
    # As a program that closes every descriptor above 2 once it runs (daemons do).
    pytest.param("os.closerange(3, 4096)", id="descriptors-closed"),
])
def test_a_program_logs_on_whatever_happens_to_its_folders_files(run_python, change):
    child = run_python(CHANGING_PROGRAM.format(change=change, end=""))
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.count("| during ") == 300
    lines, _ = all_lines(child.cwd)
    assert_well_formed(lines)
    assert numbered(lines, "after") == list(range(50))
    assert lines[-1].endswith("| " + DISABLE)


def mapped_records(pid):
    """The inodes of the shared records that the process `pid` maps."""
    with open(f"/proc/{pid}/maps") as maps:
        return {line.split()[4] for line in maps if "/zintra-log." in line}


def test_a_writer_started_right_after_descriptors_were_closed_shares_the_record(programs,
                                                                               tmp_path):
    # Its descriptors closed, the first writer held no lock on the record for a moment; its
    # next line joins anew, before anyone could set up a record of their own.
    first = programs.start("""
        import os, signal, sys
        import zintra.foundation as f
        signal.alarm(60)  # never waits for a test that does not come back
        f.initialize_logging()
        f.info("first")
        os.closerange(3, 4096)
        f.info("its descriptors closed")
        f.info("joined again")
        print("READY", file=sys.stderr, flush=True)
        sys.stdin.readline()
    """, stdin=subprocess.PIPE)
    assert first.stderr.readline() == "READY\n"
    second = programs.start(PAUSED_WRITER)
    assert second.stderr.readline() == "READY\n"
    record = shared_record(tmp_path / ".zintra" / "logs")
    assert mapped_records(first.pid) == mapped_records(second.pid) == {
        str(record.stat().st_ino)}
    (tmp_path / "go").touch()
    assert programs.finish(first) == (0, "")
    assert programs.finish(second) == (0, "")


# Lock files and records as earlier runs, a power loss or a user may leave them. The mutex of a
# record starts at byte 8, after the record's 8-byte tag.
TAG_OF_AN_EARLIER_LAYOUT = 0x7A696E74_72610002
TAG = 0x7A696E74_72610003
PRIO_PROTECT = 0x40  # with a ceiling of 0 the C library asserts on a lock
PSHARED = 0x80
ROBUST = 0x10


def mutex_bytes(lock_word=0, kind=0):
    # glibc's x86-64 mutex: lock word, count, owner, users, kind, ...
    return struct.pack("<iIiIi", lock_word, 0, lock_word, 0, kind).ljust(40, b"\0")


@pytest.mark.parametrize("where, content", [
    pytest.param("lock-file", lambda: struct.pack("<Q", TAG_OF_AN_EARLIER_LAYOUT)
                 + mutex_bytes(kind=PRIO_PROTECT | PSHARED),
                 id="lock-file-garbage-behind-a-tag"),
    pytest.param("lock-file", lambda: os.urandom(4096), id="lock-file-random"),
    pytest.param("record", lambda: struct.pack("<Q", TAG)
                 + mutex_bytes(kind=PRIO_PROTECT | PSHARED), id="record-garbage-behind-the-tag"),
    pytest.param("record", lambda: os.urandom(4096), id="record-random"),
    pytest.param("record", lambda: b"\xff" * 4096, id="record-all-ones"),
    pytest.param("record", lambda: b"", id="record-empty"),
])
def test_what_an_earlier_run_left_in_the_folder_is_never_trusted(run_python, tmp_path, where,
                                                                 content):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    target = logs / "corvex.log.lock" if where == "lock-file" else name_a_record(logs)
    target.write_bytes(content())
    child = run_python("""
        import zintra.foundation as f, zintra.hal as hal
        f.initialize_logging()
        for i in range(100):
            f.info(f"line {i} ")
            hal.Motor.disable_all()
    """, cwd=tmp_path)
    assert (child.returncode, child.stderr) == (0, "")
    lines, _ = all_lines(tmp_path)
    assert_well_formed(lines)
    assert numbered(lines, "line") == list(range(100))
    assert sum(line.endswith("| " + DISABLE) for line in lines) == 101


# Logs once, then waits for "go" (the test looks at the record meanwhile), then logs again.
PAUSED_WRITER = """
import os, sys, time
import zintra.foundation as f
f.initialize_logging()
f.info("first")
print("READY", file=sys.stderr, flush=True)
while not os.path.exists("go"):
    time.sleep(0.005)
f.info("second")
"""


def test_a_record_left_locked_by_a_writer_that_is_gone_is_set_up_afresh(programs, tmp_path):
    # As after a power loss while a writer held the mutex: its lock word names a thread that no
    # longer exists, and nothing will ever mark it dead.
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    gone = subprocess.Popen(["true"])
    gone.wait()
    left = name_a_record(logs)
    locked = struct.pack("<Q", TAG) + mutex_bytes(gone.pid, kind=ROBUST | PSHARED)
    left.write_bytes(locked.ljust(4096, b"\0"))
    writer = programs.start(PAUSED_WRITER)
    assert writer.stderr.readline() == "READY\n"
    # The writer uses a record of its own making, in place of the one left: its mutex is free
    # between lines.
    record = shared_record(logs)
    assert record != left and not left.exists()
    assert int.from_bytes(record.read_bytes()[8:12], "little") == 0
    (tmp_path / "go").touch()
    assert programs.finish(writer) == (0, "")
    lines, _ = all_lines(tmp_path)
    assert [line.rsplit("| ", 1)[1] for line in lines][1:] == ["first", "second"]
    # The last writer to leave removes the record.
    assert not record.exists()


@pytest.mark.parametrize("child_logs", [False, True], ids=["child-silent", "child-logs"])
def test_a_forked_child_that_ends_leaves_its_parents_record(run_python, child_logs):
    child = run_python(f"""
        import os, sys
        import zintra.foundation as f
        from conftest import shared_record
        f.initialize_logging()
        f.info("parent")
        record = shared_record(".zintra/logs")
        pid = os.fork()
        if pid == 0:
            if {child_logs}:
                f.info("child")
            sys.exit(0)
        os.waitpid(pid, 0)
        print("record kept:", os.path.exists(record))
    """)
    assert (child.returncode, child.stderr) == (0, "")
    assert "record kept: True" in child.stdout


# Logs lines of 3 MB without pause until it is killed.
LARGE_LINES = """
import sys
import zintra.foundation as f
f.initialize_logging()
line = "B" * 3_000_000
print("READY", file=sys.stderr, flush=True)
while True:
    f.info(line)
"""

# Holds the record from its start; once "resume" exists, logs a short line every few
# milliseconds until "stop" exists.
STEADY_WRITER = """
import os, sys, time
import zintra.foundation as f
f.initialize_logging()
print("READY", file=sys.stderr, flush=True)
i = 0
while not os.path.exists("stop"):
    if os.path.exists("resume"):
        f.info(f"steady {i} ")
        i += 1
    time.sleep(0.003)
"""


def killed_inside_a_line(programs, logs):
    """Starts LARGE_LINES and kills it with SIGKILL at a random moment, until one dies in the
    middle of a line (the file then ends in a fragment). False when none did in 80 tries."""
    rng = random.Random()
    for _ in range(80):
        proc = programs.start(LARGE_LINES)
        assert proc.stderr.readline() == "READY\n"
        time.sleep(rng.uniform(0.0, 0.03))
        proc.kill()
        proc.communicate()
        # Killed between the renames of a rotation and the new file, it leaves no current file.
        current = logs / "corvex.log"
        if current.exists() and not current.read_bytes().endswith(b"\n"):
            return True
    return False


@pytest.mark.parametrize("beside", ["alone", "beside-a-running-writer"])
def test_a_writer_killed_inside_a_line_leaves_nothing_for_the_next_line(programs, tmp_path,
                                                                         beside):
    logs = tmp_path / ".zintra" / "logs"
    steady = None
    if beside != "alone":
        # It holds the record throughout: it takes the mutex over from the killed writer.
        steady = programs.start(STEADY_WRITER)
        assert steady.stderr.readline() == "READY\n"
    else:
        logs.mkdir(parents=True)
    if not killed_inside_a_line(programs, logs):
        pytest.skip("no kill landed inside a line")
    if steady is None:
        # The next program finds the record of the killed one and nobody else.
        later = programs.start("import zintra.foundation as f\nf.initialize_logging()\n"
                               "f.info('later')\n")
        assert programs.finish(later) == (0, "")
    else:
        (tmp_path / "resume").touch()
        time.sleep(0.1)
        (tmp_path / "stop").touch()
        assert programs.finish(steady) == (0, "")
    data = b"".join((logs / name).read_bytes() for name in reversed(FILES)
                    if (logs / name).is_file())
    assert data.endswith(b"\n")
    lines = data.decode().splitlines()
    # Whole lines of 3 MB stay; the one the kill cut short is gone.
    assert_well_formed([line if "BBBB" not in line else line[:120] for line in lines])
    assert all(line.endswith("B" * 100) for line in lines if "BBBB" in line)
    assert all(len(line) - line.index("| B") == 3_000_002 for line in lines if "BBBB" in line)


@pytest.mark.parametrize("closed", ["<&- >&-", ">&-", "<&- >&- 2>&-"])
def test_a_program_started_with_closed_descriptors_writes_each_line_once(tmp_path, closed):
    code = ("import zintra.foundation as f, zintra.hal as hal\n"
            "f.initialize_logging()\nm = hal.Motor(1)\nm.set_speed(10)\n"
            "for i in range(20):\n    f.info(f'line {i} ')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(["sh", "-c", f'exec "$0" -c "$1" {closed}', sys.executable, code],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines, _ = all_lines(tmp_path)
    assert_well_formed(lines)
    assert numbered(lines, "line") == list(range(20))
    for message, count in [("Logging to directory: ", 2), ("Mock Motor ctor port=1", 1),
                           (DISABLE, 1)]:
        assert sum(message in line for line in lines) == count, message


# Fills standard output, a pipe that the test does not read: the next write to it blocks.
FULL_CONSOLE = FILL_PIPE + """
import os, sys, time
import zintra.hal as hal
motor = hal.Motor(0)
motor.set_speed(80)
{before}
fill_pipe(1)
print("READY", file=sys.stderr, flush=True)
{end}
"""


def wait_for_line(path, text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("before, end, blocked_on, signalled", [
    # The signal path waits for the blocked line a bounded time only.
    pytest.param("", "time.sleep(60)", None, True, id="sigterm-while-running"),
    # The exit step's line is the first one at exit: it is in the file, then waits for the
    # console, as any line does; the program ends once its console is read.
    pytest.param("del motor", "", DISABLE, False, id="normal-exit"),
    # The motor's own brake at exit is the line that waits; a SIGTERM then ends the program.
    pytest.param("", "", "Mock Motor port=0 brake", True, id="sigterm-while-exiting"),
])
def test_a_console_nobody_reads_never_keeps_the_disable_line_out_of_the_file(
        tmp_path, before, end, blocked_on, signalled):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", FULL_CONSOLE.format(before=before, end=end)],
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    log = tmp_path / ".zintra" / "logs" / "corvex.log"
    try:
        assert proc.stderr.readline() == b"READY\n"
        if blocked_on:
            assert wait_for_line(log, blocked_on)
        if signalled:
            time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=10) == -signal.SIGTERM
        else:
            out, err = proc.communicate(timeout=10)
            assert (proc.returncode, err) == (0, b"")
            assert out.count(DISABLE.encode()) == 1
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    assert log.read_text().count(DISABLE) == 1


# Logs a short line every 20 ms until "go" exists, so that it looks its folder up by name at
# least once a second; then 300 lines of 10 kB as fast as it can.
TWO_PHASE_WRITER = """
import os, sys, time
import zintra.foundation as f
tag = sys.argv[1]
f.initialize_logging()
print("READY", file=sys.stderr, flush=True)
i = 0
while not os.path.exists("go"):
    f.info(f"{tag} tick {i} ")
    i += 1
    time.sleep(0.02)
for i in range(300):
    f.info(f"{tag} {i} " + "z" * 10_000)
"""


@pytest.mark.slow
def test_writers_share_one_record_again_after_the_folders_files_are_removed(programs,
                                                                             tmp_path):
    logs = tmp_path / ".zintra" / "logs"
    first = [programs.start(TWO_PHASE_WRITER, f"a{k}")
             for k in range(4)]
    for proc in first:
        assert proc.stderr.readline() == "READY\n"
    for path in logs.iterdir():
        path.unlink()
    second = [programs.start(TWO_PHASE_WRITER, f"b{k}")
              for k in range(4)]
    for proc in second:
        assert proc.stderr.readline() == "READY\n"
    # Every writer has looked the folder up by name since: all of them map the new record only.
    deadline = time.monotonic() + 60
    while not ((record := shared_record(logs)) and record.exists() and all(
            mapped_records(proc.pid) == {str(record.stat().st_ino)} for proc in first + second)):
        assert time.monotonic() < deadline, [mapped_records(proc.pid) for proc in first + second]
        time.sleep(0.01)
    (tmp_path / "go").touch()
    for proc in first + second:
        assert programs.finish(proc) == (0, "")
    lines, sizes = all_lines(tmp_path)
    assert_well_formed(lines)
    # Eight writers of 3 MB each: the file rotated several times, each time at the limit.
    assert len(sizes) == 4
    assert all(size <= LIMIT for size in sizes.values()), sizes
    assert all(size > LIMIT - 20_000 for name, size in sizes.items() if name != "corvex.log"), \
        sizes


def test_descriptors_that_other_code_closes_and_reuses_are_never_written_or_closed(run_python):
    # The program's own files take the numbers of the library's descriptors.
    child = run_python(CHANGING_PROGRAM.format(
        change='os.closerange(3, 4096)\nmine = [open(f"mine{i}", "w+b") for i in range(20)]',
        end='for i, file in enumerate(mine):\n    file.write(f"still mine {i}\\n".encode())'))
    assert child.returncode == 0, child.stderr
    lines, _ = all_lines(child.cwd)
    assert_well_formed(lines)
    assert numbered(lines, "after") == list(range(50))
    assert lines[-1].endswith("| " + DISABLE)
    for path in child.cwd.glob("mine*"):
        text = path.read_text(errors="replace")
        assert "| after " not in text and text.endswith(f"still mine {path.name[4:]}\n")


# Logs from each of the three modules that log, then waits for a signal.
LOGS_FROM_EVERY_MODULE = """
import sys, time
import zintra.foundation as f, zintra.hal as hal, zintra.kinematics as k, zintra.velquist as v
f.initialize_logging()
f.info("foundation")
motor = hal.Motor(0)
v.FusedOdometry(hal.IMU(), k.ConstantKinematics()).reset()
print("READY", file=sys.stderr, flush=True)
while True:
    time.sleep(0.01)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside-another-writer"])
def test_a_program_ended_by_the_motor_stop_lets_go_of_the_record(programs, tmp_path, sig,
                                                                   beside):
    other = None
    if beside:
        other = programs.start(PAUSED_WRITER)
        assert other.stderr.readline() == "READY\n"
    stopped = programs.start(LOGS_FROM_EVERY_MODULE)
    assert stopped.stderr.readline() == "READY\n"
    record = shared_record(tmp_path / ".zintra" / "logs")
    assert record.exists()
    stopped.send_signal(sig)
    assert programs.finish(stopped)[0] == -sig
    lines, _ = all_lines(tmp_path)
    assert sum(line.endswith("| " + DISABLE) for line in lines) == 1
    # The last writer removes it, as at a normal exit; one still writing keeps it.
    assert record.exists() == beside
    if other is not None:
        (tmp_path / "go").touch()
        assert programs.finish(other) == (0, "")
        assert not record.exists()
