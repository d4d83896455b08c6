"""The README's quick start runs as it stands and prints what the README says it prints."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def fenced_blocks(text):
    """(language, body) of every fenced block, in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


def test_quick_start_runs_as_written(run_python, tmp_path):
    blocks = fenced_blocks(README.read_text())
    python = [i for i, (language, _) in enumerate(blocks) if language == "python"]
    assert len(python) == 1, "the README holds one Python block, the quick start"
    index = python[0]
    assert index + 1 < len(blocks) and blocks[index + 1][0] == "text", \
        "the quick start is followed by the text block of what it prints"
    program, printed = blocks[index][1], blocks[index + 1][1]

    # Run as a reader would: saved as quickstart.py and started in a folder of its own, where its
    # log folder lands.
    (tmp_path / "quickstart.py").write_text(program)
    result = run_python("import runpy; runpy.run_path('quickstart.py', run_name='__main__')",
                        cwd=tmp_path)

    assert result.returncode == 0, result.stdout + result.stderr
    output = result.stdout.splitlines()
    for line in printed.splitlines():
        assert line in output, f"{line!r} not printed:\n{result.stdout}"
    assert (tmp_path / ".zintra" / "logs" / "corvex.log").exists()
