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
import sys
import time
import urllib.request
from pathlib import Path

from wine_scope import WineScope


def main() -> None:
    wine_run, prefix, tool, work = sys.argv[1:5]
    # The tool serves until Ctrl-C: a loaded machine must not see it ended by
    # wine-run.sh's default limit of 45 s.
    env = dict(os.environ, OXAUSB_SIM_CARD="waveform=counter,messages=print",
               OXAUSB_WINE_TIMEOUT="240")
    scope = WineScope(wine_run, prefix, tool, Path(work), ["--channels", "2", "--rate", "20480"],
                      env)
    try:
        url = scope.url
        page = urllib.request.urlopen(url, timeout=60).read().decode()
        script = urllib.request.urlopen(url + "scope.js", timeout=60).read().decode()
        if "<canvas id=\"trace\"" not in page or "EventSource" not in script:
            scope.fail("the page or its script is not the scope's")
        with urllib.request.urlopen(url + "stream?id=wine&columns=200", timeout=60) as stream:
            frame = None
            while frame is None:
                line = stream.readline().decode()
                if line.startswith("event: frame"):
                    frame = json.loads(stream.readline().decode()[len("data: "):])
        # Each column list is base64 of little-endian 16-bit codes.
        if len(frame["channels"]) != 2 or len(base64.b64decode(frame["channels"][0]["low"])) != 400:
            scope.fail(f"unexpected frame {str(frame)[:200]}")
        started = scope.post("api/record?action=start&format=raw&name=wine")
        if not started["ok"]:
            scope.fail(f"recording refused: {started}")
        time.sleep(1.0)
        stopped = scope.post("api/record?action=stop")
        samples = (scope.folder / "wine.raw").read_bytes()
        meta = json.loads((scope.folder / "wine.raw.json").read_text())
        codes = [int.from_bytes(samples[i:i + 2], "little") for i in range(0, len(samples), 2)]
        if not codes or not meta["samples"] == len(codes) == stopped["recording"]["samples"]:
            scope.fail(f"recording of {len(codes)} samples, metadata {meta['samples']}, "
                       f"the page's count {stopped['recording']['samples']}")
        if any(((b & 0x7FF) - (a & 0x7FF)) % 2048 != 1 for a, b in zip(codes, codes[1:])):
            scope.fail("the recorded counter is not continuous")
        scope.interrupt()
        code = scope.runner.wait(timeout=120)
        if code != 130:
            scope.fail(f"exit code {code}, not 130")
        print(f"scope under Wine: page, script, a frame, {len(codes)} recorded samples, exit 130")
    finally:
        scope.end()


if __name__ == "__main__":
    main()
