"""The logging API of zintra.foundation.

The surface (Level, signatures, docstrings, argument checks) is checked in this process, which
never starts logging; everything that touches the logging state runs in a child interpreter.
"""

import os
import re
import textwrap

import pytest

import zintra.foundation as f

NO_CORE = "logging::init() must be called before using logging::core()"
# Every column at its exact width, and no second line start inside the message, so that a
# fragment of a line glued to the next one never matches.
LINE_START = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| "
LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \| (?=[ \d.-]{9}s \| )( *-?\d+\.\d{3})s"
    r" \| (?=[a-z ]{8} \| )(trace|debug|info|warning|error|critical|off) *"
    rf" \| ([^|]{{30,}}) \| ((?:(?!{LINE_START}).)*)$")
EMPTY_COLUMN = " " * 30
LEVELS = ["trace", "debug", "info", "warn", "error", "critical", "off"]
FUNCTIONS = [
    "initialize_logging", "shutdown_logging", "initialize_timer", "set_global_level",
    "set_file_level", "clear_file_level", "clear_filters", "debug", "info", "warn", "error",
    "set_package_level", "clear_package_level", "_log_filtered",
]
ANALOG = "/build/modules/corvex-hal/src/Analog"


def parse(line):
    """(date, elapsed seconds, level name, source column, message) of one log line."""
    m = LINE.match(line)
    assert m, line
    return m[1], float(m[2]), m[3], m[4], m[5]


def messages(child, needle=""):
    return [parse(line)[4] for line in child.log_lines(needle)]


def child_ok(run_python, code, **kwargs):
    child = run_python("import zintra.foundation as f\nfrom zintra.foundation import Level\n"
                       + textwrap.dedent(code), **kwargs)
    assert child.returncode == 0, child.stderr
    return child


# --- Level -----------------------------------------------------------------------------------

def test_level_members_in_order_without_docstrings():
    assert [(name, m.value) for name, m in f.Level.__members__.items()] == [
        (name, value) for value, name in enumerate(LEVELS)]
    assert f.Level.__doc__ == "Members:\n\n" + "\n\n".join("  " + n for n in LEVELS)


def test_level_is_scoped():
    for name in ("trace", "critical", "off"):
        assert not hasattr(f, name)
    for name in ("debug", "info", "warn", "error"):
        assert callable(getattr(f, name)) and not isinstance(getattr(f, name), f.Level)


@pytest.mark.parametrize("expression, expected", [
    ("Level(3) == Level.warn", True),
    ("Level.warn == 3", False),
    ("Level.warn != 3", True),
    ("int(Level.warn) == 3", True),
    ("[10, 11, 12, 13][Level.warn]", 13),
    ("Level.error.name", "error"),
    ("Level.critical.value", 5),
    ("Level(7).value", 7),
    ("Level(7) == Level.off", False),
    ("len({Level.info, Level(2)})", 1),
])
def test_level_conversions_and_equality(expression, expected):
    assert eval(expression, {"Level": f.Level}) == expected


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_level_has_no_ordering(op):
    with pytest.raises(TypeError):
        eval(f"Level.info {op} Level.warn", {"Level": f.Level})


# --- Functions -------------------------------------------------------------------------------

D12 = """
        Set the log level for all source files whose path contains the given substring.

        Package filters are checked after file-specific filters (set_file_level).
        A path fragment such as "corvex-motion" (a native module) or "corvex/step/motion"
        (a Python package) selects a whole group of files at once.

        Args:
            package: A substring to match against the full source file path
            level: The minimum log level for matching files
    """

