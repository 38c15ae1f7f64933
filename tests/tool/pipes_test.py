"""oxausb acquire -o - in real shell pipelines: exact byte counts for every
format, and a WAV and an .npy read back from a pipe as they arrive.

Run by ctest (tool.pipes) with OXAUSB_TOOL set to the built binary."""

from __future__ import annotations

import fcntl
import os
import shlex
import subprocess
import wave
from pathlib import Path
from typing import BinaryIO

import numpy as np
import pytest

TOOL = os.environ.get("OXAUSB_TOOL", "")
COUNTER_CARD = "pacing=none,waveform=counter"
CARD_CHANNELS = 16

pytestmark = pytest.mark.skipif(not TOOL, reason="OXAUSB_TOOL is not set")


def counter(first: int, scanned: int, samples: int) -> np.ndarray:
    """The simulated card's counter pattern, in the order the card sends it."""
    k = np.arange(samples, dtype=np.uint64)
    channel = (first + k % scanned) % CARD_CHANNELS
    return (((channel & 0x1F) << 11) | (k & 0x7FF)).astype(np.uint16)


def acquire_command(args: str) -> str:
    return f"{shlex.quote(TOOL)} acquire {args}"


def shell(command: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, OXAUSB_SIM_CARD=COUNTER_CARD)
    return subprocess.run(
        ["bash", "-o", "pipefail", "-c", command],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )


def piped_byte_count(args: str) -> int:
    result = shell(f"{acquire_command(args)} -o - | wc -c")
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


SCANS, CHANNELS = 2500, 3
SAMPLES = SCANS * CHANNELS


@pytest.mark.parametrize(
    ("format_args", "expected_bytes"),
    [
        ("--format raw", 2 * SAMPLES),
        ("--format wav", 44 + 2 * SAMPLES),
        ("--format npy", 128 + 8 * SAMPLES),
        ("--format npy --codes", 128 + 2 * SAMPLES),
        ("--format raw --once --block 7500", 2 * SAMPLES),
    ],
)
def test_binary_formats_pipe_exactly_their_bytes(format_args: str, expected_bytes: int) -> None:
    args = f"--channels {CHANNELS} --samples {SCANS} {format_args}"
    assert piped_byte_count(args) == expected_bytes


@pytest.mark.parametrize("codes", ["", "--codes"])
def test_csv_pipes_exactly_the_bytes_of_the_same_run_to_a_file(tmp_path: Path, codes: str) -> None:
    file = tmp_path / "run.csv"
    args = f"--channels {CHANNELS} --samples {SCANS} {codes}"
    written = shell(f"{acquire_command(args)} -q -o {shlex.quote(str(file))}")
    assert written.returncode == 0, written.stderr
    text = file.read_text()
    assert len(text.splitlines()) == SCANS + 1
    assert piped_byte_count(f"{args} --format csv") == len(text.encode())


def test_human_text_goes_to_standard_error_only() -> None:
    result = shell(f"{acquire_command('--samples 3 --format wav')} -o - | wc -c")
    assert int(result.stdout) == 50  # 44 bytes of header, 3 samples
    assert "acquired 3 samples" in result.stderr
    assert "wrote 3 samples to standard output" in result.stderr


def pipe_max_size() -> int:
    try:
        return int(Path("/proc/sys/fs/pipe-max-size").read_text())
    except OSError:
        return 0


@pytest.mark.skipif(not hasattr(fcntl, "F_GETPIPE_SZ") or pipe_max_size() < 1 << 20,
                    reason="no pipe of 1 MiB here")
def test_a_pipe_of_the_default_size_is_widened_and_gets_every_byte() -> None:
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1 << 16)
        env = dict(os.environ, OXAUSB_SIM_CARD=COUNTER_CARD)
        process = subprocess.Popen(
            [TOOL, "acquire", "-q", "-o", "-", "--samples", "40000", "--format", "raw"],
            stdout=write_end, stderr=subprocess.PIPE, env=env)
        os.close(write_end)
        write_end = -1
        with os.fdopen(os.dup(read_end), "rb") as stream:
            data = stream.read()
        assert process.wait(timeout=60) == 0
        assert fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ) == 1 << 20
        assert np.array_equal(np.frombuffer(data, dtype="<u2"), counter(0, 1, 40000))
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


def run_to_pipe(args: str) -> subprocess.Popen[bytes]:
    env = dict(os.environ, OXAUSB_SIM_CARD=COUNTER_CARD)
    return subprocess.Popen(
        [TOOL, "acquire", "-q", "-o", "-", *shlex.split(args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )


class ReadOnly:
    """Only read(): numpy then reads the stream as a stream, never seeking."""

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream

    def read(self, size: int = -1) -> bytes:
        return self._stream.read(size)


def finish(process: subprocess.Popen[bytes]) -> None:
    assert process.stdout is not None and process.stderr is not None
    assert process.stdout.read() == b""
    error = process.stderr.read().decode()
    assert process.wait(timeout=60) == 0, error


def test_wav_reads_back_from_a_pipe() -> None:
    process = run_to_pipe("--channel 14 --channels 4 --rate 20480 --samples 3000 --format wav")
    assert process.stdout is not None
    with wave.open(process.stdout, "rb") as wav:
        assert wav.getnchannels() == 4
        assert wav.getsampwidth() == 2
        assert wav.getframerate() == 5120
        frames = wav.readframes(3000)
    finish(process)
    signed = np.frombuffer(frames, dtype="<i2")
    codes = (signed.astype(np.int32) + 32768).astype(np.uint16)
    assert np.array_equal(codes, counter(14, 4, 12000))


@pytest.mark.parametrize("codes", [True, False])
def test_npy_reads_back_from_a_pipe(codes: bool) -> None:
    args = "--channel 2 --channels 3 --gain 10 --samples 2000 --format npy"
    process = run_to_pipe(args + (" --codes" if codes else ""))
    assert process.stdout is not None
    array = np.lib.format.read_array(ReadOnly(process.stdout))
    finish(process)
    assert array.shape == (2000, 3)
    expected = counter(2, 3, 6000).reshape(2000, 3)
    if codes:
        assert array.dtype == np.uint16
        assert np.array_equal(array, expected)
    else:
        assert array.dtype == np.float64
        volts = (expected.astype(np.float64) - 32768) * 10 / (32768 * 10)
        assert np.array_equal(array, volts)
