"""oxausb acquire left to run on its own: a card that stops sending, a hard
kill at any moment, a full disk, outputs that cannot be created, standard
output redirected into a file at an offset, a reader that goes away, and plots
at many channels, each read back with standard readers (numpy, wave, json,
rsvg-convert); and, under strace, the order in which the files reach the disk.

Run by ctest (tool.unattended) with OXAUSB_TOOL set to the built binary."""

from __future__ import annotations

import json
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import time
import wave
import zlib
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

from pipes_test import counter

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from small_disk import small_disk as shared_small_disk  # noqa: E402

TOOL = os.environ.get("OXAUSB_TOOL", "")
COUNTER = "waveform=counter"
CARD_CHANNELS = 16

pytestmark = pytest.mark.skipif(not TOOL, reason="OXAUSB_TOOL is not set")


def run(args: list[str], card: str = COUNTER, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, OXAUSB_SIM_CARD=card)
    return subprocess.run(
        [TOOL, *args],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def shell(command: str, card: str = COUNTER) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, OXAUSB_SIM_CARD=card)
    return subprocess.run(
        ["bash", "-o", "pipefail", "-c", command],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )


def metadata(path: Path) -> dict:
    with path.open() as file:
        return json.load(file)


# What each format's file holds, read by the reader its users would take; the
# codes in the card's order, and the scans that the header (or sidecar) counts.


def read_wav(path: Path, offset: int = 0) -> tuple[np.ndarray, int]:
    with path.open("rb") as file:
        file.seek(offset)
        with wave.open(file, "rb") as wav:
            frames = wav.getnframes()
            data = wav.readframes(frames)
            channels = wav.getnchannels()
    signed = np.frombuffer(data, dtype="<i2")
    assert signed.size == frames * channels, "the data chunk holds fewer frames than it says"
    return (signed.astype(np.int32) + 32768).astype(np.uint16), frames


def read_npy(path: Path, offset: int = 0) -> tuple[np.ndarray, int]:
    with path.open("rb") as file:
        file.seek(offset)
        array = np.load(file)
    codes = np.round(array.astype(np.float64) * 32768 / 10 + 32768).astype(np.uint16)
    return codes.reshape(-1), array.shape[0]


def read_raw(path: Path) -> tuple[np.ndarray, int]:
    scans = metadata(Path(str(path) + ".json"))["samples_per_channel"]
    data = np.fromfile(path, dtype="<u2")
    return data, scans


def read_csv(path: Path) -> tuple[np.ndarray, int]:
    text = path.read_text()
    lines = text.split("\n")
    complete = lines[1:-1]  # the header, and whatever follows the last newline
    values = np.array([[float(v) for v in line.split(",")[1:]] for line in complete])
    codes = np.round(values * 32768 / 10 + 32768).astype(np.uint16)
    return codes.reshape(-1), len(complete)


READERS = {"wav": read_wav, "npy": read_npy, "raw": read_raw, "csv": read_csv}


def assert_counter(codes: np.ndarray, first: int, channels: int) -> None:
    assert np.array_equal(codes, counter(first, channels, codes.size))


# A card that stops sending.


@pytest.mark.parametrize("extension", sorted(READERS))
def test_a_card_that_stops_sending_ends_the_run_as_stalled_with_every_file_complete(
    tmp_path: Path, extension: str
) -> None:
    out = tmp_path / f"run.{extension}"
    meta = tmp_path / "meta.json"
    plot = tmp_path / "plot.svg"
    args = ["acquire", "--channels", "2", "--samples", "20k", "--block", "1000", "-o", str(out)]
    args += ["--plot", str(plot), "--stall-timeout", "1"]
    if extension != "raw":
        args += ["--meta", str(meta)]
    else:
        meta = Path(str(out) + ".json")
    started = time.monotonic()
    result = run(args, card=f"{COUNTER},status=J@2", timeout=30)
    assert time.monotonic() - started < 20
    assert result.returncode == 4, result.stderr
    assert "oxausb: acquire: no samples for 1.0 s: the card stopped sending" in result.stderr
    info = metadata(meta)
    assert info["stalled"] is True and info["ended_by"] == "stall" and info["complete"] is True
    assert info["stop_ad"] == 0
    codes, scans = READERS[extension](out)
    assert scans == info["samples_per_channel"] == 1000  # blocks 0 and 1, 500 scans each
    assert_counter(codes, 0, 2)
    assert "(ended by stall)" in plot.read_text()