SIGNATURES_AND_DOCS = [
    ("initialize_logging", "()", "Initialize and enable the logging system"),
    ("shutdown_logging", "()",
     "Flush and tear down the logger so that no further log calls touch spdlog"),
    ("initialize_timer", "()", "Initialize the timer for elapsed time logging"),
    ("set_global_level", "(level: zintra.foundation.Level)",
     "\n        Set the global runtime log level. Messages below this level are filtered.\n\n"
     "        Args:\n            level: The minimum log level to display (e.g., Level.trace, "
     "Level.debug, Level.info)\n    "),
    ("set_file_level", "(filename: str, level: zintra.foundation.Level)",
     "\n        Set the log level for a specific source file (by basename).\n\n        Args:\n"
     "            filename: The source file basename (e.g., \"fused_odometry\")\n"
     "            level: The minimum log level for this file\n    "),
    ("clear_file_level", "(filename: str)",
     "\n        Remove the log level filter for a specific source file.\n\n        Args:\n"
     "            filename: The source file basename to clear\n    "),
    ("clear_filters", "()",
     "\n        Clear all file-specific filters and reset global level to INFO.\n    "),
    ("debug", "(message: str)", "\n        Log a message with severity level debug\n    "),
    ("info", "(message: str)", "\n        Log a message with severity level info\n    "),
    ("warn", "(message: str)", "\n        Log a message with severity level warn\n    "),
    ("error", "(message: str)", "\n        Log a message with severity level error\n    "),
    ("set_package_level", "(package: str, level: zintra.foundation.Level)", D12),
    ("clear_package_level", "(package: str)",
     "\n        Remove the log level filter for a package substring.\n\n        Args:\n"
     "            package: The package substring to clear\n    "),
    ("_log_filtered", "(level: zintra.foundation.Level, filepath: str, message: str)",
     "\n        Log a message with file-based filtering (internal use).\n\n"
     "        Checks is_enabled_for(level, filepath) before logging, supporting both\n"
     "        per-file filtering (set_file_level) and package filtering (set_package_level).\n\n"
     "        Args:\n            level: The log level\n"
     "            filepath: The full source file path (used for filtering and display)\n"
     "            message: The log message\n    "),
]


def test_registration_order():
    names = list(vars(f))
    logging_names = ["Level"] + FUNCTIONS
    assert [n for n in names if n in logging_names] == logging_names
    # Second in the module body: after the PID controller classes, before the other records.
    assert names.index("PidController") < names.index("Level")
    assert names.index("_log_filtered") < names.index("PidGains")


@pytest.mark.parametrize("name, signature, doc", SIGNATURES_AND_DOCS,
                         ids=[row[0] for row in SIGNATURES_AND_DOCS])
def test_signature_and_docstring(name, signature, doc):
    assert getattr(f, name).__doc__ == f"{name}{signature} -> None\n\n{doc}\n"


@pytest.mark.parametrize("call", [
    "f.set_global_level(3)",
    "f.set_global_level(None)",
    "f.set_global_level()",
    "f.set_global_level(levels=Level.info)",
    "f.set_file_level(None, Level.info)",
    "f.set_file_level('Analog', 2)",
    "f.clear_file_level(None)",
    "f.set_package_level(None, Level.info)",
    "f.set_package_level('corvex', '3')",
    "f.clear_package_level(None)",
    "f._log_filtered(2, 'p', 'm')",
    "f._log_filtered(None, 'p', 'm')",
    "f._log_filtered(Level.info, 5, 'm')",
    "f._log_filtered(Level.info, 'p')",
    "f.debug(5)",
    "f.error()",
    "f.initialize_logging(True)",
    # Text is str only: bytes and bytearray are refused like any other object.
    "f.debug(b'x')",
    "f.info(bytearray(b'x'))",
    "f.warn(b'\\xff')",
    "f.error(b'x')",
    "f.set_file_level(b'drive', Level.info)",
    "f.clear_file_level(bytearray(b'drive'))",
    "f.set_package_level(b'corvex', Level.info)",
    "f.clear_package_level(b'corvex')",
    "f._log_filtered(Level.error, b'/build/corvex/x', 'm')",
    "f._log_filtered(Level.error, 'p', bytearray(b'\\xff'))",
    "f.set_file_level('\\ud800', Level.info)",
])
def test_wrong_arguments_raise_type_error_before_any_call(call):
    # A call that got through would start logging in this process's working directory.
    existed = os.path.exists(".zintra")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        eval(call, {"f": f, "Level": f.Level})
    assert os.path.exists(".zintra") == existed


