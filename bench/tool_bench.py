#!/usr/bin/python3
"""What `oxausb acquire` costs beside the floor it cannot go below.

1. Throughput into a pipe: `oxausb acquire -o - | cat >/dev/null` on the
   unpaced counter card, per format, against the limit of the pipe itself
   (`head -c SAME_BYTES /dev/zero | cat >/dev/null`).
2. CPU at the card's full rate (102.4 kHz, paced): the tool's user + system
   time writing raw into a pipe, against a bare GetData loop
   (bench/tool_bare_loop) over the same samples.

Each side runs in alternating rounds (A B B A ...); the figures are medians,
and the ratios medians over medians. With --before, an older tool binary is a
side of its own, so that before and after are measured in the same rounds.

usage (after `cmake --build --preset default` and `--preset bench`):
  bench/tool_bench.py --tool build/default/tools/oxausb \\
      --loop build/bench/bench/tool_bare_loop [--before OLD_OXAUSB] [--rounds 8] \\
      [--part throughput|cpu] [--seconds 30]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import time
from collections.abc import Callable

COUNTER = "pacing=none,waveform=counter"
PACED = "waveform=counter"
RATE = "102400"  # the default card's highest rate; its block is 4096 samples
FIRST_WORD = "79"  # 8192000 / 102400 - 1

# Samples per format: about 100 MB into the pipe each.
PIPE_SAMPLES = {"raw": 50_000_000, "npy": 12_500_000, "csv": 4_000_000}


def env(card: str) -> dict[str, str]:
    return dict(os.environ, OXAUSB_SIM_CARD=card)


def wall(command: list[str], card: str) -> tuple[float, int]:
    """Seconds of `command | cat > /dev/null`, and the bytes that went through."""
    started = time.perf_counter()
    producer = subprocess.Popen(command, stdout=subprocess.PIPE, env=env(card),
                                stdin=subprocess.DEVNULL)
    assert producer.stdout is not None
    counter = subprocess.run(["wc", "-c"], stdin=producer.stdout, capture_output=True,
                             check=True, text=True)
    producer.stdout.close()
    if producer.wait() != 0:
        raise RuntimeError(f"{command[0]} failed")
    return time.perf_counter() - started, int(counter.stdout)


def cpu(command: list[str], card: str) -> float:
    """User + system seconds of `command` alone (its output into a pipe, drained)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, env=env(card),
                               stdin=subprocess.DEVNULL)
    assert process.stdout is not None
    drain = subprocess.Popen(["cat"], stdin=process.stdout, stdout=subprocess.DEVNULL)
    process.stdout.close()
    _, status, usage = os.wait4(process.pid, 0)
    drain.wait()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command[0]} failed")
    return usage.ru_utime + usage.ru_stime


def alternate(sides: dict[str, Callable[[], float]], rounds: int) -> dict[str, float]:
    """Median of each side over `rounds` rounds, in the order A B B A A B ..."""
    results: dict[str, list[float]] = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            results[name].append(sides[name]())
    return {name: statistics.median(values) for name, values in results.items()}


def acquire(tool: str, fmt: str, samples: int) -> list[str]:
    return [tool, "acquire", "-q", "--rate", RATE, "--samples", str(samples), "-o", "-",
            "--format", fmt]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--loop", required=True, help="bench/tool_bare_loop")
    parser.add_argument("--before", help="an older oxausb to measure in the same rounds")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=30.0, help="of the CPU runs")
    parser.add_argument("--part", choices=["all", "throughput", "cpu"], default="all")
    args = parser.parse_args()
    tools = {"after": args.tool} | ({"before": args.before} if args.before else {})

    if args.part in ("all", "throughput"):
        throughput(args, tools)
    if args.part in ("all", "cpu"):
        full_rate_cpu(args, tools)


def throughput(args: argparse.Namespace, tools: dict[str, str]) -> None:
    print("throughput into a pipe (unpaced counter card), median seconds:")
    for fmt, samples in PIPE_SAMPLES.items():
        size = wall(acquire(args.tool, fmt, samples), COUNTER)[1]
        sides: dict[str, Callable[[], float]] = {
            name: (lambda t=tool: wall(acquire(t, fmt, samples), COUNTER)[0])
            for name, tool in tools.items()
        }
        sides["limit"] = lambda: wall(["head", "-c", str(size), "/dev/zero"], COUNTER)[0]
        medians = alternate(sides, args.rounds)
        ratios = ", ".join(f"{name} {medians[name] / medians['limit']:.2f}x"
                           for name in tools)
        print(f"  {fmt}: {size} bytes; " +
              ", ".join(f"{n} {v:.3f} s" for n, v in medians.items()) + f"; {ratios} the limit")



def full_rate_cpu(args: argparse.Namespace, tools: dict[str, str]) -> None:
    samples = int(float(RATE) * args.seconds)
    print(f"CPU at {RATE} Hz (paced), {samples} samples to raw, median user + system seconds:")
    sides = {name: (lambda t=tool: cpu(acquire(t, "raw", samples), PACED))
             for name, tool in tools.items()}
    sides["bare GetData loop"] = lambda: cpu([args.loop, FIRST_WORD, "4096", str(samples)], PACED)
    medians = alternate(sides, args.rounds)
    ratios = ", ".join(f"{name} {medians[name] / medians['bare GetData loop']:.2f}x"
                       for name in tools)
    print("  " + ", ".join(f"{n} {v:.3f} s" for n, v in medians.items()) +
          f"; {ratios} the bare loop")


if __name__ == "__main__":
    main()