def test_a_stop_request_reaches_a_stalled_run_without_waiting_out_the_timeout(
    tmp_path: Path,
) -> None:
    env = dict(os.environ, OXAUSB_SIM_CARD=f"{COUNTER},status=J@2")
    meta = tmp_path / "m.json"
    process = subprocess.Popen(
        [TOOL, "acquire", "--continuous", "-o", str(tmp_path / "r.raw"), "--meta", str(meta)],
        env=env,
        stdin=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        time.sleep(2.5)  # blocks 0 and 1 (0.5 s), then silence
        process.send_signal(signal.SIGTERM)
        started = time.monotonic()
        _, error = process.communicate(timeout=30)
        assert time.monotonic() - started < 4  # not the 5 s stall timeout
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 4, error
    # No block finished after the request: the words say what happened instead.
    assert "oxausb: interrupted (SIGTERM) while GetData waited for a block" in error
    assert "finished the current block" not in error
    info = metadata(meta)
    assert info["ended_by"] == "stall" and info["interrupted"] is True


@pytest.mark.parametrize("stop", [None, signal.SIGTERM])
def test_a_single_shot_block_that_never_comes_ends_as_stalled(
    tmp_path: Path, stop: int | None
) -> None:
    # GetDataOnce blocks in its read with no bound of its own: the card ends
    # its run ("J") as the block starts. The watchdog ends the run after the
    # stall timeout, or a second after a stop request (the timeout is 30 s
    # then); the read, which nothing cancels here, is left to the process's end.
    out = tmp_path / "once.wav"
    meta = tmp_path / "once.json"
    args = [TOOL, "acquire", "--once", "--samples", "1000", "-o", str(out), "--meta", str(meta)]
    args += ["--stall-timeout", "1" if stop is None else "30"]
    env = dict(os.environ, OXAUSB_SIM_CARD=f"{COUNTER},status=J")
    process = subprocess.Popen(
        args, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
    )
    try:
        if stop is not None:
            time.sleep(0.5)  # the block is due after 0.1 s
            process.send_signal(stop)
        started = time.monotonic()
        _, error = process.communicate(timeout=60)
        assert time.monotonic() - started < 20  # neither the 30 s timeout nor a hang
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 4, error
    stalled = re.search(r"acquire: (no samples for 1\.\d s: the card stopped sending)\n", error)
    assert stalled, error
    assert "stalled after 0 samples; nothing could cancel GetDataOnce's read" in error
    assert "finished its block" not in error and "StopAD" not in error
    info = metadata(meta)
    assert info["mode"] == "once" and info["stalled"] is True and info["ended_by"] == "stall"
    assert info["end_reason"] == stalled.group(1)
    assert info["complete"] is True and info["stop_ad"] is None and info["samples"] == 0
    assert info["interrupted"] is (stop is not None)
    assert read_wav(out)[1] == 0


# A hard end at any moment.


def acquire_args(extension: str, path: Path, extra: list[str]) -> list[str]:
    return ["acquire", "-q", "--continuous", "--channel", "3", "--channels", "3",
            "--rate", "51200", "-o", str(path), *extra]


def kill_trial(directory: Path, extension: str, delay: float) -> tuple[float, int]:
    out = directory / f"run.{extension}"
    meta = directory / "meta.json"
    extra = [] if extension == "raw" else ["--meta", str(meta)]
    env = dict(os.environ, OXAUSB_SIM_CARD=COUNTER)
    process = subprocess.Popen([TOOL, *acquire_args(extension, out, extra)], env=env,
                               stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    process.send_signal(signal.SIGKILL)
    process.wait()
    if not out.exists():
        return delay, 0  # killed before it opened its outputs
    codes, scans = READERS[extension](out)
    # What the header counts is in the file, and every sample is the card's.
    assert codes.size >= scans * 3
    assert_counter(codes[: scans * 3], 3, 3)
    sidecar = metadata(Path(str(out) + ".json") if extension == "raw" else meta)
    assert sidecar["complete"] is False and sidecar["ended_by"] == "running"
    assert sidecar["samples_per_channel"] <= codes.size // 3
    return delay, scans


@pytest.mark.parametrize("extension", sorted(READERS))
def test_files_read_back_after_sigkill_at_random_moments(tmp_path: Path, extension: str) -> None:
    rng = random.Random(19)
    delays = [rng.uniform(0.2, 2.5) for _ in range(20)]
    directories = [tmp_path / str(i) for i in range(len(delays))]
    for directory in directories:
        directory.mkdir()
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda a: kill_trial(*a),
                                [(d, extension, t) for d, t in zip(directories, delays)]))
    # Killed well after the first checkpoint, the header counts samples.
    for delay, scans in results:
        if delay > 1.5:
            assert scans > 0, f"nothing counted after {delay:.2f} s"


