"""Runs the shell blocks that the documentation marks as runnable.

A block is runnable when the line right before its fence is the marker

    <!-- runnable: from <folder> -->

and the fence is ```sh, ```bash or ```shell. <folder> is relative to the repository's
root (`.` is the root itself). Only marked blocks run; any other block is left alone.
A code block that the text tells the reader to save (a program the shell blocks then
compile) is marked with <!-- saved as: <path> --> right before its fence; the path is
relative to the root, and the file is written into the copy before the blocks run.

Every document with runnable blocks gets a fresh copy of the tree in which
`bash scripts/demo.sh` has already run (so build/default holds the library and the
tool). Its blocks run in the order they appear, each in a new `bash` with `set -e -o
pipefail`, from its folder, with standard input closed, a HOME of its own and no
OXAUSB_* variables from the caller. A block fails the run when it exits non-zero, and
so does a file that the blocks (or the demo) made and that .gitignore does not cover.

Usage: python3 tests/docs/doc_blocks.py [--list] [DOC.md ...]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path, PurePosixPath
from typing import Callable, Dict, List, Optional, Sequence, Tuple

REPO = Path(__file__).resolve().parents[2]
RUN_MARKER = re.compile(r"^ {0,3}<!--\s*runnable:\s*from\s+(?P<path>\S+)\s*-->\s*$")
SAVE_MARKER = re.compile(r"^ {0,3}<!--\s*saved as:\s*(?P<path>\S+)\s*-->\s*$")
ANY_MARKER = re.compile(r"^ {0,3}<!--\s*(runnable|saved as)\b")
SHELL_FENCE = re.compile(r"^ {0,3}(?P<fence>```+)\s*(sh|bash|shell)\s*$")
ANY_FENCE = re.compile(r"^ {0,3}(?P<fence>```+)")
FENCE = re.compile(r"^(```+)")
BLOCK_TIMEOUT_S = 900


class MarkerError(ValueError):
    """A marker that is malformed, misplaced, or names a path it may not."""


@dataclass(frozen=True)
class Block:
    doc: str  # path of the document, relative to the tree
    line: int  # line of the opening fence, 1-based
    folder: str  # where the block runs, relative to the tree
    script: str

    @property
    def where(self) -> str:
        return f"{self.doc}:{self.line}"


def _checked_path(name: str, where: str) -> str:
    path = PurePosixPath(name)
    if path.is_absolute() or ".." in path.parts:
        raise MarkerError(f"{where}: the path must lie inside the tree: {name}")
    return str(path)


@dataclass(frozen=True)
class SavedFile:
    """A code block that the text tells the reader to save, as <path>."""
    doc: str
    line: int
    path: str  # relative to the tree
    text: str


@dataclass(frozen=True)
class Document:
    blocks: List[Block]
    files: List[SavedFile]


def _fenced_body(lines: List[str], opening_index: int, closing: str, where: str) -> str:
    end = opening_index + 1
    while end < len(lines) and lines[end].strip() != closing:
        end += 1
    if end == len(lines):
        raise MarkerError(f"{where}: the block is never closed")
    return "\n".join(lines[opening_index + 1:end]) + "\n"


def parse_document(doc: str, text: str) -> Document:
    """The runnable blocks and saved files of one document, in order; MarkerError for a
    misplaced marker."""
    lines = text.splitlines()
    document = Document([], [])
    in_fence: Optional[str] = None
    for index, line in enumerate(lines):
        if in_fence is not None:
            if line.strip() == in_fence:
                in_fence = None
            continue
        fence = FENCE.match(line.strip())
        if fence:
            in_fence = fence.group(1)
            continue
        if not ANY_MARKER.match(line):
            continue
        where = f"{doc}:{index + 1}"
        following = lines[index + 1] if index + 1 < len(lines) else ""
        marker = RUN_MARKER.match(line) or SAVE_MARKER.match(line)
        if not marker:
            raise MarkerError(f"{where}: write the marker as <!-- runnable: from <folder> --> "
                              "or <!-- saved as: <path> -->")
        runnable = marker.re is RUN_MARKER
        opening = (SHELL_FENCE if runnable else ANY_FENCE).match(following)
        if not opening:
            wanted = "```sh, ```bash or ```shell" if runnable else "a fenced block"
            raise MarkerError(f"{where}: the marker must be followed at once by {wanted}")
        body = _fenced_body(lines, index + 1, opening.group("fence"), where)
        path = _checked_path(marker.group("path"), where)
        if runnable:
            document.blocks.append(Block(doc, index + 2, path, body))
        else:
            document.files.append(SavedFile(doc, index + 2, path, body))
    return document


def documents(tree: Path) -> List[str]:
    """Every Markdown file of the tree outside build output, relative to the tree."""
    skipped = {"build", "out", "dist", ".git", ".venv", "node_modules"}
    found = []
    for path in tree.rglob("*.md"):
        relative = path.relative_to(tree)
        if skipped.isdisjoint(relative.parts[:-1]) and not any(p.startswith("build-") for p in relative.parts):
            found.append(relative.as_posix())
    return sorted(found)


def source_files(tree: Path) -> List[str]:
    """The files a fresh checkout has: git's tracked and new files, or everything outside build output."""
    try:
        listed = subprocess.run(
            ["git", "-C", str(tree), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True).stdout
        return [name for name in listed.split("\0") if name and (tree / name).is_file()]
    except (OSError, subprocess.CalledProcessError):
        skipped = {"build", "out", "dist", ".git", ".venv"}
        return [p.relative_to(tree).as_posix() for p in tree.rglob("*")
                if p.is_file() and skipped.isdisjoint(p.relative_to(tree).parts)]


def copy_sources(source: Path, target: Path, names: Sequence[str]) -> None:
    for name in names:
        destination = target / name
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, destination, follow_symlinks=False)


