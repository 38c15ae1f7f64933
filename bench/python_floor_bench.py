#!/usr/bin/env python3
"""What a ctypes package cannot go below: the floor of `s.read` against the C++ call.

In one process with the unpaced counter card (the cheapest blocks), pinned to one CPU,
rounds alternating A B C, C B A, medians per call:
  C++          GetData(32767) in a loop in a C++ process (bench/python_read_loop); the goal
               `s.read(32767, out=buf)` <= 1.05 x this leaves 5% of it for all of Python
  (a) no-op    the package's fast path of `s.read(count, out=buf)` (its own closure: the look
               at `out`, the in-flight mark, the status, the count) with a Python function
               that does nothing in place of GetData; "no-op alone" is that function called
               in a loop, and "its Python" the difference: what the package adds to the call
  (b) C no-op  a bare ctypes call of a C function of GetData's signature that does nothing
               (bench/libpython_read_here.so), the way the fast path calls GetData (no
               argtypes, a ready c_void_p), and with argtypes set (as a plain ctypes user)
  (c) reader   `s.read(count, out=buf, timeout=60)`: the block read by the session's reader
               thread while the caller waits in slices, the path that lets Ctrl-C through,
               against the fast path `s.read(count, out=buf)`, at 1 and 32767 samples;
               "round trip" is two threads handing a turn to each other through two locks
               and nothing else, what any read through another thread costs at least.
Exits 0 (these are facts, not goals). Usage:
    bash scripts/bench.sh          (builds the bench preset and runs every benchmark)
    python3 bench/python_floor_bench.py [--rounds 21] [--cpu N]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable, Dict, List

REPO = Path(__file__).resolve().parent.parent
CARD = "pacing=none,waveform=counter"
CALLS = {1: 20000, 32767: 400}  # calls per round on the fast paths
READER_CALLS = {1: 2000, 32767: 400}  # and through the reader thread
NOTHING_CALLS = 20000
ROUND_TRIPS = 2000
WARM_UP = 20  # rounds of each side before the measured ones


def alternate(sides: Dict[str, Callable[[], float]], rounds: int) -> Dict[str, float]:
    """Median of each side's figure over `rounds`, the order reversed every other round."""
    figures: Dict[str, List[float]] = {name: [] for name in sides}
    names = list(sides)
    for round_number in range(rounds):
        for name in names if round_number % 2 == 0 else names[::-1]:
            figures[name].append(sides[name]())
    return {name: statistics.median(values) for name, values in figures.items()}


def per_call(function: Callable[[], Any], calls: int) -> Callable[[], float]:
    def side() -> float:
        start = time.perf_counter_ns()
        for _ in range(calls):
            function()
        return (time.perf_counter_ns() - start) / calls
    return side


def round_trip() -> float:
    """ns for one turn there and back between two threads, through two locks."""
    there, back = threading.Lock(), threading.Lock()
    there.acquire()
    back.acquire()

    def other() -> None:
        for _ in range(ROUND_TRIPS):
            there.acquire()
            back.release()

    thread = threading.Thread(target=other)
    thread.start()
    start = time.perf_counter_ns()
    for _ in range(ROUND_TRIPS):
        there.release()
        back.acquire()
    elapsed = time.perf_counter_ns() - start
    thread.join()
    return elapsed / ROUND_TRIPS


