"""The Windows tool's live view under Wine, fetched from the Linux side.

    scope_fetch.py WINE_RUN PREFIX TOOL WORK_DIR

Starts `oxausb.exe scope` (simulated card, counter waveform), fetches the
page, its script and a frame of the stream with Python, records a second
from the page's interface and checks it sample for sample, then stops the
tool with Ctrl-C (Wine's SIGINT) and expects 130.
"""
from __future__ import annotations

import base64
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


def program_pid(marker: str) -> int | None:
    """The Windows program's own process, by the record folder in its command line."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "oxausb.exe scope" in line and marker in line and "wine-run" not in line:
            return int(entry.name)
    return None


def main() -> None:
    wine_run, prefix, tool, work = sys.argv[1:5]
    folder = Path(work)
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    log = folder / "stderr.txt"
    # The tool serves until Ctrl-C: a loaded machine must not see it ended by
    # wine-run.sh's default limit of 45 s.
    env = dict(os.environ, OXAUSB_SIM_CARD="waveform=counter,messages=print",
               OXAUSB_WINE_TIMEOUT="240")
    with open(log, "wb") as err:
        runner = subprocess.Popen([wine_run, prefix, tool, "scope", "--port", "0", "--channels",
                                   "2", "--rate", "20480", "--record-dir", str(folder)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=err, env=env)
    try:
        deadline = time.monotonic() + 120
        url = None
        while url is None and time.monotonic() < deadline and runner.poll() is None:
            found = re.search(r"serving (http://\S+)", log.read_text(errors="replace"))
            url = found.group(1) if found else None
            time.sleep(0.2)
        if url is None:
            fail("no address printed", log)
        page = urllib.request.urlopen(url, timeout=60).read().decode()
        script = urllib.request.urlopen(url + "scope.js", timeout=60).read().decode()
        if "<canvas id=\"trace\"" not in page or "EventSource" not in script:
            fail("the page or its script is not the scope's", log)
        with urllib.request.urlopen(url + "stream?id=wine&columns=200", timeout=60) as stream:
            frame = None
            while frame is None:
                line = stream.readline().decode()
                if line.startswith("event: frame"):
                    frame = json.loads(stream.readline().decode()[len("data: "):])
        # Each column list is base64 of little-endian 16-bit codes.
        if len(frame["channels"]) != 2 or len(base64.b64decode(frame["channels"][0]["low"])) != 400:
            fail(f"unexpected frame {str(frame)[:200]}", log)

        def post(query: str) -> dict:
            request = urllib.request.Request(url + "api/record?" + query, method="POST",
                                             headers={"X-Scope-Request": "1"})
            return json.load(urllib.request.urlopen(request, timeout=60))

        started = post("action=start&format=raw&name=wine")
        if not started["ok"]:
            fail(f"recording refused: {started}", log)
        time.sleep(1.0)
        stopped = post("action=stop")
        samples = (folder / "wine.raw").read_bytes()
        meta = json.loads((folder / "wine.raw.json").read_text())
        codes = [int.from_bytes(samples[i:i + 2], "little") for i in range(0, len(samples), 2)]
        if not codes or meta["samples"] != len(codes) != stopped["recording"]["samples"]:
            fail(f"recording of {len(codes)} samples, metadata {meta['samples']}", log)
        if any(((b & 0x7FF) - (a & 0x7FF)) % 2048 != 1 for a, b in zip(codes, codes[1:])):
            fail("the recorded counter is not continuous", log)
        pid = program_pid(str(folder))
        if pid is None:
            fail("the program's process was not found", log)
        os.kill(pid, signal.SIGINT)
        code = runner.wait(timeout=120)
        if code != 130:
            fail(f"exit code {code}, not 130", log)
        print(f"scope under Wine: page, script, a frame, {len(codes)} recorded samples, exit 130")
    finally:
        if runner.poll() is None:
            runner.kill()  # our own runner, by its handle
            runner.wait()


if __name__ == "__main__":
    main()
