"""The shared set-up of the suite itself."""

import pathlib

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
