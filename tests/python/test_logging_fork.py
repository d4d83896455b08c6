"""Logging in forked children: whatever the parent started, the child ends as the parent would
and its lines reach the log file."""

import json

import pytest

LIMIT = 5_242_880

FOUNDATION = "import zintra.foundation as f\nf.initialize_logging()\ntime.sleep(0.2)"
HAL_MOTOR = "import zintra.hal as hal\nm = hal.Motor(0)\ndel m\ntime.sleep(0.2)"
VELQUIST = ("import zintra.foundation as f, zintra.velquist\nf.initialize_logging()\n"
            "time.sleep(0.2)")


@pytest.mark.parametrize("parent, child, status", [
    pytest.param(FOUNDATION, "f.info('child line')\nsys.exit(0)", 0,
                 id="foundation-sys-exit"),
    pytest.param(FOUNDATION, "f.info('child line')\nsys.exit(3)", 3,
                 id="foundation-sys-exit-status"),
    pytest.param(FOUNDATION, "f.info('child line')\nraise ValueError('boom')", 1,
                 id="foundation-uncaught-exception"),
    pytest.param(FOUNDATION, "f.info('child line')\nf.shutdown_logging()\nsys.exit(0)",
                 0, id="foundation-shutdown-in-child"),
    pytest.param(VELQUIST, "f.info('child line')\nsys.exit(0)", 0,
                 id="velquist-imported"),
    pytest.param(HAL_MOTOR, "import zintra.foundation as f\nf.initialize_logging()\n"
                 "f.info('child line')\nsys.exit(0)", 0, id="hal-motor-deleted"),
])
def test_forked_child_ends_normally_and_logs(run_forked, parent, child, status):
    result = run_forked(parent, child)
    assert result.returncode == 0, result.stderr
    assert "CHILD HUNG" not in result.stdout
    assert f"CHILD STATUS {status}\n" in result.stdout, result.stdout + result.stderr
    assert "terminate called" not in result.stderr
    assert len(result.log_lines("| child line")) == 1, result.log


@pytest.mark.parametrize("prelude", ["", "import zintra.hal"], ids=["foundation", "hal"])
def test_pool_workers_lines_reach_the_file(run_python, prelude):
    # Pool workers leave with os._exit: a line still in a buffer then would be lost.
    child = run_python(f"""
        import multiprocessing
        import zintra.foundation as f
        {prelude}
        f.initialize_logging()
        def work(i):
            f.info(f"worker line {{i}}")
            return i
        pool = multiprocessing.get_context("fork").Pool(2)
        assert pool.map(work, range(20)) == list(range(20))
        pool.close()
        pool.join()
    """, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.count("| worker line ") == 20
    assert sorted(int(line.rsplit(" ", 1)[1]) for line in child.log_lines("| worker line ")) \
        == list(range(20))


def test_a_parent_and_child_rotating_at_once_without_the_shared_record_rotate_once(
        run_python, tmp_path):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    # Nowhere to keep the writers' shared record: only the rotation lock keeps the two apart.
    (logs / "corvex.log.lock").mkdir()
    rounds = 20
    child = run_python(f"""
        import json, mmap, os, time
        import zintra.foundation as f
        LIMIT = 5_242_880
        log = ".zintra/logs/corvex.log"
        f.initialize_logging()
        # Byte 0: the round the parent started; byte 1: the round the child finished.
        turn = mmap.mmap(-1, 2)
        pid = os.fork()
        for r in range(1, {rounds} + 1):
            if pid:
                # Just below the limit: the next line of either process rotates the file.
                with open(log, "ab") as pad:
                    pad.write(b"p" * (LIMIT - 100 - os.path.getsize(log) - 1) + b"\\n")
                turn[0] = r
            else:
                while turn[0] != r:
                    pass
            f.info(f"{{'child' if pid == 0 else 'parent'}} {{r}} " + "x" * 150)
            if pid == 0:
                turn[1] = r
                continue
            while turn[1] != r:
                time.sleep(0)
            sizes = {{name: os.path.getsize(f".zintra/logs/{{name}}")
                     for name in os.listdir(".zintra/logs") if name.endswith(".log")}}
            newest = b"".join(open(f".zintra/logs/{{name}}", "rb").read()
                              for name in ("corvex.1.log", "corvex.log") if name in sizes)
            lines = [who for who in ("parent", "child")
                     if newest.count(f"| {{who}} {{r}} ".encode() + b"x" * 150 + b"\\n") == 1]
            print(json.dumps({{"sizes": sizes, "lines": lines}}), flush=True)
        if pid == 0:
            os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    """, cwd=tmp_path, timeout=120)
    assert child.returncode == 0, child.stderr
    rounds_seen = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    assert len(rounds_seen) == rounds
    for r, seen in enumerate(rounds_seen, start=1):
        rotated = {name: size for name, size in seen["sizes"].items() if name != "corvex.log"}
        # One rotation per round: the files rotated out are all full, none was pushed out early.
        assert sorted(rotated) == [f"corvex.{k}.log" for k in range(1, min(r, 3) + 1)], (r, seen)
        assert min(rotated.values()) >= LIMIT - 4096, (r, seen)
        assert seen["lines"] == ["parent", "child"], (r, seen)