# --- Start, shutdown, restart ----------------------------------------------------------------

def test_direct_writers_fail_before_start_and_create_nothing(run_python):
    child = child_ok(run_python, f"""
        import os
        for write in (f.debug, f.info, f.warn, f.error):
            try:
                write('x')
            except RuntimeError as e:
                assert str(e) == {NO_CORE!r}, e
            else:
                raise AssertionError(write)
        f.set_global_level(Level.trace)
        f.set_file_level('Analog', Level.error)
        f.clear_filters()
        assert not os.path.exists('.zintra')
    """)
    assert child.stdout == ""


def test_start_writes_one_start_line_to_console_and_file(run_python):
    child = child_ok(run_python, "f.initialize_logging()\nf.initialize_logging()\n")
    lines = child.log_lines()
    assert len(lines) == 1
    _, elapsed, level, column, message = parse(lines[0])
    assert (level, column) == ("info", EMPTY_COLUMN)
    assert lines[0].split(" | ")[1] == f"{elapsed:9.3f}s"
    assert message == f"Logging to directory: {child.cwd.resolve() / '.zintra' / 'logs'}"
    # The same line on the console, without colour codes when stdout is no terminal; each sink
    # reads the clock itself, so only the elapsed column may differ.
    console = child.stdout.splitlines()
    assert len(console) == 1 and "\x1b" not in console[0]
    assert parse(console[0])[2:] == parse(lines[0])[2:]
    # Beside the file, the lock file that its writers share.
    assert sorted(p.name for p in (child.cwd / ".zintra" / "logs").iterdir()) == [
        "corvex.log", "corvex.log.lock"]


def test_first_filtered_call_starts_logging_even_when_dropped(run_python):
    child = child_ok(run_python, f"""
        import os
        f._log_filtered(Level.debug, {ANALOG!r}, 'dropped')
        assert os.path.isdir('.zintra/logs')
        f.debug('direct')
    """)
    assert [m for m in messages(child) if not m.startswith("Logging to")] == ["direct"]
    assert parse(child.log_lines("| direct")[0])[2:4] == ("debug", EMPTY_COLUMN)


def test_shutdown_silences_filtered_calls_for_good_and_restart_revives_core(run_python):
    child = child_ok(run_python, f"""
        f.initialize_logging()
        f.info('a')
        f.shutdown_logging()
        for write in (f.debug, f.error):
            try:
                write('never')
            except RuntimeError as e:
                assert str(e) == {NO_CORE!r}
            else:
                raise AssertionError('core() after shutdown')
        f._log_filtered(Level.error, {ANALOG!r}, 'b')
        f.set_file_level('Analog', Level.trace)
        f._log_filtered(Level.error, {ANALOG!r}, 'c')
        f.initialize_logging()
        f.info('d')
        f._log_filtered(Level.critical, {ANALOG!r}, 'e')
        f.shutdown_logging()
        f.shutdown_logging()
    """)
    found = messages(child)
    assert [m for m in found if not m.startswith("Logging to directory: ")] == ["a", "d"]
    assert len(found) == 4


def test_shutdown_before_start_keeps_filtered_logging_off(run_python):
    child = child_ok(run_python, f"""
        import os
        f.shutdown_logging()
        f._log_filtered(Level.error, {ANALOG!r}, 'filtered')
        assert not os.path.exists('.zintra')
        f.initialize_logging()
        f.warn('direct')
        f._log_filtered(Level.error, {ANALOG!r}, 'filtered again')
    """)
    assert [m for m in messages(child) if not m.startswith("Logging to")] == ["direct"]


