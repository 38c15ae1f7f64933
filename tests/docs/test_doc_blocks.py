"""The documentation's runnable shell blocks: the marker's rules, and every marked block run."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import List

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import doc_blocks  # noqa: E402
from doc_blocks import MarkerError, parse_document  # noqa: E402

FENCE = "```"


def doc(text: str) -> str:
    return textwrap.dedent(text).replace("'''", FENCE)


@pytest.mark.parametrize("text, expected", [
    (doc("""\
        <!-- runnable: from . -->
        '''sh
        echo one
        '''
        '''sh
        echo not marked
        '''
        <!-- runnable: from python -->
        '''bash
        echo two
        echo three
        '''
        """), [(2, ".", "echo one\n"), (9, "python", "echo two\necho three\n")]),
    # A marker shown inside another block is an example, not a marker.
    (doc("""\
        '''markdown
        <!-- runnable: from . -->
        '''sh
        '''
        """), []),
    # Mentions in prose or in an indented code block are not markers; ./ and a trailing
    # slash are the same folder.
    (doc("""\
        Mark a block with `<!-- runnable: from <folder> -->`, as in

            <!-- runnable: from . -->

        <!-- runnable: from ./examples/csharp/ -->
        '''shell
        true
        '''
        """), [(6, "examples/csharp", "true\n")]),
])
def test_marked_shell_blocks_are_found(text: str, expected: List[tuple]) -> None:
    blocks = parse_document("DOC.md", text).blocks
    assert [(b.line, b.folder, b.script) for b in blocks] == expected


@pytest.mark.parametrize("text, complaint", [
    (doc("<!-- runnable: from . -->\n\n'''sh\ntrue\n'''\n"), "followed at once"),
    (doc("<!-- runnable: from . -->\n'''python\nprint()\n'''\n"), "followed at once"),
    (doc("<!-- runnable: . -->\n'''sh\ntrue\n'''\n"), "write the marker as"),
    (doc("<!-- runnable: from ../elsewhere -->\n'''sh\ntrue\n'''\n"), "inside the tree"),
    (doc("<!-- runnable: from /tmp -->\n'''sh\ntrue\n'''\n"), "inside the tree"),
    (doc("<!-- runnable: from . -->\n'''sh\ntrue\n"), "never closed"),
    (doc("<!-- saved as: a.c -->\nint x;\n"), "followed at once by a fenced block"),
    (doc("<!-- saved as: ../a.c -->\n'''c\nint x;\n'''\n"), "inside the tree"),
])
def test_a_misplaced_marker_is_an_error(text: str, complaint: str) -> None:
    with pytest.raises(MarkerError, match=complaint):
        parse_document("DOC.md", text)


def test_blocks_run_in_order_from_their_folder_in_a_copy(tmp_path: Path) -> None:
    source = tmp_path / "source"
    (source / "sub").mkdir(parents=True)
    (source / "sub" / "data.txt").write_text("data\n")
    (source / "GUIDE.md").write_text(doc("""\
        <!-- saved as: sub/program.txt -->
        '''c
        saved
        '''
        <!-- runnable: from sub -->
        '''sh
        grep -q saved program.txt
        cat data.txt > made.txt
        echo "$HOME" > home.txt
        '''
        <!-- runnable: from . -->
        '''sh
        test -f sub/made.txt
        '''
        <!-- runnable: from . -->
        '''sh
        false
        echo not reached
        '''
        """))
    outcomes = doc_blocks.run_documents(source, ["GUIDE.md"], prepare=None, report=lambda _: None).outcomes
    assert [o.returncode for o in outcomes] == [0, 0, 1]
    assert "not reached" not in outcomes[2].output
    assert not (source / "sub" / "made.txt").exists()  # the blocks ran in a copy


def test_a_failing_pipeline_fails_the_block(tmp_path: Path) -> None:
    (tmp_path / "A.md").write_text(doc("<!-- runnable: from . -->\n'''sh\nfalse | cat\n'''\n"))
    outcomes = doc_blocks.run_documents(tmp_path, ["A.md"], prepare=None, report=lambda _: None).outcomes
    assert [o.returncode for o in outcomes] == [1]


def running(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def test_what_a_block_leaves_running_is_ended(tmp_path: Path) -> None:
    pid_file = tmp_path / "pid"
    (tmp_path / "A.md").write_text(doc(f"<!-- runnable: from . -->\n'''sh\nsleep 600 &\necho $! > {pid_file}\n'''\n"))
    outcomes = doc_blocks.run_documents(tmp_path, ["A.md"], prepare=None, report=lambda _: None).outcomes
    assert [o.returncode for o in outcomes] == [0]  # not held until the time-out (124)
    pid = int(pid_file.read_text())
    for _ in range(600):  # a killed process may take a moment to go
        if not running(pid):
            break
        time.sleep(0.1)
    assert not running(pid)


def test_files_the_commands_make_must_be_ignored(tmp_path: Path) -> None:
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", str(tmp_path)]
    subprocess.run(git + ["init", "-q"], check=True)
    (tmp_path / ".gitignore").write_text("/out/\n")
    (tmp_path / "A.md").write_text(doc("""\
        <!-- runnable: from . -->
        '''sh
        mkdir -p out sub && touch out/ignored.csv sub/left.csv
        '''
        """))
    subprocess.run(git + ["add", "-A"], check=True)
    run = doc_blocks.run_documents(tmp_path, ["A.md"], prepare=None, report=lambda _: None)
    assert [o.returncode for o in run.outcomes] == [0]
    assert run.not_ignored == ["A.md: sub/left.csv"]
    assert not run.passed


def test_every_runnable_block_of_the_docs_runs() -> None:
    """The real documents: each from a fresh copy in which the demo has run."""
    done = subprocess.run([sys.executable, str(Path(doc_blocks.__file__))], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace",
                          stdin=subprocess.DEVNULL, timeout=3600)
    print(done.stdout)
    assert done.returncode == 0, done.stdout
