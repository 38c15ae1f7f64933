"""The live view at the card's full rate: lost blocks, frame rate, latency,
the tool's CPU and the page's script time, with 1 and 3 pages open.

    /usr/bin/python3 bench/scope_bench.py [--tool build/default/tools/oxausb] [--seconds 60]

A paced simulated card of model 20 (204.8 kS/s), counter waveform, 4
channels, while a recording from the start runs in parallel (checked for a
continuous counter at the end). Rounds alternate 1 and 3 pages, A B B A;
each figure is the median over the pages and rounds of its side.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "scope"))
import conftest  # noqa: E402
from conftest import Scope, chromium, wait_for  # noqa: E402

RATE = 204800
CHANNELS = 4
SIM = "model=20,pacing=realtime,waveform=counter"


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_round(tool: str, pages: int, seconds: float) -> dict:
    conftest.TOOL = tool  # read by Scope; the variable is read only at import
    folder = Path(tempfile.mkdtemp(prefix="oxausb-scope-bench-"))
    scope = Scope(["--rate", str(RATE), "--channels", str(CHANNELS), "-q"], SIM, folder)
    drivers = []
    try:
        assert scope.post("/api/record?action=start&format=raw&name=bench")["ok"]
        for _ in range(pages):
            driver = chromium()
            drivers.append(driver)
            driver.get(scope.url)
            # Channel 0's counter runs from -10 V upward: trigger on its ramp.
            driver.execute_script("document.getElementById('level').value = '-9.7';"
                                  "document.getElementById('level').dispatchEvent(new Event('change'))")
            wait_for(driver, "return window.scope.frames > 10", what="frames")
        for driver in drivers:
            driver.execute_script("window.scope.latencyMs.length = 0; window.scope.scriptMs.length = 0;"
                                  "window.scope.arrivalMs.length = 0; window.scope.frames = 0")
        start_cpu, start = cpu_seconds(scope.process.pid), time.monotonic()
        time.sleep(seconds)
        cpu = (cpu_seconds(scope.process.pid) - start_cpu) / (time.monotonic() - start)
        figures = []
        for driver in drivers:
            s = driver.execute_script(
                "const s = window.scope; return {arrival: s.arrivalMs, latency: s.latencyMs,"
                "script: s.scriptMs, frames: s.frames}")
            span = (s["arrival"][-1] - s["arrival"][0]) / 1000
            figures.append({"fps": (len(s["arrival"]) - 1) / span,
                            "latency": statistics.median(s["latency"]),
                            "script": statistics.median(s["script"]),
                            "script_p95": float(np.percentile(s["script"], 95))})
        state = scope.api("/api/state")
        stopped = scope.post("/api/record?action=stop")
    finally:
        for driver in drivers:
            driver.quit()
        code = scope.stop()
    codes = np.fromfile(folder / "bench.raw", dtype="<u2")
    continuous = bool(np.all(np.diff(codes.astype(np.int64) & 0x7FF) % 2048 == 1))
    for f in folder.iterdir():
        f.unlink()
    folder.rmdir()
    return {"pages": pages, "cpu": cpu, "figures": figures, "overflows": state["overflows"],
            "continuous": continuous, "recorded": stopped["recording"]["samples"], "exit": code}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/default/tools/oxausb")
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    rounds = [one_round(args.tool, pages, args.seconds) for pages in (1, 3, 3, 1)]
    for r in rounds:
        print(f"{r['pages']} page(s): tool {100 * r['cpu']:.2f}% of a core, overflows {r['overflows']},"
              f" recorded {r['recorded']} samples, counter continuous {r['continuous']}; pages: " +
              "; ".join(f"{f['fps']:.1f} frames/s, latency {f['latency']:.1f} ms, script "
                        f"{f['script']:.2f} ms (p95 {f['script_p95']:.2f})" for f in r["figures"]))
    for pages in (1, 3):
        side = [r for r in rounds if r["pages"] == pages]
        every = [f for r in side for f in r["figures"]]
        print(f"median, {pages} page(s): tool {100 * statistics.median(r['cpu'] for r in side):.2f}% "
              f"of a core, {statistics.median(f['fps'] for f in every):.1f} frames/s, latency "
              f"{statistics.median(f['latency'] for f in every):.1f} ms, script "
              f"{statistics.median(f['script'] for f in every):.2f} ms per frame, lost blocks "
              f"{sum(r['overflows'] for r in side)}, continuous {all(r['continuous'] for r in side)}")


if __name__ == "__main__":
    main()
