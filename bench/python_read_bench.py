#!/usr/bin/env python3
"""The Python package's cost per block, against a bare ctypes call and the C++ call.

For each simulated card (the unpaced counter card, whose blocks cost least to make, and the
unpaced sine card) and each count (1, 4096 and 32767 samples):
  package  s.read(count, out=buf)
  bare     the ctypes function with its argtypes set, called with the buffer's address
  floor    the cheapest ctypes call: the function without argtypes, given a ready c_void_p
           of the buffer's address (what the package's fast path calls)
  C++ here GetData in a C++ loop inside this process (bench/libpython_read_here.so, loaded
           with ctypes, one call for the whole loop), into the same array, in the same session
  C++      GetData in a loop in a C++ process (bench/python_read_loop) over the same library
and, per count, the package's background reader against a loop of reads (both giving new
arrays): stream  `for block in s.stream(count, max_blocks=N)`, loop  `s.read(count)` N times.
Rounds alternate A B C, C B A ...; the figures are medians per block and their ratios.
"C++ here" against "C++" shows whether GetData costs more inside the Python process (its
buffer, its caches); "floor" against "C++ here" is what a ctypes call itself costs.
Each card runs in a process of its own (the simulated card is set up once per process);
all processes of a card share one CPU. Goals: package/bare <= 1.3 at count 1, package/C++
<= 1.05 at 32767 with the counter card, stream/loop <= 1.5 with the counter card.
Usage:
    bash scripts/bench.sh          (builds the bench preset and runs every benchmark)
    python3 bench/python_read_bench.py [--rounds 21] [--cpu N]
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List

REPO = Path(__file__).resolve().parent.parent
CARDS = {"counter": "pacing=none,waveform=counter", "sine": "pacing=none,waveform=sine"}
COUNTS = (1, 4096, 32767)
CALLS = {1: 20000, 4096: 2000, 32767: 400}  # GetData calls per round
STREAM_BLOCKS = {1: 20000, 4096: 2000, 32767: 1000}  # per stream: its start is in the figure


def alternate(sides: Dict[str, Callable[[], float]], rounds: int) -> Dict[str, float]:
    """Median of each side's figure over `rounds`, the order reversed every other round."""
    figures: Dict[str, List[float]] = {name: [] for name in sides}
    names = list(sides)
    for round_number in range(rounds):
        for name in names if round_number % 2 == 0 else names[::-1]:
            figures[name].append(sides[name]())
    return {name: statistics.median(values) for name, values in figures.items()}