def measure(rounds: int, build: Path) -> Dict[str, float]:
    os.environ["OXAUSB_SIM_CARD"] = CARD
    sys.path.insert(0, str(REPO / "python"))
    import numpy as np

    import oxausb
    from oxausb import session as session_module

    library = oxausb.load(str(build / "liboxausb.so.1"))
    here = ctypes.CDLL(str(build / "bench" / "libpython_read_here.so"))
    nothing_typed = here.python_read_nothing
    nothing_typed.restype = None
    nothing_typed.argtypes = (ctypes.c_void_p, ctypes.c_ushort, ctypes.POINTER(ctypes.c_ubyte))
    nothing = session_module._untyped(nothing_typed)  # as the fast path makes its GetData
    status = ctypes.c_ubyte(0)
    status_ref = ctypes.byref(status)
    buffer = np.empty(32767, dtype=np.uint16)
    address = buffer.ctypes.data
    pointer = ctypes.c_void_p(address)

    def no_op(samples: Any, count: int, status: Any) -> None:
        pass

    # The package's fast path itself, over a stand-in session whose GetData does nothing.
    stand_in = SimpleNamespace(get_data=no_op, status=status, status_ref=status_ref,
                               read_slow=None, finish=None)
    idle = session_module._Reader(stand_in)  # type: ignore[arg-type]
    idle.set_direct(True)
    idle.set_direct_max(32767)
    idle.remember(buffer, address)
    idle_read = idle.read

    cpp = subprocess.Popen([str(build / "bench" / "python_read_loop"), "32767"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert cpp.stdin is not None and cpp.stdout is not None

    def native() -> float:
        calls = CALLS[32767]
        cpp.stdin.write(f"{calls}\n")
        cpp.stdin.flush()
        return int(cpp.stdout.readline()) / calls

    get_data = library.functions["GetData"]
    device = oxausb.Card(library)
    device.configure_raw(79, 0, 1, 1)  # 102400 Hz, one channel
    results: Dict[str, float] = {}
    with device.session() as session:
        read = session.read
        fast = {count: per_call(lambda count=count: read(count, out=buffer), CALLS[count])
                for count in CALLS}
        aside = {count: per_call(lambda count=count: read(count, out=buffer, timeout=60.0),
                                 READER_CALLS[count]) for count in READER_CALLS}
        sides = {
            "cpp": native,
            "no_op_path": per_call(lambda: idle_read(32767, out=buffer), NOTHING_CALLS),
            "no_op_alone": per_call(lambda: no_op(pointer, 32767, status_ref), NOTHING_CALLS),
            "c_no_op": per_call(lambda: nothing(pointer, 32767, status_ref), NOTHING_CALLS),
            "c_no_op_typed": per_call(lambda: nothing_typed(address, 32767, status_ref),
                                      NOTHING_CALLS),
            "bare_1": per_call(lambda: get_data(address, 1, status_ref), CALLS[1]),
            "lambda": per_call(lambda: None, NOTHING_CALLS),
            "round_trip": round_trip,
            **{f"fast_{count}": side for count, side in fast.items()},
            **{f"reader_{count}": side for count, side in aside.items()},
        }
        # Warm-up: the package learns meanwhile that the card serves long blocks at once.
        for side in sides.values():
            for _ in range(WARM_UP):
                side()
        results = alternate(sides, rounds)
        assert session.overflows == 0
    # Every call of the stand-in took its fast path (its slow path is None, and would raise).
    assert idle.counts()[0] == (WARM_UP + rounds) * NOTHING_CALLS
    cpp.stdin.write("q\n")
    cpp.stdin.close()
    cpp.wait(timeout=30)
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21, help="rounds per side")
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU for every process (default: the last one allowed; -1: none)")
    args = parser.parse_args()
    for path in (args.build / "liboxausb.so.1", args.build / "bench" / "python_read_loop",
                 args.build / "bench" / "libpython_read_here.so"):
        if not path.exists():
            print(f"{path} is missing: cmake --preset bench && cmake --build --preset bench")
            return 2
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if args.cpu is None else args.cpu
    if cpu >= 0:
        os.sched_setaffinity(0, {cpu})  # the C++ process inherits it
    row = measure(args.rounds, args.build)
    budget = 0.05 * row["cpp"]
    # Every figure holds a lambda's call in a Python loop: the no-op path's own Python is
    # the difference from the no-op function alone, and a ctypes call the difference from
    # the empty lambda.
    python_part = row["no_op_path"] - row["no_op_alone"]
    c_call = row["c_no_op"] - row["lambda"]
    c_typed = row["c_no_op_typed"] - row["lambda"]
    print(f"medians of {args.rounds} rounds per side, alternating order, "
          + (f"all on CPU {cpu}" if cpu >= 0 else "not pinned")
          + "; counter card, ns per call (each in a Python loop: an empty lambda "
          f"costs {row['lambda']:.0f})")
    print(f"C++ GetData(32767), own process: {row['cpp']:.0f}; 5% of it: {budget:.0f}")
    print(f"(a) package fast path, no-op GetData: {row['no_op_path']:.0f}  (no-op alone "
          f"{row['no_op_alone']:.0f}): its Python {python_part:.0f} = "
          f"{python_part / budget:.2f} x the 5%")
    print(f"(b) ctypes call of a C no-op as the fast path makes it: {c_call:.0f} = "
          f"{c_call / budget:.2f} x the 5%; with argtypes: {c_typed:.0f} = "
          f"{c_typed / budget:.2f} x")
    print(f"    (a) + (b): {python_part + c_call:.0f} = "
          f"{(python_part + c_call) / budget:.2f} x the 5%")
    print("(c) count  fast path  reader thread  reader/fast  extra per block")
    for count in CALLS:
        fast, aside = row[f"fast_{count}"], row[f"reader_{count}"]
        print(f"    {count:5d}  {fast:9.0f}  {aside:13.0f}  {aside / fast:11.2f}  "
              f"{(aside - fast) / 1000:10.1f} µs")
    print(f"    reader thread at 1 / bare ctypes GetData(1) ({row['bare_1']:.0f}): "
          f"{row['reader_1'] / row['bare_1']:.2f} (the goal for s.read(1): 1.3); "
          f"two threads' round trip through two locks: {row['round_trip']:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
