"""Runs the shell blocks that the documentation marks as runnable.

A block is runnable when the line right before its fence is the marker

    <!-- runnable: from <folder> -->

and the fence is ```sh, ```bash or ```shell. <folder> is relative to the repository's
root (`.` is the root itself). Only marked blocks run; any other block is left alone.

Every document with runnable blocks gets a fresh copy of the tree in which
`bash scripts/demo.sh` has already run (so build/default holds the library and the
tool). Its blocks run in the order they appear, each in a new `bash` with `set -e -o
pipefail`, from its folder, with standard input closed, a HOME of its own and no
OXAUSB_* variables from the caller. A block fails the run when it exits non-zero.

Usage: python3 tests/docs/doc_blocks.py [--list] [DOC.md ...]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path, PurePosixPath
from typing import Callable, Dict, List, Optional, Sequence

REPO = Path(__file__).resolve().parents[2]
MARKER = re.compile(r"^ {0,3}<!--\s*runnable:\s*from\s+(?P<folder>\S+)\s*-->\s*$")
ANY_RUNNABLE_COMMENT = re.compile(r"^ {0,3}<!--\s*runnable\b")
SHELL_FENCE = re.compile(r"^ {0,3}(?P<fence>```+)\s*(sh|bash|shell)\s*$")
FENCE = re.compile(r"^(```+)")
BLOCK_TIMEOUT_S = 900


class MarkerError(ValueError):
    """A runnable marker that does not introduce a shell block it can run."""


@dataclass(frozen=True)
class Block:
    doc: str  # path of the document, relative to the tree
    line: int  # line of the opening fence, 1-based
    folder: str  # where the block runs, relative to the tree
    script: str

    @property
    def where(self) -> str:
        return f"{self.doc}:{self.line}"


def _checked_folder(folder: str, where: str) -> str:
    path = PurePosixPath(folder)
    if path.is_absolute() or ".." in path.parts:
        raise MarkerError(f"{where}: the folder must lie inside the tree: {folder}")
    return str(path)


def parse_blocks(doc: str, text: str) -> List[Block]:
    """The runnable blocks of one document, in order; MarkerError for a misplaced marker."""
    lines = text.splitlines()
    blocks: List[Block] = []
    in_fence: Optional[str] = None
    index = 0
    while index < len(lines):
        line = lines[index]
        if in_fence is not None:
            if line.strip() == in_fence:
                in_fence = None
            index += 1
            continue
        fence = FENCE.match(line.strip())
        if fence:
            in_fence = fence.group(1)
            index += 1
            continue
        if ANY_RUNNABLE_COMMENT.match(line):
            where = f"{doc}:{index + 1}"
            marker = MARKER.match(line)
            if not marker:
                raise MarkerError(f"{where}: write the marker as <!-- runnable: from <folder> -->")
            opening = SHELL_FENCE.match(lines[index + 1]) if index + 1 < len(lines) else None
            if not opening:
                raise MarkerError(f"{where}: the marker must be followed at once by ```sh, ```bash or ```shell")
            closing = opening.group("fence")
            body: List[str] = []
            end = index + 2
            while end < len(lines) and lines[end].strip() != closing:
                body.append(lines[end])
                end += 1
            if end == len(lines):
                raise MarkerError(f"{where}: the block is never closed")
            folder = _checked_folder(marker.group("folder"), where)
            blocks.append(Block(doc, index + 2, folder, "\n".join(body) + "\n"))
            index = end + 1
            continue
        index += 1
    return blocks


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


def copy_sources(source: Path, target: Path) -> None:
    for name in source_files(source):
        destination = target / name
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, destination, follow_symlinks=False)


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


def run_block(block: Block, tree: Path, environment: Dict[str, str]) -> Outcome:
    folder = tree / block.folder
    started = time.monotonic()
    if not folder.is_dir():
        return Outcome(block, 127, f"the folder {block.folder} does not exist in the tree\n", 0.0)
    try:
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block.script], cwd=folder,
                              env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=BLOCK_TIMEOUT_S)
        return Outcome(block, done.returncode, done.stdout, time.monotonic() - started)
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout or ""
        if isinstance(output, bytes):
            output = output.decode(errors="replace")
        return Outcome(block, 124, output + f"\n(timed out after {BLOCK_TIMEOUT_S} s)\n",
                       time.monotonic() - started)


Prepare = Callable[[Path], None]


def run_demo(tree: Path) -> None:
    """The state every document starts from: the demo has run (library and tool built)."""
    done = subprocess.run(["bash", "scripts/demo.sh"], cwd=tree, env=block_environment(tree.parent / "home"),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", timeout=BLOCK_TIMEOUT_S)
    if done.returncode != 0:
        raise RuntimeError(f"scripts/demo.sh failed ({done.returncode}) in the fresh copy:\n{done.stdout}")


def run_documents(source: Path, docs: Sequence[str], prepare: Optional[Prepare] = run_demo,
                  report: Callable[[str], None] = print) -> List[Outcome]:
    """Runs every marked block of `docs` (paths relative to `source`); returns each block's outcome."""
    per_doc = [(doc, parse_blocks(doc, (source / doc).read_text(encoding="utf-8"))) for doc in docs]
    per_doc = [(doc, blocks) for doc, blocks in per_doc if blocks]
    outcomes: List[Outcome] = []
    if not per_doc:
        return outcomes
    with tempfile.TemporaryDirectory(prefix="oxausb-docs-") as scratch:
        # Each document gets its copy at the same path, so that the build tree's
        # absolute paths (CMake's cache, run paths) stay valid in every copy.
        tree, pristine, home = Path(scratch, "tree"), Path(scratch, "pristine"), Path(scratch, "home")
        copy_sources(source, tree)
        if prepare is not None:
            home.mkdir()
            prepare(tree)
        shutil.move(str(tree), pristine)
        for doc, blocks in per_doc:
            shutil.copytree(pristine, tree, symlinks=True)
            shutil.rmtree(home, ignore_errors=True)
            home.mkdir()
            environment = block_environment(home)
            for block in blocks:
                outcome = run_block(block, tree, environment)
                outcomes.append(outcome)
                state = "ok" if outcome.returncode == 0 else f"FAILED (exit {outcome.returncode})"
                report(f"{block.where} from {block.folder}: {state} in {outcome.seconds:.1f} s")
                if outcome.returncode != 0:
                    report(f"--- block ---\n{block.script}--- output ---\n{outcome.output}---")
            shutil.rmtree(tree)
    return outcomes


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("docs", nargs="*", help="documents relative to the repository (default: every *.md)")
    parser.add_argument("--list", action="store_true", help="list the runnable blocks and run nothing")
    arguments = parser.parse_args(argv)
    docs = arguments.docs or documents(REPO)
    try:
        if arguments.list:
            for doc in docs:
                for block in parse_blocks(doc, (REPO / doc).read_text(encoding="utf-8")):
                    print(f"{block.where} from {block.folder}")
            return 0
        outcomes = run_documents(REPO, docs)
    except MarkerError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    failed = [o for o in outcomes if o.returncode != 0]
    print(f"{len(outcomes) - len(failed)} of {len(outcomes)} runnable blocks ran")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
