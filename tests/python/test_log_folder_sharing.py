"""Writers of one log folder that cannot all share one record (each with a /dev/shm of its own,
or with none), and the other users of the machine: the writers agree on rotation and never
starve it, and nobody who may not write the folder can hold their logging up."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import shared_record
from test_logging_file import (  # noqa: F401 (programs is a fixture)
    FILES, LIMIT, SLACK, WRITER, assert_well_formed, numbered, programs)

NOBODY = 65534  # its user and group

# Once "go" exists, logs `count` lines at full speed, each with its writer's tag, its number and
# the monotonic clock (the same for every process of the machine) just before the call; at the
# end it writes down when each call had returned. With a user id, it drops to that user (and the
# group of the same number) first, having loaded all it needs. Its files may be written by the
# group, as in a folder that the users of a group share.
RACING_WRITER = """
import json, os, sys, time
import zintra.foundation as f
tag, count = sys.argv[1], int(sys.argv[2])
if len(sys.argv) > 3:
    user = int(sys.argv[3])
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)
os.umask(0o002)
f.initialize_logging()
open(f"ready-{tag}", "w").close()
while not os.path.exists("go"):
    time.sleep(0.001)
clock = time.monotonic_ns
done = []
for i in range(count):
    f.info(f"{tag} {i} {clock()} " + "r" * 100)
    done.append(clock())
with open(f"done-{tag}.json", "w") as out:
    json.dump(done, out)
"""
STAMPED = re.compile(r"\| (w\d+) (\d+) (\d+) r+$")


def need_root(what):
    if os.geteuid() != 0:
        pytest.skip(f"{what} needs root")


def race(programs, folder, count, writers):
    """Starts RACING_WRITER as each of `writers` (its arguments after the count, and the command
    to run it through), lets them all go at once when every one has started logging, and checks
    how they ended."""
    procs = [programs.start(RACING_WRITER, tag, str(count), *args, prefix=prefix, cwd=folder)
             for tag, args, prefix in writers]
    deadline = time.monotonic() + 60
    while not all((folder / f"ready-{tag}").exists() for tag, _, _ in writers):
        ended = [proc for proc in procs if proc.poll() is not None]
        assert not ended, [programs.finish(proc) for proc in ended]
        assert time.monotonic() < deadline, "the writers never started logging"
        time.sleep(0.01)
    (folder / "go").touch()
    for proc in procs:
        assert programs.finish(proc) == (0, "")


def assert_rotation_agreed(folder, tags, count):
    logs = folder / ".zintra" / "logs"
    names = [name for name in reversed(FILES) if (logs / name).is_file()]
    data = {name: (logs / name).read_bytes() for name in names}
    sizes = {name: len(data[name]) for name in names}
    assert all(text.endswith(b"\n") for text in data.values()), "a file ends in a fragment"
    lines = {name: data[name].decode().splitlines() for name in names}
    everything = [line for name in names for line in lines[name]]
    assert_well_formed(everything)
    for tag in tags:
        assert numbered(everything, tag) == list(range(count)), tag
    # Rotated at least twice, every time at the limit, give or take the lines that writers add
    # at the same moment.
    assert len(names) >= 3, sizes
    assert max(sizes.values()) <= LIMIT + SLACK, sizes
    assert all(sizes[name] > LIMIT - SLACK for name in names[:-1]), sizes
    # No line went into a file after it was rotated away: each line of an older file was begun
    # before any line of the newer one had been written.
    done = {tag: json.loads((folder / f"done-{tag}.json").read_text()) for tag in tags}
    stamped = {name: [m for line in lines[name] if (m := STAMPED.search(line))] for name in names}
    for older, newer in zip(names, names[1:]):
        first_done = min(done[m[1]][int(m[2])] for m in stamped[newer])
        late = [m[0] for m in stamped[older] if int(m[3]) > first_done]
        assert not late, (older, len(late), late[:3])


def in_namespace(dev_shm):
    """Runs a command in a mount namespace of its own, with /dev/shm as `dev_shm` mounts it."""
    return ["unshare", "-m", "sh", "-c", f'{dev_shm} && exec "$@"', "sh"]


@pytest.mark.slow
@pytest.mark.parametrize("dev_shm", [
    # As in a container that shares the folder through a bind mount.
    pytest.param("mount -t tmpfs tmpfs /dev/shm", id="another-dev-shm"),
    pytest.param("mount -t tmpfs -o size=4k tmpfs /dev/shm && head -c 4096 /dev/zero > "
                 "/dev/shm/filler", id="dev-shm-full"),
    pytest.param("mount -t tmpfs -o ro tmpfs /dev/shm", id="dev-shm-read-only"),
    # No record for anyone.
    pytest.param(None, id="no-lock-file"),
])
def test_writers_that_cannot_share_one_record_agree_on_rotation(programs, tmp_path, dev_shm):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    if dev_shm is None:
        (logs / "corvex.log.lock").mkdir()
    else:
        need_root("a mount namespace")
        tried = subprocess.run(in_namespace(dev_shm) + ["true"], capture_output=True, text=True)
        if tried.returncode != 0:
            pytest.skip(f"no mount namespace here: {tried.stderr.strip()}")
    tags = [f"w{k}" for k in range(8)]
    # Every other writer sees a /dev/shm of its own.
    race(programs, tmp_path, 9000,
         [(tag, (), in_namespace(dev_shm) if dev_shm and k % 2 else ())
          for k, tag in enumerate(tags)])
    assert_rotation_agreed(tmp_path, tags, 9000)


# Logs a line every few milliseconds until "stop" exists, stamped as RACING_WRITER stamps them.
TICKING_WRITER = """
import json, os, sys, time
import zintra.foundation as f
f.initialize_logging()
clock = time.monotonic_ns
done = []
f.info(f"w0 0 {clock()} r")
done.append(clock())
print("READY", file=sys.stderr, flush=True)
while not os.path.exists("stop"):
    time.sleep(0.005)
    f.info(f"w0 {len(done)} {clock()} r")
    done.append(clock())