def save_files(files: Sequence[SavedFile], tree: Path) -> None:
    for saved in files:
        target = tree / saved.path
        if target.exists():
            raise MarkerError(f"{saved.doc}:{saved.line}: {saved.path} is a file of the tree already")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(saved.text, encoding="utf-8")


def block_environment(home: Path) -> Dict[str, str]:
    environment = {k: v for k, v in os.environ.items() if not k.startswith("OXAUSB_")}
    environment.pop("VIRTUAL_ENV", None)
    environment["HOME"] = str(home)
    return environment


@dataclass(frozen=True)
class Outcome:
    block: Block
    returncode: int
    output: str
    seconds: float


def run_in_own_group(command: List[str], cwd: Path, environment: Dict[str, str]) -> Tuple[int, str]:
    """Runs `command` in a process group of its own, its output in a file (so that a
    process it leaves behind cannot hold a pipe open); returns the exit code and the
    output. What the command left running in its group is ended afterwards."""
    with tempfile.TemporaryFile() as output:
        process = subprocess.Popen(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            returncode = process.wait(timeout=BLOCK_TIMEOUT_S)
            note = ""
        except subprocess.TimeoutExpired:
            returncode, note = 124, f"\n(timed out after {BLOCK_TIMEOUT_S} s)\n"
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)  # the group this call made, by its id
            except ProcessLookupError:
                pass
            process.wait()
        output.seek(0)
        return returncode, output.read().decode(errors="replace") + note


def run_block(block: Block, tree: Path, environment: Dict[str, str]) -> Outcome:
    folder = tree / block.folder
    started = time.monotonic()
    if not folder.is_dir():
        return Outcome(block, 127, f"the folder {block.folder} does not exist in the tree\n", 0.0)
    returncode, output = run_in_own_group(["bash", "-e", "-o", "pipefail", "-c", block.script],
                                          folder, environment)
    return Outcome(block, returncode, output, time.monotonic() - started)


Prepare = Callable[[Path], None]


def not_ignored(source: Path, tree: Path, sources: Sequence[str]) -> List[str]:
    """The files in `tree` that are not the sources and that git in `source` would not
    ignore: what the documented commands made and .gitignore does not cover. Empty when
    `source` is not a git checkout."""
    known = set(sources)
    made = sorted(p.relative_to(tree).as_posix() for p in tree.rglob("*")
                  if (p.is_file() or p.is_symlink()) and p.relative_to(tree).as_posix() not in known)
    if not made:
        return []
    try:
        checked = subprocess.run(["git", "-C", str(source), "check-ignore", "--no-index", "-z", "--stdin"],
                                 input="\0".join(made) + "\0", capture_output=True, text=True)
    except OSError:
        return []
    if checked.returncode not in (0, 1):  # 1: nothing is ignored; anything else: not a checkout
        return []
    ignored = set(checked.stdout.split("\0"))
    return [name for name in made if name not in ignored]