@pytest.mark.parametrize("first_call", [
    "f.initialize_logging()",
    f"f._log_filtered(Level.info, {ANALOG!r}, 'first')",
])
def test_log_folder_failure_is_raised_once_then_spdlog_default_logger_serves(run_python, tmp_path,
                                                                             first_call):
    (tmp_path / ".zintra").write_text("a file where the folder should be")
    child = child_ok(run_python, f"""
        try:
            {first_call}
        except RuntimeError as e:
            print('raised:', e)
        else:
            raise AssertionError('no failure')
        f.initialize_logging()
        f.set_global_level(Level.trace)
        f._log_filtered(Level.warn, {ANALOG!r}, 'fallback {{}}')
        f._log_filtered(Level.debug, {ANALOG!r}, 'below the default logger level')
        try:
            f.info('x')
        except RuntimeError as e:
            assert str(e) == {NO_CORE!r}
        else:
            raise AssertionError('core() after a failed start')
    """, cwd=tmp_path)
    raised, fallback = child.stdout.splitlines()
    assert raised.startswith("raised: filesystem error: ") and "[.zintra/logs]" in raised
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\] fallback \{\}",
                        fallback)
    assert (tmp_path / ".zintra").is_file()


# --- Lines -----------------------------------------------------------------------------------

def test_messages_are_plain_text_and_stop_at_nul(run_python):
    child = child_ok(run_python, f"""
        f.initialize_logging()
        f.info('{{}} and {{}}')
        f._log_filtered(Level.info, {ANALOG!r}, '{{}} and {{:d}}')
        f.info('up to\\0 here')
        f._log_filtered(Level.warn, '/build/corvex/abc\\0/def', 'm\\0n')
        f._log_filtered(Level.warn, None, None)
        f.error(None)
    """)
    rows = [parse(line)[2:] for line in child.log_lines()[1:]]
    assert rows == [
        ("info", EMPTY_COLUMN, "{} and {}"),
        ("info", "h.Analog".ljust(30), "{} and {:d}"),
        ("info", EMPTY_COLUMN, "up to"),
        ("warning", "abc".ljust(30), "m"),
        ("warning", EMPTY_COLUMN, ""),
        ("error", EMPTY_COLUMN, ""),
    ]


def test_long_source_column_stays_whole(run_python):
    name = "n" * 40
    child = child_ok(run_python, f"f._log_filtered(Level.info, '/build/corvex/{name}', 'x')")
    assert f"| info     | {name} | x" in child.log_lines("| x")[0]


def test_every_line_is_in_the_file_when_the_call_returns_and_the_flusher_runs(run_python):
    child_ok(run_python, f"""
        import os
        def in_file(text):
            with open('.zintra/logs/corvex.log') as log:
                return text in log.read()
        def threads():
            return len(os.listdir('/proc/self/task'))
        alone = threads()
        f.initialize_logging()
        # The periodic flusher is a thread of its own, started with logging and gone after it.
        assert threads() == alone + 1
        f.debug('direct debug')
        assert in_file('direct debug')
        for level, write in [(Level.info, f.info), (Level.warn, f.warn), (Level.error, f.error)]:
            write(f'direct {{level}}')
            assert in_file(f'direct {{level}}')
            f._log_filtered(level, {ANALOG!r}, f'filtered {{level}}')
            assert in_file(f'filtered {{level}}')
        f.shutdown_logging()
        assert threads() == alone
    """)


def test_elapsed_column_restarts_with_initialize_timer(run_python):
    child = child_ok(run_python, """
        import time
        f.initialize_timer()
        time.sleep(0.5)
        f.initialize_logging()
        time.sleep(0.5)
        f.info('before')
        f.initialize_timer()
        f.info('after')
    """)
    start, before, after = (parse(line)[1] for line in child.log_lines())
    assert start < 0.5 <= before
    assert after < before


# --- Rotation --------------------------------------------------------------------------------

LIMIT = 5_242_880


