"""The shared set-up of the suite itself."""

import pathlib
import signal

import pytest

CONFTEST_DIR = pathlib.Path(__file__).resolve().parent


def test_a_session_that_loads_hal_leaves_no_log_folder_where_it_started(run_python):
    # pytest returns to its starting folder when the session ends, before the interpreter exits
    # and zintra.hal logs its motor shutdown.
    child = run_python(f"""
        import pathlib, sys
        import pytest
        sys.path.insert(0, {str(CONFTEST_DIR)!r})
        pathlib.Path("test_loads_hal.py").write_text("import zintra.hal\\n\\ndef test_it():\\n    pass\\n")
        print("EXIT", int(pytest.main(["-q", "-p", "conftest", "-p", "no:cacheprovider",
                                       "test_loads_hal.py"])))
    """)
    assert child.returncode == 0, child.stderr
    assert "EXIT 0" in child.stdout.splitlines(), child.stdout
    assert "Mock Motor disableAll executed" in child.stdout + child.stderr
    assert not (child.cwd / ".zintra").exists()


# A test file for a session of its own, then the session through the suite's conftest; prints its
# output and "EXIT <status>".
MARKED_SESSION = """
import pathlib, sys
import pytest
sys.path.insert(0, {conftest!r})
pathlib.Path("test_marked.py").write_text({tests!r})
print("EXIT", int(pytest.main(["-p", "conftest", "-p", "no:cacheprovider", "-v", "-rs", *{args!r},
                               "test_marked.py"])))
"""

SERIAL = """
import pytest

def test_beside_it():
    pass

@pytest.mark.serial("fills the disk that the other tests write to")
def test_alone():
    pass
"""


@pytest.mark.parametrize("tests, args, status, expected", [
    pytest.param(SERIAL, [], 0, ["test_beside_it PASSED", "test_alone PASSED"], id="no-workers"),
    pytest.param(SERIAL, ["-n", "2"], 0, [
        "SKIPPED [1] test_marked.py:7: serial, not in a parallel worker (-m serial without -n): "
        "fills the disk that the other tests write to", "1 passed, 1 skipped"],
        id="serial-test-in-a-worker"),
    pytest.param(SERIAL, ["-m", "serial"], 0, ["test_alone PASSED", "1 passed, 1 deselected"],
                 id="serial-part"),
    # The workers report what they ran, not what they deselected.
    pytest.param(SERIAL, ["-n", "2", "-m", "not serial"], 0,
                 ["[gw", "PASSED test_marked.py::test_beside_it", "= 1 passed in"],
                 id="parallel-part"),
    pytest.param(SERIAL.replace('"fills the disk that the other tests write to"', ""), [], 4,
                 ["test_marked.py::test_alone: @pytest.mark.serial needs the reason"],
                 id="serial-without-a-reason"),
    pytest.param("import pytest\n\ndef test_quick():\n    pass\n\n"
                 "@pytest.mark.slow\ndef test_long():\n    pass\n", [], 0,
                 ["test_long PASSED", "test_quick PASSED"], id="slow-test-first"),
])
def test_markers_place_tests_in_the_run(run_python, tests, args, status, expected):
    child = run_python(MARKED_SESSION.format(conftest=str(CONFTEST_DIR), tests=tests, args=args))
    assert child.returncode == 0, child.stderr
    output = child.stdout + child.stderr
    assert f"EXIT {status}" in child.stdout.splitlines(), output
    positions = [output.find(text) for text in expected]
    assert -1 not in positions and positions == sorted(positions), output


# A test whose child reports whether it starts with the signal ignored.
CHILD_SIGNAL = """
import subprocess, sys

def test_it():
    out = subprocess.run([sys.executable, "-c", "import signal; "
                          "print(signal.getsignal({sig}) == signal.SIG_IGN)"],
                         capture_output=True, text=True).stdout
    assert out == "False\\n", out
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP], ids=["sigint", "sighup"])
def test_a_session_started_with_a_signal_ignored_starts_its_children_with_the_default(
        run_python, sig):
    # The session's process ignores it, as a background job of a script does SIGINT and a
    # program under nohup SIGHUP.
    child = run_python(f"""
        import pathlib, signal, sys
        import pytest
        signal.signal({int(sig)}, signal.SIG_IGN)
        sys.path.insert(0, {str(CONFTEST_DIR)!r})
        pathlib.Path("test_child.py").write_text({CHILD_SIGNAL.format(sig=int(sig))!r})
        print("EXIT", int(pytest.main(["-q", "-p", "conftest", "-p", "no:cacheprovider",
                                       "test_child.py"])))
    """)
    assert "EXIT 0" in child.stdout.splitlines(), child.stdout + child.stderr
