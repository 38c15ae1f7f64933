#!/usr/bin/python3
"""What `oxausb acquire` costs beside the floor it cannot go below.

1. Throughput into a pipe: `oxausb acquire -o - | cat >/dev/null` on the
   unpaced counter card, per format, against the limit of the pipe itself
   (`head -c SAME_BYTES /dev/zero | cat >/dev/null`).
2. CPU at the card's full rate (204.8 kHz, paced, a model that has it): the
   tool's user + system time (the whole process, every thread) writing raw
   into a pipe, against a bare GetData loop (bench/tool_bare_loop) over the
   same card, samples and block size; .npy and CSV for information. The loop
   loads the library that the tool loads, so that both sides run the same
   simulated card.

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
RATE = "102400"  # of the pipe runs (the unpaced card ignores it); its block is 4096 samples
FULL_CARD = "model=20,waveform=counter"  # a model whose highest rate is 204.8 kHz
FULL_RATE = "204800"
FULL_FIRST_WORD = "39"  # 8192000 / 204800 - 1
FULL_BLOCK = "4096"  # what the tool chooses at that rate (at most a quarter second, at most 4096)

# Samples per format: about 100 MB into the pipe each.
PIPE_SAMPLES = {"raw": 50_000_000, "npy": 12_500_000, "csv": 4_000_000}


LIBRARY_PATH: dict[str, str] = {}  # LD_LIBRARY_PATH of every run: the tool's library


def env(card: str) -> dict[str, str]:
    return dict(os.environ, OXAUSB_SIM_CARD=card, **LIBRARY_PATH)


def library_dir(tool: str) -> str | None:
    """The folder of the liboxausb that `tool` loads (from ldd), if it finds one."""
    found = subprocess.run(["ldd", tool], capture_output=True, text=True, check=False).stdout
    for line in found.splitlines():
        if "liboxausb" in line and "=>" in line:
            path = line.split("=>", 1)[1].split("(", 1)[0].strip()
            if path and path != "not found":
                return os.path.dirname(os.path.realpath(path))
    return None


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


def acquire(tool: str, fmt: str, samples: int, rate: str = RATE) -> list[str]:
    return [tool, "acquire", "-q", "--rate", rate, "--samples", str(samples), "-o", "-",
            "--format", fmt]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--loop", required=True, help="bench/tool_bare_loop")
    parser.add_argument("--before", help="an older oxausb to measure in the same rounds")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=30.0, help="of the CPU runs")
    parser.add_argument("--part", choices=["all", "throughput", "cpu"], default="all")
    parser.add_argument("--formats", default="raw,npy,csv",
                        help="of the CPU runs, comma-separated (raw is the one with a goal)")
    args = parser.parse_args()
    tools = {"after": args.tool} | ({"before": args.before} if args.before else {})
    library = library_dir(args.tool)
    if library is not None:
        # The bare loop then runs the tool's library (RUNPATH yields to it).
        LIBRARY_PATH["LD_LIBRARY_PATH"] = library
        print(f"library: {library}")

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
              ", ".join(f"{n} {v:.3f} s" for n, v in medians.items()) + f"; {ratios} the limit",
              flush=True)



def full_rate_cpu(args: argparse.Namespace, tools: dict[str, str]) -> None:
    samples = int(float(FULL_RATE) * args.seconds)
    print(f"CPU at {FULL_RATE} Hz (paced, {FULL_CARD}), {samples} samples, "
          "median user + system seconds:")
    for fmt in args.formats.split(","):
        sides: dict[str, Callable[[], float]] = {
            name: (lambda t=tool: cpu(acquire(t, fmt, samples, FULL_RATE), FULL_CARD))
            for name, tool in tools.items()
        }
        sides["bare"] = lambda: cpu([args.loop, FULL_FIRST_WORD, FULL_BLOCK, str(samples)],
                                    FULL_CARD)
        medians = alternate(sides, args.rounds)
        ratios = ", ".join(f"{name} {medians[name] / medians['bare']:.2f}x" for name in tools)
        print(f"  {fmt}: " + ", ".join(f"{n} {v:.3f} s" for n, v in medians.items()) +
              f"; {ratios} the bare GetData loop", flush=True)


if __name__ == "__main__":
    main()