# A full disk, and outputs that cannot be created.


@pytest.fixture
def small_disk() -> Iterator[Path]:
    """A 1 MiB tmpfs of its own; skipped where mounting is not permitted."""
    with shared_small_disk("1m", "oxausb-full-") as mount_point:
        yield mount_point


@pytest.mark.parametrize("extension", sorted(READERS))
def test_a_full_disk_keeps_whole_scans_and_the_metadata_names_the_write_error(
    small_disk: Path, tmp_path: Path, extension: str
) -> None:
    out = small_disk / f"run.{extension}"
    # The raw sidecar lives on the full disk too: it is then written in place.
    meta = Path(str(out) + ".json") if extension == "raw" else tmp_path / "meta.json"
    args = ["acquire", "-q", "--channels", "3", "--samples", "2M", "--block", "3000", "-o", str(out)]
    if extension != "raw":
        args += ["--meta", str(meta)]
    result = run(args, card=f"{COUNTER},pacing=none")
    assert result.returncode == 3, result.stderr
    assert "No space left on device" in result.stderr
    info = metadata(meta)
    assert info["ended_by"] == "write error" and info["stopped_by"] == "write error"
    assert info["end_reason"] == "No space left on device"
    assert info["complete"] is True
    codes, scans = READERS[extension](out)
    assert scans == info["samples_per_channel"] > 0
    assert codes.size == scans * 3  # cut back to whole scans, nothing beyond
    assert_counter(codes, 0, 3)
    if extension == "csv":
        assert out.read_text().endswith("\n")


@pytest.mark.parametrize(
    "later_output",
    [["--plot", "missing/p.svg"], ["--meta", "missing/m.json"], ["--meta", "x" * 300 + ".json"]],
)
def test_an_output_that_cannot_be_created_leaves_no_other_behind(
    tmp_path: Path, later_output: list[str]
) -> None:
    kept = tmp_path / "kept.wav"
    kept.write_bytes(b"older contents")
    for first in ("new.csv", "kept.wav"):
        option, name = later_output
        result = run(["acquire", "--samples", "100", "-o", str(tmp_path / first),
                      option, str(tmp_path / name)])
        assert result.returncode == 3, result.stderr
        assert "cannot create" in result.stderr and "wrote" not in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.wav"]
    assert kept.read_bytes() == b"older contents"


def test_a_raw_file_whose_sidecar_name_is_too_long_is_not_left_behind(tmp_path: Path) -> None:
    name = "r" * 250 + ".raw"  # the name fits; name + ".json" does not
    result = run(["acquire", "--samples", "100", "-o", str(tmp_path / name)])
    assert result.returncode == 3, result.stderr
    assert list(tmp_path.iterdir()) == []


# A power cut: the order in which the files reach the disk, read from strace.

SYSCALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
FD_PATH = re.compile(r"^(\d+)<(.*?)>")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def strace_calls(log: Path) -> list[tuple[str, str, int]]:
    """(name, arguments, result) in the order the calls completed; a call
    that another thread interrupted (<unfinished ...>, then <... resumed>)
    is joined back into one."""
    pending: dict[str, str] = {}
    calls = []
    for line in log.read_text(errors="replace").splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.lstrip()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>\s*(.*)", rest)
        if resumed:
            rest = pending.pop(pid, "") + resumed.group(1)
        match = SYSCALL.match(f"{pid} {rest}")
        if match and match.group(4) != "?":
            calls.append((match.group(2), match.group(3), int(match.group(4))))
    return calls


def strace_or_skip() -> str:
    strace = shutil.which("strace")
    if strace is None:
        if os.environ.get("CI") == "true":
            pytest.fail("strace is not installed (scripts/install-deps.sh installs it)")
        pytest.skip("strace is not installed (scripts/install-deps.sh installs it)")
    return strace


