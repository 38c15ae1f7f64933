"""A small disk of a test's own, to fill up: a tmpfs mounted on a fresh
folder, unmounted and removed afterwards. Shared by the suites that end a
run on a full disk (tests/tool, tests/scope), each with the size it needs.

A suite reaches it by putting this folder on sys.path."""

from __future__ import annotations

import subprocess
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest


@contextmanager
def small_disk(size: str, prefix: str) -> Iterator[Path]:
    """A tmpfs of `size` (mount's words: "256k", "1m") on a new folder named
    from `prefix`; the test is skipped where mounting is not permitted."""
    mount_point = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                  str(mount_point)], capture_output=True, check=False)
    except FileNotFoundError:
        mounted = None
    if mounted is None or mounted.returncode != 0:
        mount_point.rmdir()
        pytest.skip("cannot mount a tmpfs here (needs root and mount permission)")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=False)
        mount_point.rmdir()
