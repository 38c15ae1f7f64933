"""The Windows tool's `scope` under Wine, for the tests that drive it from
the Linux side: started through wine-run.sh, its address read from its
standard error, its own process found by id, and everything it left ended."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path


def fail(text: str, log: Path) -> None:
    sys.exit(f"FAIL: {text}\n{log.read_text(errors='replace') if log.exists() else ''}")


class WineScope:
    """`TOOL scope --port 0 --record-dir FOLDER ARGS` in PREFIX; the folder is
    emptied first and holds the tool's standard error as stderr.txt."""

    def __init__(self, wine_run: str, prefix: str, tool: str, folder: Path, args: list[str],
                 env: dict[str, str]) -> None:
        self.tool = tool
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        self.log = folder / "stderr.txt"
        with open(self.log, "wb") as err:
            self.runner = subprocess.Popen(
                [wine_run, prefix, tool, "scope", "--port", "0", *args, "--record-dir",
                 str(folder)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                env=env)
        deadline = time.monotonic() + 120
        found = None
        while found is None and time.monotonic() < deadline and self.runner.poll() is None:
            found = re.search(r"serving (http://\S+)", self.text())
            time.sleep(0.2)
        if found is None:
            self.end()
            self.fail("no address printed")
        self.url = found.group(1)

    def text(self) -> str:
        return self.log.read_text(errors="replace")

    def fail(self, text: str) -> None:
        fail(text, self.log)

    def get(self, path: str) -> dict:
        return json.load(urllib.request.urlopen(self.url + path, timeout=60))

    def post(self, path: str) -> dict:
        request = urllib.request.Request(self.url + path, method="POST",
                                         headers={"X-Scope-Request": "1"})
        return json.load(urllib.request.urlopen(request, timeout=60))

    def program_pid(self) -> int | None:
        """The Windows program's own process (not a wrapper such as `timeout`):
        its command line starts with the program and holds the record folder."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(
                    errors="replace")
            except OSError:
                continue
            if line.startswith(f"{self.tool} scope ") and str(self.folder) in line:
                return int(entry.name)
        return None

    def interrupt(self) -> None:
        """Ctrl-C, as Wine hands a SIGINT to the program's console handler."""
        pid = self.program_pid()
        if pid is None:
            self.fail("the program's process was not found")
        os.kill(pid, signal.SIGINT)

    def end(self) -> None:
        """Ends what is still running: the program (a box nobody pressed may
        hold it), then our runner, each by its id."""
        if self.runner.poll() is None:
            pid = self.program_pid()
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
            self.runner.kill()
            self.runner.wait()