@pytest.mark.parametrize("extension", ["wav", "npy"])
def test_a_header_counts_only_samples_already_on_the_disk_and_the_metadata_is_replaced_whole(
    tmp_path: Path, extension: str
) -> None:
    strace = strace_or_skip()
    directory = tmp_path.resolve()  # as strace -y names the descriptors
    out = directory / f"run.{extension}"
    meta = directory / "meta.json"
    log = directory / "strace.log"
    traced = ["openat", "fdatasync", "lseek", "pwrite64", "write", "rename", "renameat",
              "renameat2"]
    args = ["acquire", "-q", "--channel", "3", "--channels", "3", "--rate", "51200",
            "--duration", "2.5s", "-o", str(out), "--meta", str(meta)]
    # LeakSanitizer cannot run under a tracer; the other sanitizers can.
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    env = dict(os.environ, OXAUSB_SIM_CARD=COUNTER, ASAN_OPTIONS=asan_options)
    result = subprocess.run([strace, "-f", "-y", "-e", "trace=" + ",".join(traced), "-o", str(log),
                             TOOL, *args], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                            check=False)
    assert result.returncode == 0, result.stderr
    assert metadata(meta)["complete"] is True

    # Per file: where its descriptor stands, and whether the samples written
    # since the last fdatasync are still only in the page cache.
    position: dict[str, int] = {}
    unsynced: dict[str, bool] = {}
    header_rewrites = 0
    renames: list[tuple[str, str]] = []
    synced_temporaries: set[str] = set()
    meta_opens = 0
    for name, arguments, value in strace_calls(log):
        fd = FD_PATH.match(arguments)
        path = fd.group(2) if fd else ""
        if name == "openat" and value >= 0:
            opened = QUOTED.search(arguments)
            if opened and opened.group(1) == str(meta):
                meta_opens += 1
            continue
        if name == "lseek" and value >= 0:
            position[path] = value
        elif name in ("write", "pwrite64") and value > 0:
            at = int(arguments.rsplit(",", 1)[1]) if name == "pwrite64" else position.get(path, 0)
            if path == str(out):
                if at == 0 and path in unsynced:
                    header_rewrites += 1
                    assert not unsynced[path], f"header rewrite {header_rewrites} before fdatasync"
                elif at > 0:
                    unsynced[path] = True
            if name == "write":
                position[path] = at + value
        elif name == "fdatasync" and value == 0:
            unsynced[path] = False
            synced_temporaries.add(path)
        elif name.startswith("rename") and value == 0:
            source, target = QUOTED.findall(arguments)[:2]
            renames.append((source, target))
    # Several checkpoints, each a header behind an fdatasync.
    assert header_rewrites >= 3
    # The metadata: written once where it was created, then only replaced by
    # a temporary beside it that reached the disk before the rename.
    assert meta_opens == 1
    assert len(renames) >= 3
    for source, target in renames:
        assert target == str(meta) and Path(source).parent == directory and source != target
        assert source in synced_temporaries, f"{source} renamed before fdatasync"


# Standard output into files and pipes.


@pytest.mark.parametrize("extension", ["wav", "npy"])
@pytest.mark.parametrize("redirect", [">", ">>"])
def test_standard_output_at_an_offset_gets_its_header_where_the_stream_began(
    tmp_path: Path, extension: str, redirect: str
) -> None:
    out = tmp_path / f"f.{extension}"
    out.write_bytes(b"earlier\n")
    tool = shlex.quote(TOOL)
    command = (f"(printf 'x\\n'; {tool} acquire -q --channels 2 --samples 3000 -o - "
               f"--format {extension}) {redirect} {shlex.quote(str(out))}")
    result = shell(command, card=f"{COUNTER},pacing=none")
    assert result.returncode == 0, result.stderr
    offset = 2 + (8 if redirect == ">>" else 0)
    prefix = b"earlier\nx\n" if redirect == ">>" else b"x\n"
    assert out.read_bytes()[:offset] == prefix
    codes, scans = READERS[extension](out, offset)
    assert scans == 3000
    assert_counter(codes, 0, 2)


def test_a_reader_that_goes_away_ends_the_run_quietly_with_stop_ad(tmp_path: Path) -> None:
    meta = tmp_path / "m.json"
    tool = shlex.quote(TOOL)
    for strict, code in (("", 0), ("--strict", 3)):
        command = (f"{tool} acquire --continuous -o - --format raw --meta {shlex.quote(str(meta))} "
                   f"{strict} | head -c 1000 > /dev/null")
        result = shell(command, card=f"{COUNTER},pacing=none")
        assert result.returncode == code, result.stderr
        assert ("Broken pipe" in result.stderr) == bool(strict), result.stderr
        info = metadata(meta)
        assert info["ended_by"] == "closed pipe" and info["stop_ad"] == 0


