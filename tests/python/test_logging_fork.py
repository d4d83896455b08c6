"""Logging in forked children: whatever the parent started, the child ends as the parent would
and its lines reach the log file."""

import pytest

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