def worker(card: str, rounds: int, build: Path) -> Dict[str, Dict[str, float]]:
    os.environ["OXAUSB_SIM_CARD"] = CARDS[card]
    sys.path.insert(0, str(REPO / "python"))
    import numpy as np

    import oxausb

    library = oxausb.load(str(build / "liboxausb.so.1"))
    get_data = library.functions["GetData"]
    untyped = type(get_data)(ctypes.cast(get_data, ctypes.c_void_p).value)
    untyped.restype = None
    # Its liboxausb.so.1 is the copy loaded above (the loader goes by the library's name).
    here_loop = ctypes.CDLL(str(build / "bench" / "libpython_read_here.so")).python_read_here
    here_loop.restype = ctypes.c_longlong
    here_loop.argtypes = (ctypes.c_void_p, ctypes.c_ushort, ctypes.c_long,
                          ctypes.POINTER(ctypes.c_ubyte))
    status = ctypes.c_ubyte(0)
    status_ref = ctypes.byref(status)
    device = oxausb.Card(library)
    device.configure_raw(79, 0, 1, 1)  # 102400 Hz, one channel
    results: Dict[str, Dict[str, float]] = {}
    with device.session() as session:
        read = session.read
        for count in COUNTS:
            cpp = subprocess.Popen([str(build / "bench" / "python_read_loop"), str(count)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert cpp.stdin is not None and cpp.stdout is not None
            buffer = np.empty(count, dtype=np.uint16)
            address = buffer.ctypes.data
            pointer = ctypes.c_void_p(address)
            calls = CALLS[count]

            def package() -> float:
                start = time.perf_counter_ns()
                for _ in range(calls):
                    read(count, out=buffer)
                return (time.perf_counter_ns() - start) / calls

            def bare() -> float:
                start = time.perf_counter_ns()
                for _ in range(calls):
                    get_data(address, count, status_ref)
                return (time.perf_counter_ns() - start) / calls

            def floor() -> float:
                start = time.perf_counter_ns()
                for _ in range(calls):
                    untyped(pointer, count, status_ref)
                return (time.perf_counter_ns() - start) / calls

            def here() -> float:
                elapsed = here_loop(address, count, calls, status_ref)
                assert status.value == 0, f"GetData gave {status.value}"
                return elapsed / calls

            def native() -> float:
                cpp.stdin.write(f"{calls}\n")
                cpp.stdin.flush()
                return int(cpp.stdout.readline()) / calls

            blocks = STREAM_BLOCKS[count]

            def stream() -> float:
                start = time.perf_counter_ns()
                for _ in session.stream(count, max_blocks=blocks):
                    pass
                return (time.perf_counter_ns() - start) / blocks

            def loop() -> float:
                start = time.perf_counter_ns()
                for _ in range(blocks):
                    read(count)
                return (time.perf_counter_ns() - start) / blocks

            for side in (package, bare, floor, here, native, stream, loop):  # warm-up; the package
                for _ in range(20):  # learns meanwhile that the card serves at once
                    side()
            results[str(count)] = {
                **alternate({"package": package, "bare": bare, "floor": floor, "here": here,
                             "cpp": native}, rounds),
                **alternate({"stream": stream, "loop": loop}, rounds),
            }
            cpp.stdin.write("q\n")
            cpp.stdin.close()
            cpp.wait(timeout=30)
        assert session.overflows == 0
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21, help="rounds per side")
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU for every process (default: the last one allowed; -1: none)")
    parser.add_argument("--worker", choices=list(CARDS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.rounds, args.build)))
        return 0

    for path in (args.build / "liboxausb.so.1", args.build / "bench" / "python_read_loop",
                 args.build / "bench" / "libpython_read_here.so"):
        if not path.exists():
            print(f"{path} is missing: cmake --preset bench && cmake --build --preset bench")
            return 2
    # Every process on one CPU: left to the scheduler, the sides land on cores of
    # different load and speed, which moves single rounds by up to 2x on a shared machine.
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if args.cpu is None else args.cpu
    if cpu >= 0:
        os.sched_setaffinity(0, {cpu})
    met = True
    print(f"medians of {args.rounds} rounds per side, alternating order, "
          + (f"all on CPU {cpu}" if cpu >= 0 else "not pinned"))
    print(f"{'card':8}{'count':>6}{'package':>9}{'bare':>8}{'floor':>8}{'C++here':>8}"
          f"{'C++':>8}{'pkg/bare':>9}{'pkg/C++':>8}{'flr/here':>9}{'here/C++':>9}"
          f"{'stream':>9}{'loop':>8}{'str/loop':>9}   (ns per block)")
    for card in CARDS:
        output = subprocess.run([sys.executable, __file__, "--worker", card, "--rounds",
                                 str(args.rounds), "--build", str(args.build)],
                                check=True, capture_output=True, text=True).stdout
        for count, row in json.loads(output).items():
            to_bare = row["package"] / row["bare"]
            to_cpp = row["package"] / row["cpp"]
            to_loop = row["stream"] / row["loop"]
            print(f"{card:8}{count:>6}{row['package']:9.0f}{row['bare']:8.0f}{row['floor']:8.0f}"
                  f"{row['here']:8.0f}{row['cpp']:8.0f}{to_bare:9.3f}{to_cpp:8.3f}"
                  f"{row['floor'] / row['here']:9.3f}{row['here'] / row['cpp']:9.3f}"
                  f"{row['stream']:9.0f}{row['loop']:8.0f}{to_loop:9.3f}")
            if count == "1" and to_bare > 1.3:
                met = False
            if card == "counter" and count == "32767" and to_cpp > 1.05:
                met = False
            if card == "counter" and to_loop > 1.5:
                met = False
    print("goals: pkg/bare <= 1.3 at 1; pkg/C++ <= 1.05 at 32767 (counter); "
          f"stream/loop <= 1.5 (counter): {'met' if met else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