# Plots at many channels, as rsvg-convert draws them.


def png_pixels(png: bytes) -> np.ndarray:
    """An 8-bit RGB or RGBA PNG (what rsvg-convert writes) as height x width x channels."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, header = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at : at + 8])
        body = png[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks += body
        at += 12 + length
    assert header is not None
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(chunks)
    stride = width * bpp
    out = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)]
        row = bytearray(line)
        if kind == 2:
            row = bytearray((v + u) & 0xFF for v, u in zip(line, previous))
        elif kind in (1, 3, 4):
            for x in range(stride):
                a = row[x - bpp] if x >= bpp else 0
                b = previous[x]
                if kind == 1:
                    predictor = a
                elif kind == 3:
                    predictor = (a + b) >> 1
                else:
                    c = previous[x - bpp] if x >= bpp else 0
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[x] = (row[x] + predictor) & 0xFF
        out[y * stride : (y + 1) * stride] = row
        previous = row
    return np.frombuffer(bytes(out), dtype=np.uint8).reshape(height, width, bpp).astype(np.int32)


def render(svg: Path) -> np.ndarray:
    png = svg.with_suffix(".png")
    subprocess.run(["rsvg-convert", "-b", "white", "-o", str(png), str(svg)], check=True)
    return png_pixels(png.read_bytes())


LEGEND = re.compile(r'<line x1="846\.0" y1="([0-9.]+)"[^>]*stroke="(#[0-9a-f]{6})"/>\s*'
                    r'<text [^>]*>([^<]+)</text>')


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="rsvg-convert is not installed")
@pytest.mark.parametrize("first, channels", [(0, 1), (0, 16), (10, 32)])
def test_plots_keep_their_title_inside_and_a_distinct_colour_per_channel(
    tmp_path: Path, first: int, channels: int
) -> None:
    plot, csv = tmp_path / "p.svg", tmp_path / "p.csv"
    result = run(["acquire", "-q", "--channel", str(first), "--channels", str(channels),
                  "--samples", "400", "-o", str(csv), "--plot", str(plot)], card="pacing=none")
    assert result.returncode == 0, result.stderr
    svg = plot.read_text()
    pixels = render(plot)
    height, width, _ = pixels.shape
    # The title's band: ink, none of it at the picture's edges.
    band = pixels[8:38, :, :3].min(axis=2) < 128
    columns = np.flatnonzero(band.any(axis=0))
    assert columns.size > 0 and columns[0] > 4 and columns[-1] < width - 5
    # The legend names the CSV's columns, each in a colour of its own, as drawn.
    entries = LEGEND.findall(svg)
    header = csv.read_text().split("\n")[0].split(",")[1:]
    assert [name for _, _, name in entries] == [h.removesuffix("_V") for h in header]
    drawn = []
    for y, colour, _ in entries:
        pixel = pixels[int(float(y)), 858, :3]
        expected = np.array([int(colour[i : i + 2], 16) for i in (1, 3, 5)])
        assert np.abs(pixel - expected).max() <= 2, (colour, pixel)
        drawn.append(pixel)
    for i in range(len(drawn)):
        for j in range(i):
            assert np.abs(drawn[i] - drawn[j]).sum() > 40, (entries[i][2], entries[j][2])
    if channels == 32:
        assert "ch10-ch15, ch0-ch15, ch0-ch9" in svg  # the card has 16 channels


@pytest.mark.parametrize("samples, rate, unit", [("20", "204800", "µs"), ("2000", "20480", "ms"),
                                                 ("30k", "20480", "s")])
def test_the_plots_time_axis_reads_in_a_unit_that_fits(tmp_path: Path, samples: str, rate: str,
                                                       unit: str) -> None:
    plot = tmp_path / "p.svg"
    result = run(["acquire", "-q", "--samples", samples, "--rate", rate, "--plot", str(plot)],
                 card="pacing=none")
    assert result.returncode == 0, result.stderr
    assert f"time ({unit})" in plot.read_text()


def test_a_plot_file_that_is_not_svg_is_refused(tmp_path: Path) -> None:
    result = run(["acquire", "--samples", "10", "--plot", str(tmp_path / "p.png")], card="card=absent")
    assert result.returncode == 2
    assert "oxausb: acquire: --plot writes SVG" in result.stderr
    assert list(tmp_path.iterdir()) == []
