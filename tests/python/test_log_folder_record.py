"""The shared record of a log folder against what others do to /dev/shm and to the lock file while
programs run: nothing planted at a name holds a writer up, a restored lock file leaves the
writers on one record again, and every object goes with the last writer that uses it, also when
writers of two /dev/shm share the folder.

Each test has a /dev/shm of its own (a mount namespace with a tmpfs), so that tests running
beside each other never see each other's objects."""

import os
import pathlib
import select
import shutil
import subprocess
import time

import pytest

from test_log_folder_changes import mapped_records
from test_log_folder_sharing import NOBODY, RACING_WRITER, assert_rotation_agreed
from test_logging_file import programs  # noqa: F401 (a fixture)

PREFIX = "zintra-log."


class DevShm:
    """A mount namespace whose /dev/shm is a tmpfs of its own, kept by a process that waits on
    its standard input. `outer` enters another such namespace first (a container inside)."""

    def __init__(self, outer=None, cwd="/"):
        enter = outer.enter(cwd) if outer is not None else []
        self.proc = subprocess.Popen(
            [*enter, "unshare", "-m", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /dev/shm && echo ready && exec cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline() != "ready\n":
            self.proc.stdin.close()
            error = self.proc.stderr.read().strip()
            self.proc.wait()
            pytest.skip(f"no mount namespace with a tmpfs here: {error}")

    def enter(self, cwd):
        """The command prefix that runs a command in this namespace, in `cwd`."""
        return ["nsenter", "-t", str(self.proc.pid), "-m", f"--wd={cwd}", "--"]

    @property
    def path(self):
        return pathlib.Path(f"/proc/{self.proc.pid}/root/dev/shm")

    def objects(self):
        return sorted(entry.name for entry in self.path.iterdir())

    def run(self, *command):
        subprocess.run(self.enter("/") + list(command), check=True)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


@pytest.fixture
def dev_shm():
    if os.geteuid() != 0:
        pytest.skip("a mount namespace needs root")
    made = []

    def make(outer=None, cwd="/"):
        made.append(DevShm(outer, cwd))
        return made[-1]

    yield make
    for namespace in reversed(made):
        namespace.close()


def named(logs):
    """The object name that the lock file keeps, None when it keeps none."""
    text = (logs / "corvex.log.lock").read_text(errors="replace")
    return text.split(" ")[0] if text.startswith(PREFIX) else None


# Logs a line, says READY, then a line every 10 ms until "stop-<tag>" exists. With a count, it
# goes on as RACING_WRITER once "go" exists: that many stamped lines at full speed.
WRITER = """
import os, sys, time
import zintra.foundation as f
tag, count = sys.argv[1], int(sys.argv[2])
f.initialize_logging()
f.info(f"{tag} tick start")
print("READY", file=sys.stderr, flush=True)
i = 0
while not os.path.exists(f"stop-{tag}") and not (count and os.path.exists("go")):
    f.info(f"{tag} tick {i}")
    i += 1
    time.sleep(0.01)
if not count:
    sys.exit(0)
""" + RACING_WRITER


def ready(proc, within):
    """Waits at most `within` seconds for the program to say READY."""
    seen, _, _ = select.select([proc.stderr], [], [], within)
    line = proc.stderr.readline() if seen else "(nothing yet)"
    assert line == "READY\n", line


def start(programs, namespace, folder, tag, count=0, within=60):
    proc = programs.start(WRITER, tag, str(count), prefix=namespace.enter(folder), cwd=folder)
    ready(proc, within)
    return proc


def stop(programs, folder, tag, proc):
    (folder / f"stop-{tag}").touch()
    assert programs.finish(proc) == (0, "")


def wait_for_one_record(procs, within=15):
    """Until every program maps one and the same record (each looks again at most a second or
    256 lines after a change)."""
    deadline = time.monotonic() + within
    while True:
        mapped = [mapped_records(proc.pid) for proc in procs]
        if len(mapped[0]) == 1 and all(records == mapped[0] for records in mapped):
            return mapped[0]
        assert time.monotonic() < deadline, mapped
        time.sleep(0.02)


def plant(namespace, path, what):
    """Puts `what` at `path` as the user nobody, as anyone may in /dev/shm."""
    make = {
        "fifo": f"mkfifo {path}",
        "file": f"head -c 4096 /dev/zero > {path} && chmod 600 {path}",
        "empty-file": f": > {path}",
        "directory": f"mkdir {path}",
        "link-to-a-fifo": f"mkfifo {path}.target && ln -s {path}.target {path}",
    }[what]
    namespace.run("runuser", "-u", "nobody", "--", "sh", "-c", make)


PLANTS = ["fifo", "file", "empty-file", "directory", "link-to-a-fifo"]


@pytest.mark.parametrize("what", PLANTS)
def test_nothing_planted_at_the_name_the_lock_file_keeps_holds_the_next_program_up(
        programs, tmp_path, dev_shm, what):
    shm = dev_shm()
    logs = tmp_path / ".zintra" / "logs"
    # The last program to end removed its object; the lock file keeps the name.
    stop(programs, tmp_path, "w0", start(programs, shm, tmp_path, "w0"))
    kept = named(logs)
    assert kept is not None and shm.objects() == []
    plant(shm, f"/dev/shm/{kept}", what)
    planted = sorted(shm.objects())
    # Generous: the point is that it never waits for a reader of the FIFO.
    proc = start(programs, shm, tmp_path, "w1", within=20)
    own = named(logs)
    assert own not in (None, kept)
    status = (shm.path / own).lstat()
    assert (status.st_uid, oct(status.st_mode), status.st_size) == (0, oct(0o100600), 4096)
    assert mapped_records(proc.pid) == {str(status.st_ino)}
    stop(programs, tmp_path, "w1", proc)
    # What was planted is left as it was; nothing of ours is left.
    assert shm.objects() == planted
    assert (shm.path / kept).lstat().st_uid == NOBODY


@pytest.mark.parametrize("what", ["fifo", "file", "directory"])
def test_a_record_whose_name_another_user_takes_is_set_up_again(programs, tmp_path, dev_shm,
                                                                 what):
    shm = dev_shm()
    logs = tmp_path / ".zintra" / "logs"
    first = start(programs, shm, tmp_path, "w0")
    kept = named(logs)
    # A clean-up job removes it, and another user makes the name first.
    (shm.path / kept).unlink()
    plant(shm, f"/dev/shm/{kept}", what)
    second = start(programs, shm, tmp_path, "w1", within=20)
    record = wait_for_one_record([first, second])
    assert record != {str((shm.path / kept).lstat().st_ino)}
    stop(programs, tmp_path, "w0", first)
    stop(programs, tmp_path, "w1", second)
    assert shm.objects() == [kept]


def restore_in_place(folder):
    # cp writes into the files that exist, the lock file among them: it keeps its inode.
    subprocess.run(["cp", "-r", "backup/.zintra", "."], cwd=folder, check=True)


def truncate_lock_file(folder):
    os.truncate(folder / ".zintra" / "logs" / "corvex.log.lock", 0)


def replace_lock_file(folder):
    logs = folder / ".zintra" / "logs"
    shutil.copy(folder / "backup" / ".zintra" / "logs" / "corvex.log.lock", logs / "new.lock")
    os.rename(logs / "new.lock", logs / "corvex.log.lock")


@pytest.mark.parametrize("change", [restore_in_place, truncate_lock_file, replace_lock_file],
                         ids=["restored-in-place", "truncated", "replaced"])
def test_writers_before_and_after_a_lock_file_change_share_one_record_again(
        programs, tmp_path, dev_shm, change):
    shm = dev_shm()
    # A copy of the folder as an earlier run left it: its lock file names an object long gone.
    stop(programs, tmp_path, "early", start(programs, shm, tmp_path, "early"))
    (tmp_path / "backup").mkdir()
    subprocess.run(["cp", "-r", ".zintra", "backup/"], cwd=tmp_path, check=True)
    count = 13000
    tags = [f"w{k}" for k in range(4)]
    before = [start(programs, shm, tmp_path, tag, count) for tag in tags[:2]]
    change(tmp_path)
    after = [start(programs, shm, tmp_path, tag, count) for tag in tags[2:]]
    wait_for_one_record(before + after)
    # Then they rotate together, as writers of one record do.
    (tmp_path / "go").touch()
    for proc in before + after:
        assert programs.finish(proc) == (0, "")
    assert_rotation_agreed(tmp_path, tags, count)
    assert shm.objects() == []


@pytest.mark.parametrize("first_in", ["host", "container"])
def test_writers_of_two_dev_shm_that_overlap_in_a_folder_leave_no_object(programs, tmp_path,
                                                                         dev_shm, first_in):
    # A container shares the folder, not the host's /dev/shm.
    host = dev_shm()
    container = dev_shm(outer=host)
    places = {"host": host, "container": container}
    second_in = "container" if first_in == "host" else "host"
    first = start(programs, places[first_in], tmp_path, "w0")
    assert len(places[first_in].objects()) == 1
    second = start(programs, places[second_in], tmp_path, "w1")
    # The first was the last writer of its object.
    stop(programs, tmp_path, "w0", first)
    assert places[first_in].objects() == []
    stop(programs, tmp_path, "w1", second)
    assert (host.objects(), container.objects()) == ([], [])
