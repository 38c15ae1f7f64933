#!/usr/bin/env python3
"""s.read(count, out=buf) against C++ GetData of the same block, on the unpaced simulated card.

Both sides load the same liboxausb.so (the bench preset's Release build) and run in their
own process over their own simulated card (OXAUSB_SIM_CARD=pacing=none,waveform=counter).
Rounds alternate A B B A ..., each timing `--calls` reads after a warm-up; the figure is the
ratio of the median time per call. Usage:
    bash scripts/bench.sh          (builds the bench preset and runs every benchmark)
    python3 bench/python_read_bench.py [--rounds 40] [--calls 300] [--count 32767] [--cpu N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CARD = "pacing=none,waveform=counter"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40, help="rounds per side")
    parser.add_argument("--calls", type=int, default=300, help="reads per round")
    parser.add_argument("--count", type=int, default=32767, help="samples per read")
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench")
    parser.add_argument("--goal", type=float, default=1.05, help="largest acceptable ratio")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU for both sides (default: the last one allowed; -1: no pinning)")
    args = parser.parse_args()

    # Both processes on one CPU: left to the scheduler, the two sides land on cores of
    # different load and speed, which moves single rounds by up to 2x on a shared machine.
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if args.cpu is None else args.cpu
    if cpu >= 0:
        os.sched_setaffinity(0, {cpu})  # the C++ child inherits it

    library = args.build / "liboxausb.so.1"
    loop = args.build / "bench" / "python_read_loop"
    for path in (library, loop):
        if not path.exists():
            print(f"{path} is missing: cmake --preset bench && cmake --build --preset bench")
            return 2
    os.environ["OXAUSB_SIM_CARD"] = CARD
    sys.path.insert(0, str(REPO / "python"))
    import numpy as np

    import oxausb

    cpp = subprocess.Popen([str(loop), str(args.count)], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True,
                           env={**os.environ, "OXAUSB_SIM_CARD": CARD})
    assert cpp.stdin is not None and cpp.stdout is not None

    def cpp_round(calls: int) -> float:
        cpp.stdin.write(f"{calls}\n")
        cpp.stdin.flush()
        return int(cpp.stdout.readline()) / calls

    card = oxausb.Card(oxausb.load(str(library)))
    card.configure_raw(79, 0, 1, 1)
    buffer = np.empty(args.count, dtype=np.uint16)
    python_ns: list[float] = []
    cpp_ns: list[float] = []
    with card.session() as session:
        read = session.read

        def python_round(calls: int) -> float:
            start = time.perf_counter_ns()
            for _ in range(calls):
                read(args.count, out=buffer)
            return (time.perf_counter_ns() - start) / calls

        python_round(args.calls // 4)  # warm-up of both sides
        cpp_round(args.calls // 4)
        for round_number in range(args.rounds):
            # A B B A: neither side always runs first
            order = ("python", "cpp") if round_number % 2 == 0 else ("cpp", "python")
            for side in order:
                if side == "python":
                    python_ns.append(python_round(args.calls))
                else:
                    cpp_ns.append(cpp_round(args.calls))
        assert session.overflows == 0
    cpp.stdin.write("q\n")
    cpp.stdin.close()
    cpp.wait(timeout=30)

    python_median = statistics.median(python_ns)
    cpp_median = statistics.median(cpp_ns)
    ratios = sorted(p / c for p, c in zip(python_ns, cpp_ns))
    ratio = python_median / cpp_median
    pinned = f"both on CPU {cpu}" if cpu >= 0 else "not pinned"
    print(f"block of {args.count} samples, {args.rounds} rounds x {args.calls} reads per side, "
          f"A B B A order, {pinned}")
    print(f"  C++ GetData            median {cpp_median / 1000:8.2f} us per block")
    print(f"  Python s.read(out=buf) median {python_median / 1000:8.2f} us per block")
    print(f"  ratio of medians {ratio:.4f}  (per-round ratios: min {ratios[0]:.4f}, "
          f"median {statistics.median(ratios):.4f}, max {ratios[-1]:.4f}); goal <= {args.goal}")
    return 0 if ratio <= args.goal else 1


if __name__ == "__main__":
    sys.exit(main())