@dataclass(frozen=True)
class Run:
    outcomes: List[Outcome]
    not_ignored: List[str]  # "<doc>: <file>" made by the commands, not covered by .gitignore

    @property
    def passed(self) -> bool:
        return all(o.returncode == 0 for o in self.outcomes) and not self.not_ignored


def run_demo(tree: Path) -> None:
    """The state every document starts from: the demo has run (library and tool built)."""
    returncode, output = run_in_own_group(["bash", "scripts/demo.sh"], tree,
                                          block_environment(tree.parent / "home"))
    if returncode != 0:
        raise RuntimeError(f"scripts/demo.sh failed ({returncode}) in the fresh copy:\n{output}")


def run_documents(source: Path, docs: Sequence[str], prepare: Optional[Prepare] = run_demo,
                  report: Callable[[str], None] = print) -> Run:
    """Runs every marked block of `docs` (paths relative to `source`): each block's outcome,
    and the files the blocks (or the demo before them) made that .gitignore does not cover."""
    per_doc = [(doc, parse_document(doc, (source / doc).read_text(encoding="utf-8"))) for doc in docs]
    per_doc = [(doc, parsed) for doc, parsed in per_doc if parsed.blocks]
    outcomes: List[Outcome] = []
    uncovered: List[str] = []
    if not per_doc:
        return Run(outcomes, uncovered)
    sources = source_files(source)
    with tempfile.TemporaryDirectory(prefix="oxausb-docs-") as scratch:
        # Each document gets its copy at the same path, so that the build tree's
        # absolute paths (CMake's cache, run paths) stay valid in every copy.
        tree, pristine, home = Path(scratch, "tree"), Path(scratch, "pristine"), Path(scratch, "home")
        copy_sources(source, tree, sources)
        if prepare is not None:
            home.mkdir()
            prepare(tree)
        shutil.move(str(tree), pristine)
        for doc, parsed in per_doc:
            shutil.copytree(pristine, tree, symlinks=True)
            shutil.rmtree(home, ignore_errors=True)
            home.mkdir()
            save_files(parsed.files, tree)
            environment = block_environment(home)
            for block in parsed.blocks:
                outcome = run_block(block, tree, environment)
                outcomes.append(outcome)
                state = "ok" if outcome.returncode == 0 else f"FAILED (exit {outcome.returncode})"
                report(f"{block.where} from {block.folder}: {state} in {outcome.seconds:.1f} s")
                if outcome.returncode != 0:
                    report(f"--- block ---\n{block.script}--- output ---\n{outcome.output}---")
            left = not_ignored(source, tree, sources)
            uncovered += [f"{doc}: {name}" for name in left]
            for name in left[:10]:
                report(f"{doc}: its commands made {name}, which .gitignore does not cover")
            if len(left) > 10:
                report(f"{doc}: ... and {len(left) - 10} more files that .gitignore does not cover")
            shutil.rmtree(tree)
    return Run(outcomes, uncovered)


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("docs", nargs="*", help="documents relative to the repository (default: every *.md)")
    parser.add_argument("--list", action="store_true", help="list the runnable blocks and run nothing")
    arguments = parser.parse_args(argv)
    docs = arguments.docs or documents(REPO)
    try:
        if arguments.list:
            for doc in docs:
                parsed = parse_document(doc, (REPO / doc).read_text(encoding="utf-8"))
                for saved in parsed.files:
                    print(f"{saved.doc}:{saved.line} saved as {saved.path}")
                for block in parsed.blocks:
                    print(f"{block.where} from {block.folder}")
            return 0
        run = run_documents(REPO, docs)
    except MarkerError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    failed = [o for o in run.outcomes if o.returncode != 0]
    print(f"{len(run.outcomes) - len(failed)} of {len(run.outcomes)} runnable blocks ran"
          + (f"; {len(run.not_ignored)} files made and not covered by .gitignore" if run.not_ignored else ""))
    return 0 if run.passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