@pytest.mark.parametrize("size, rotates", [(1000, False), (LIMIT - 20, True), (LIMIT + 10, True)])
def test_existing_file_is_appended_and_rotated_by_the_first_line_past_the_limit(
        run_python, tmp_path, size, rotates):
    logs = tmp_path / ".zintra" / "logs"
    logs.mkdir(parents=True)
    prefill = b"p" * (size - 1) + b"\n"
    (logs / "corvex.log").write_bytes(prefill)
    for i in (1, 2, 3):
        (logs / f"corvex.{i}.log").write_bytes(f"older {i}\n".encode())
    child = child_ok(run_python, "f.initialize_logging()", cwd=tmp_path)
    current = (logs / "corvex.log").read_bytes()
    if rotates:
        assert current.startswith(b"20") and current.count(b"\n") == 1
        assert (logs / "corvex.1.log").read_bytes() == prefill
        assert [(logs / f"corvex.{i}.log").read_text() for i in (2, 3)] == ["older 1\n",
                                                                          "older 2\n"]
    else:
        assert current.startswith(prefill) and len(current) > len(prefill)
        assert (logs / "corvex.1.log").read_text() == "older 1\n"
    assert sorted(p.name for p in logs.iterdir()) == [
        "corvex.1.log", "corvex.2.log", "corvex.3.log", "corvex.log", "corvex.log.lock"]
    assert "Logging to directory:" in child.log_lines()[-1]


# --- Filters from Python ---------------------------------------------------------------------

MOTION = "/ws/python/corvex/step/motion/drive.py"


@pytest.mark.parametrize("setup, call, written", [
    ("", f"f._log_filtered(Level.debug, {MOTION!r}, 'm')", False),
    ("f.set_package_level(package='corvex/step/motion', level=Level.warn)",
     f"f._log_filtered(Level.info, {MOTION!r}, 'm')", False),
    ("f.set_package_level('corvex/step/motion', Level.warn); f.clear_filters()",
     f"f._log_filtered(Level.info, {MOTION!r}, 'm')", True),
    ("f.set_package_level('corvex/step', Level.warn); f.clear_package_level(package='corvex/step')",
     f"f._log_filtered(Level.info, {MOTION!r}, 'm')", True),
    ("f.set_file_level(filename='drive.py', level=Level.error); "
     "f.set_package_level('motion', Level.trace)",
     f"f._log_filtered(Level.warn, {MOTION!r}, 'm')", False),
    ("f.set_file_level('drive.py', Level.error); f.clear_file_level(filename='drive.py')",
     f"f._log_filtered(Level.info, {MOTION!r}, 'm')", True),
    ("f.set_global_level(level=Level.off)", f"f._log_filtered(Level.error, {MOTION!r}, 'm')",
     False),
    ("f.set_global_level(Level.off); f.initialize_logging()", "f.error('m')", True),
    ("f.set_global_level(Level.off)", f"f._log_filtered(Level.off, {MOTION!r}, 'm')", True),
    ("f.set_global_level(Level(7))", f"f._log_filtered(Level.off, {MOTION!r}, 'm')", False),
    ("f.set_global_level(Level(7))", f"f._log_filtered(Level(7), {MOTION!r}, 'm')", True),
])
def test_filters_decide_what_the_filtered_call_writes(run_python, setup, call, written):
    child = child_ok(run_python, f"{setup}\n{call}\n")
    assert len(child.log_lines("| m")) == int(written), child.log


@pytest.mark.parametrize("level, name", [("Level.off", "off"), ("Level(7)", "info"),
                                         ("Level(-1)", "info"), ("Level.warn", "warning")])
def test_level_names_in_the_line(run_python, level, name):
    child = child_ok(run_python, f"""
        f.set_global_level(Level(-5))
        f._log_filtered({level}, {MOTION!r}, 'm')
    """)
    assert parse(child.log_lines("| m")[0])[2:4] == (name, "s.m.drive.py".ljust(30))