with open("done-w0.json", "w") as out:
    json.dump(done, out)
"""


def test_a_writer_that_cannot_share_the_record_never_rotates_under_one_that_trusts_it(
        programs, tmp_path):
    need_root("a mount namespace")
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    (logs / "corvex.log").write_bytes(b"p" * (LIMIT - 100_000) + b"\n")
    # It looks the folder up by name once a second: a slow writer.
    ticking = programs.start(TICKING_WRITER)
    assert ticking.stderr.readline() == "READY\n"
    # Sees a /dev/shm of its own, and takes the file past the limit at once.
    (tmp_path / "go").touch()
    burst = programs.start(RACING_WRITER, "w1", "1000",
                           prefix=in_namespace("mount -t tmpfs tmpfs /dev/shm"))
    assert programs.finish(burst) == (0, "")
    (tmp_path / "stop").touch()
    assert programs.finish(ticking) == (0, "")
    names = [name for name in reversed(FILES) if (logs / name).is_file()]
    assert names == ["corvex.1.log", "corvex.log"]
    rotated = (logs / "corvex.1.log").read_text().splitlines()
    current = (logs / "corvex.log").read_text().splitlines()
    done = {tag: json.loads((tmp_path / f"done-{tag}.json").read_text()) for tag in ("w0", "w1")}
    first_done = min(done[m[1]][int(m[2])] for line in current if (m := STAMPED.search(line)))
    late = [line for line in rotated if (m := STAMPED.search(line)) and int(m[3]) > first_done]
    assert not late, late[:3]
    assert (logs / "corvex.1.log").stat().st_size <= LIMIT + SLACK


@pytest.fixture
def users_folder():
    """A working folder that every user may enter and read and only root may write (the
    temporary folders of pytest are root's alone)."""
    need_root("acting as another user")
    top = pathlib.Path(tempfile.mkdtemp(prefix="zintra-users-"))
    top.chmod(0o755)
    yield top
    for logs in top.glob("**/.zintra/logs"):
        if (record := shared_record(logs)) is not None:
            record.unlink(missing_ok=True)
    shutil.rmtree(top)


def as_user(user, *command):
    return ["runuser", "-u", user, "--", *command]


def hold(programs, folder, command):
    """Starts `command`, which prints "held" once it holds what it holds."""
    holder = programs.start_command(command, cwd=folder, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == "held\n", programs.finish(holder)
    return holder


@pytest.mark.parametrize("locking", [
    pytest.param(["-x", ".zintra/logs"], id="folder-exclusive"),
    pytest.param(["-s", ".zintra/logs"], id="folder-shared"),
    pytest.param(["-x", ".zintra/logs/corvex.log"], id="log-file-exclusive"),
])
def test_another_user_locking_the_folder_or_a_file_in_it_never_holds_rotation_up(
        programs, users_folder, locking):
    logs = users_folder / ".zintra" / "logs"
    logs.mkdir(parents=True)
    (logs / "corvex.log").write_bytes(b"p" * (LIMIT - 30_000) + b"\n")
    hold(programs, users_folder,
         as_user("nobody", "flock", *locking, "sh", "-c", "echo held; exec sleep 60"))
    (users_folder / "go").touch()
    writer = programs.start(WRITER, "go", "2000", "0", cwd=users_folder)
    assert programs.finish(writer, timeout=60) == (0, "")
    lines = [line for name in reversed(FILES) if (logs / name).is_file()
             for line in (logs / name).read_text().splitlines()]
    assert numbered(lines, "go") == list(range(2000))
    sizes = {name: (logs / name).stat().st_size for name in FILES if (logs / name).is_file()}
    # One program writes: it rotates at the limit exactly.
    assert "corvex.1.log" in sizes and max(sizes.values()) <= LIMIT, sizes


@pytest.mark.parametrize("folder_mode, left_mode, nobody_opens", [
    pytest.param(0o755, None, False, id="own-folder"),
    # As an earlier version left it.
    pytest.param(0o755, 0o644, False, id="own-folder-lock-file-left-readable"),
    # A folder that the group of the user nobody may write.
    pytest.param(0o2775, None, True, id="group-folder"),
    pytest.param(0o2775, 0o644, True, id="group-folder-lock-file-left-readable"),
    # Without the set-group-ID bit a new file gets the maker's group, not the folder's.
    pytest.param(0o775, None, True, id="group-folder-without-setgid"),
])
def test_only_the_writers_of_the_folder_can_open_its_lock_file(run_python, users_folder,
                                                               folder_mode, left_mode,
                                                               nobody_opens):
    logs = users_folder / ".zintra" / "logs"
    logs.mkdir(parents=True)
    os.chown(logs, 0, NOBODY)
    logs.chmod(folder_mode)
    lock_file = logs / "corvex.log.lock"
    if left_mode is not None:
        lock_file.write_text("")
        lock_file.chmod(left_mode)
    child = run_python("import zintra.foundation as f\nf.initialize_logging()\nf.info('x')\n",
                       cwd=users_folder)
    assert (child.returncode, child.stderr) == (0, "")
    for how in ("<", "<>"):
        opened = subprocess.run(as_user("nobody", "sh", "-c", f"exec 3{how} {lock_file}"),
                                capture_output=True, text=True)
        assert (opened.returncode == 0) == nobody_opens, (how, opened)


def test_another_user_who_makes_the_shared_object_first_never_slows_logging_down(
        run_python, users_folder):
    # The writer is nobody, in a folder of its own; daemon may read the folder, not write it.
    logs = users_folder / "work" / ".zintra" / "logs"
    logs.mkdir(parents=True)
    for path in (logs, logs.parent, logs.parent.parent):
        os.chown(path, NOBODY, NOBODY)
    folder = os.stat(logs)
    taken = pathlib.Path(f"/dev/shm/zintra-log.{folder.st_dev:x}.{folder.st_ino:x}.corvex.log")
    try:
        subprocess.run(as_user("daemon", "sh", "-c", f": > {taken}"), check=True)
        holder = subprocess.Popen(
            as_user("daemon", "flock", "-x", str(logs), "sh", "-c", "echo held; exec sleep 60"),
            stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "held\n"
            # Without a record, each line would wait for the folder lock that daemon holds.
            child = run_python(f"""
                import os
                import zintra.foundation as f
                os.setgroups([])
                os.setgid({NOBODY})
                os.setuid({NOBODY})
                f.initialize_logging()
                for i in range(30000):
                    f.info(f"line {{i}} ")
            """, cwd=logs.parent.parent, timeout=30)
        finally:
            holder.kill()
            holder.wait()
        assert (child.returncode, child.stderr) == (0, "")
        assert numbered(child.log.splitlines(), "line") == list(range(30000))
    finally:
        taken.unlink(missing_ok=True)


@pytest.mark.slow
def test_users_of_a_group_folder_log_into_it_together(programs, users_folder):
    # Root and nobody, in a folder that the group of nobody may write.
    os.chown(users_folder, 0, NOBODY)
    users_folder.chmod(0o2775)
    tags = [f"w{k}" for k in range(4)]
    race(programs, users_folder, 18000,
         [(tag, (str(NOBODY),) if k % 2 else (), ()) for k, tag in enumerate(tags)])
    assert_rotation_agreed(users_folder, tags, 18000)
