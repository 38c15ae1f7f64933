"""`oxausb scope` in headless chromium against the simulated card."""
from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
import wave
from pathlib import Path

import numpy as np
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import TOOL, severe_console_messages, wait_for

# Channels 12 to 15 of the simulated card carry sines of 13 to 16 Hz with
# amplitudes of 1, 0.75, 0.5 and 0.25 V.
SINES = ["--rate", "40960", "--channels", "4", "--first-channel", "12"]
AMPLITUDES = [1.0, 0.75, 0.5, 0.25]
FREQUENCIES = [13.0, 14.0, 15.0, 16.0]


def frames(driver) -> int:
    return driver.execute_script("return window.scope.frames")


def wait_frames(driver, more: int, timeout: float = 60) -> None:
    start = frames(driver)
    wait_for(driver, f"return window.scope.frames >= {start + more}", timeout, f"{more} frames")


def choose(driver, element_id: str, value: str) -> None:
    Select(driver.find_element(By.ID, element_id)).select_by_value(value)


def type_into(driver, element_id: str, value: str) -> None:
    element = driver.find_element(By.ID, element_id)
    element.clear()
    element.send_keys(value)
    driver.execute_script("arguments[0].dispatchEvent(new Event('change'))", element)


def wait_for_frame_of(driver, scans: int) -> dict:
    """The first frame drawn with that many scans (after a view change)."""
    return wait_for(driver, f"const f = window.scope.frame; return f && f.scans === {scans} && f",
                    what=f"a frame of {scans} scans")


def test_page_draws_every_channel_with_the_cards_amplitudes(start_scope, browser):
    scope = start_scope(*SINES)
    page = browser(scope.url)
    choose(page, "timebase", "0.02")  # 200 ms: more than two periods of each sine
    wait_for_frame_of(page, 2048)
    wait_frames(page, 3)
    channels = page.execute_script("return window.scope.channels")
    assert [c["number"] for c in channels] == [12, 13, 14, 15]
    assert len({c["colour"] for c in channels}) == 4
    for channel, amplitude in zip(channels, AMPLITUDES):
        # The noise is a few codes (0.3 mV each).
        assert channel["drawnMax"] == pytest.approx(amplitude, abs=0.01)
        assert channel["drawnMin"] == pytest.approx(-amplitude, abs=0.01)
    columns, scans, canvas_width = page.execute_script(
        "const f = window.scope.frame;"
        "return [f.channels[0].low.length, f.scans, document.getElementById('trace').width]")
    assert columns == min(canvas_width, scans)  # one min/max pair per pixel column
    # The spectrum is off: its canvas takes no room.
    assert page.execute_script("return document.getElementById('spectrum').offsetHeight") == 0
    assert severe_console_messages(page) == []


def crossing_column(low: list[float], high: list[float], level: float, near: float) -> int:
    """The rising crossing of `level` closest to column `near`, as drawn."""
    columns = [c for c in range(1, len(high)) if high[c - 1] < level <= high[c]]
    assert columns, "no rising crossing drawn"
    return min(columns, key=lambda c: abs(c - near))


def test_triggered_sine_stays_still(start_scope, browser):
    scope = start_scope(*SINES)
    page = browser(scope.url)
    choose(page, "trigger-mode", "normal")
    type_into(page, "level", "0.3")
    type_into(page, "pre-trigger", "25")
    choose(page, "timebase", "0.01")
    wait_for_frame_of(page, 1024)
    wait_frames(page, 25)
    history = page.execute_script("return window.scope.history.slice(-20)")
    assert all(f["triggered"] for f in history)
    assert len({f["first_scan"] for f in history}) == 20  # twenty different frames
    columns = len(history[0]["high"])
    found = [crossing_column(f["low"], f["high"], 0.3, 0.25 * columns) for f in history]
    assert max(found) - min(found) <= 1
    assert abs(found[0] - 0.25 * columns) <= 1
    assert severe_console_messages(page) == []


def test_single_trigger_shows_one_frame_until_armed(start_scope, browser):
    scope = start_scope(*SINES)
    page = browser(scope.url)
    choose(page, "trigger-mode", "single")
    wait_for(page, "const h = window.scope.history; return h.length && h[h.length - 1].triggered",
             what="the single frame")
    time.sleep(1.0)  # thirteen more edges go by
    shown = frames(page)
    time.sleep(1.0)
    assert frames(page) == shown
    page.find_element(By.ID, "arm").click()
    wait_for(page, f"return window.scope.frames > {shown}", what="the frame after arming")
    time.sleep(1.0)
    assert frames(page) == shown + 1
    assert severe_console_messages(page) == []


def settled(driver, quiet: float = 1.0, timeout: float = 60) -> int:
    """The page's frame count once no frame has come for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    count = frames(driver)
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = frames(driver)
        if now == count:
            return count
        count = now
    raise AssertionError(f"frames still coming after {timeout} s")


def test_pages_with_one_view_share_frames_but_each_has_its_own_single_shot(start_scope,
                                                                           browser):
    scope = start_scope(*SINES)
    first, second = browser(scope.url), browser(scope.url)
    for page in (first, second):
        choose(page, "trigger-mode", "normal")
        type_into(page, "level", "0.3")
    # The same view: the two pages draw the same frames.
    for page in (first, second):
        wait_for(page, "const h = window.scope.history; return h.length > 5 && "
                 "h[h.length - 1].triggered", what="triggered frames")
    wait_frames(first, 10)
    drawn = [set(page.execute_script("return window.scope.history.map(f => f.first_scan)"))
             for page in (first, second)]
    assert len(drawn[0] & drawn[1]) >= 5
    # Both in single mode with the same settings: arming one page gives it a
    # frame of its own and leaves the other's shot alone.
    for page in (first, second):
        choose(page, "trigger-mode", "single")
    shown = [settled(first), settled(second)]
    for armed, other in ((0, 1), (1, 0)):
        pages = (first, second)
        pages[armed].find_element(By.ID, "arm").click()
        wait_for(pages[armed], f"return window.scope.frames > {shown[armed]}",
                 what="the frame after arming")
        now = [settled(first), settled(second)]
        assert now[other] == shown[other]
        newest = pages[armed].execute_script(
            "const h = window.scope.history; return h[h.length - 1].first_scan")
        assert newest not in pages[other].execute_script(
            "return window.scope.history.map(f => f.first_scan)")
        shown = now
    # A page back in normal mode draws on while the other waits for its arming.
    choose(second, "trigger-mode", "normal")
    wait_frames(second, 10)
    assert settled(first) == shown[0]
    for page in (first, second):
        assert severe_console_messages(page) == []


def test_overflows_are_counted_and_said_on_the_page(start_scope, browser):
    # The card reports a FIFO overflow ("L") after the 5th block of the run.
    scope = start_scope(*SINES, sim="waveform=sine,status=L@5")
    page = browser(scope.url)
    line = wait_for(page, "const e = document.getElementById('overflow-line');"
                          "return e.textContent === 'overflows: 1' && e", what="the overflow")
    assert "bad" in line.get_attribute("class")
    wait_for(page, "return [...document.querySelectorAll('#messages li')]"
                   ".some(li => li.textContent.includes('GetData reported 102'))",
             what="the overflow's message")
    wait_frames(page, 3)  # the view goes on
    assert severe_console_messages(page) == []


def test_measurements_and_spectrum_match_numpy(start_scope, browser):
    scope = start_scope(*SINES)
    page = browser(scope.url)
    page.find_element(By.ID, "fft").click()
    choose(page, "timebase", "0.1")  # one second: 13 to 16 periods
    wait_for_frame_of(page, 10240)
    wait_frames(page, 2)
    frame, peaks = page.execute_script(
        "const f = window.scope.frame;"
        "return [{session: f.session, first_scan: f.first_scan, scans: f.scans,"
        " channels: f.channels.map(c => ({min: c.min, max: c.max, mean: c.mean, rms: c.rms,"
        "   peak_to_peak: c.peak_to_peak, frequency: c.frequency,"
        "   spectrum_db: c.spectrum_db}))}, window.scope.spectrumPeaks]")
    scan = 4
    got = scope.api(f"/api/samples?session={frame['session']}&start={frame['first_scan'] * scan}"
                    f"&count={frame['scans'] * scan}")
    state = scope.api("/api/state")["session"]
    volts = ((np.array(got["codes"], dtype=float) - state["zero_code"]) *
             state["volts_per_code"]).reshape(-1, scan)
    for position, channel in enumerate(frame["channels"]):
        v = volts[:, position]
        assert channel["min"] == pytest.approx(v.min(), abs=1e-12)
        assert channel["max"] == pytest.approx(v.max(), abs=1e-12)
        assert channel["mean"] == pytest.approx(v.mean(), abs=1e-9)
        assert channel["rms"] == pytest.approx(np.sqrt(np.mean(v * v)), rel=1e-9)
        assert channel["peak_to_peak"] == pytest.approx(np.ptp(v), abs=1e-12)
        assert channel["frequency"] == pytest.approx(FREQUENCIES[position], rel=0.02)
        bin_hz = state["channel_rate_hz"] / 2 / len(channel["spectrum_db"])
        assert abs(peaks[position] - FREQUENCIES[position]) <= 2 * bin_hz + 1
    assert page.execute_script("return document.getElementById('spectrum').offsetHeight") > 0
    assert severe_console_messages(page) == []


def click_and_wait(page, button: str, result_key: str) -> dict:
    page.execute_script(f"window.scope.{result_key} = null")
    page.find_element(By.ID, button).click()
    return wait_for(page, f"return window.scope.{result_key}", what=result_key)


def record_from_page(page, fmt: str, name: str, seconds: float) -> dict:
    choose(page, "record-format", fmt)
    type_into(page, "record-name", name)
    started = click_and_wait(page, "record-start", "lastRecordResult")
    assert started["ok"], started
    time.sleep(seconds)
    stopped = click_and_wait(page, "record-stop", "lastRecordResult")
    assert stopped["ok"], stopped
    return stopped["recording"]


def test_card_controls_set_the_card_up_again(start_scope, browser):
    scope = start_scope(*SINES)
    page = browser(scope.url)
    wait_frames(page, 2)
    # A gain the library refuses: said in words, and the view goes on as before.
    type_into(page, "gain", "3")
    refused = click_and_wait(page, "apply-card", "lastCardResult")
    assert not refused["ok"] and "code 8" in refused["problem"]
    assert "code 8" in page.find_element(By.ID, "card-result").text
    assert refused["session"]["running"] and refused["session"]["gain"] == 1
    for field, value in (("rate", "20480"), ("channels", "2"), ("first-channel", "3"),
                         ("gain", "2")):
        type_into(page, field, value)
    done = click_and_wait(page, "apply-card", "lastCardResult")
    assert done["ok"], done
    assert done["session"]["rate_hz"] == 20480 and done["session"]["channels"] == [3, 4]
    wait_for(page, "return window.scope.frame && window.scope.frame.channels.length === 2")
    recording = record_from_page(page, "npy", "after-change", 0.5)
    meta = json.loads(Path(recording["metadata"]).read_text())
    assert meta["set_up"] == {"first_word": 399, "second_word": 2, "channel": 3, "gain": 2}
    assert meta["rate_hz"] == 20480 and meta["channels"] == [3, 4] and meta["gain"] == 2
    samples = np.load(recording["path"])
    assert samples.shape == (meta["samples_per_channel"], 2)
    assert severe_console_messages(page) == []


def check_counter_recording(path: str, meta_path: str, channels: list[int]) -> int:
    meta = json.loads(Path(meta_path).read_text())
    codes = np.fromfile(path, dtype="<u2")
    assert meta["samples"] == codes.size > 0
    assert meta["overflows"] == 0
    assert codes.size % len(channels) == 0
    # Sample k is (channel << 11) | (k & 0x7FF): each follows the last.
    steps = np.diff(codes.astype(np.int64) & 0x7FF) % 2048
    assert np.all(steps == 1)
    scans = codes.reshape(-1, len(channels))
    assert np.all((scans >> 11) == np.array(channels))
    return codes.size


def test_recording_is_complete_while_a_page_stalls_and_another_closes(start_scope, browser):
    scope = start_scope("--rate", "30720", "--channels", "3",
                        sim="waveform=counter,pacing=realtime")
    # A page that asks for the stream and then never reads it.
    host, port = scope.url.split("//")[1].rstrip("/").split(":")
    stalled = socket.create_connection((host, int(port)), timeout=30)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(f"GET /stream?id=stalled&columns=8192 HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n"
                    .encode())
    first, second = browser(scope.url), browser(scope.url)
    for page in (first, second):
        wait_frames(page, 3)
    assert wait_for(first, "return window.scope.status && window.scope.status.pages === 3")
    choose(first, "record-format", "raw")
    type_into(first, "record-name", "counter")
    started = click_and_wait(first, "record-start", "lastRecordResult")
    assert started["ok"], started
    time.sleep(0.5)
    second.quit()  # closed mid-stream
    wait_for(first, "return window.scope.status.pages === 2", what="the closed page gone")
    wait_frames(first, 10)
    stopped = click_and_wait(first, "record-stop", "lastRecordResult")
    rec = stopped["recording"]
    stalled.close()
    samples = check_counter_recording(rec["path"], rec["metadata"], [0, 1, 2])
    assert samples == rec["samples"]
    assert samples >= 30720  # more than a second
    assert severe_console_messages(first) == []


def test_pause_resume_and_roll(start_scope, browser):
    scope = start_scope(*SINES)
    page = browser(scope.url)
    choose(page, "mode", "roll")
    choose(page, "timebase", "0.05")
    roll = wait_for_frame_of(page, 5120)
    assert not roll["triggered"]
    wait_frames(page, 5)
    columns = page.execute_script("return window.scope.frame.scans_per_column")
    # A strip chart: every frame starts on a column boundary of the stream.
    starts = page.execute_script("return window.scope.history.slice(-5).map(f => f.first_scan)")
    assert all(s % columns == 0 for s in starts) and starts == sorted(starts)
    page.find_element(By.ID, "pause").click()
    time.sleep(0.5)
    paused = frames(page)
    time.sleep(1.0)
    assert frames(page) == paused
    page.find_element(By.ID, "pause").click()
    wait_frames(page, 5)
    assert severe_console_messages(page) == []


def test_listen_needs_the_printed_token(start_scope, browser):
    scope = start_scope(*SINES, "--listen", "127.0.0.1")
    assert "warning: --listen 127.0.0.1" in scope.text()
    assert "?token=" in scope.url
    base, token = scope.url.split("?token=")
    for url in (base, base + "?token=wrong", base + "api/state", base + "stream?id=x"):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=30)
        assert refused.value.code == 403
    page = browser(scope.url)
    wait_frames(page, 3)
    assert severe_console_messages(page) == []


def test_requests_from_other_sites_are_refused(start_scope):
    scope = start_scope(*SINES)
    base = scope.url.rstrip("/")
    cases = [
        (urllib.request.Request(base + "/api/card?gain=2", method="POST"), 403),  # no page header
        (urllib.request.Request(base + "/api/state", headers={"Host": "evil.example:80"}), 403),
    ]
    for request, status in cases:
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=30)
        assert refused.value.code == status
    # Recording names are plain file names in --record-dir.
    for name in ("..%2Fescape", "%2Ftmp%2Fescape", "..", ".hidden"):
        refused = scope.post(f"/api/record?action=start&format=csv&name={name}")
        assert not refused["ok"] and "not a plain file name" in refused["problem"]
    assert not (scope.folder.parent / "escape.csv").exists()
    assert list(scope.folder.glob("*.csv")) == []


@pytest.mark.parametrize("sim,args,code,text", [
    ("card=absent", [], 1, "scope: no card found (its reply pipe did not open) (Check_Card returned 257)"),
    ("", ["--gain", "3"], 1, "scope: Set_Card refused gain 3 (code 8: the gain is not accepted by the library)"),
    ("", ["--rate", "50"], 2, "--rate: value 50 is not a rate from 125 Hz to 204.8k Hz"),
    ("", ["--first-channel", "40"], 2, "value 40 is not a whole number from 0 to 31"),
])
def test_card_checks_and_exit_codes_as_acquire(sim, args, code, text):
    done = subprocess.run([TOOL, "scope", "--port", "0", *args], env={"OXAUSB_SIM_CARD": sim},
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == code
    assert text in done.stderr


@pytest.mark.parametrize("number,code", [(signal.SIGINT, 130), (signal.SIGTERM, 143),
                                         (signal.SIGHUP, 130)])
def test_signals_stop_cleanly_and_finish_the_recording(start_scope, number, code):
    scope = start_scope("--rate", "20480", "--channels", "2", sim="waveform=counter")
    started = scope.post("/api/record?action=start&format=raw&name=run")
    assert started["ok"], started
    time.sleep(0.5)
    scope.process.send_signal(number)
    assert scope.process.wait(timeout=60) == code
    rec = started["recording"]
    assert check_counter_recording(rec["path"], rec["metadata"], [0, 1]) > 0
    meta = json.loads(Path(rec["metadata"]).read_text())
    assert meta["stop_ad"] == 0 and meta["stopped_by"] == "the session ended"


# A hard end (SIGKILL, a second signal, a power cut): a page's recording as
# its last checkpoint left it. Each reader gives the codes that the file's
# header (the raw file's sidecar) counts, and that count in scans.


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as wav:
        frames = wav.getnframes()
        data = wav.readframes(frames)
        channels = wav.getnchannels()
    signed = np.frombuffer(data, dtype="<i2")
    assert signed.size == frames * channels, "the data chunk holds fewer frames than it says"
    return (signed.astype(np.int32) + 32768).astype(np.uint16), frames


def read_npy(path: Path) -> tuple[np.ndarray, int]:
    array = np.load(path)  # codes: uint16, scans by channels
    return array.reshape(-1), array.shape[0]


def read_raw(path: Path) -> tuple[np.ndarray, int]:
    scans = json.loads(Path(str(path) + ".json").read_text())["samples_per_channel"]
    data = np.fromfile(path, dtype="<u2")
    assert data.size >= scans * 2, "the sidecar counts more than the file holds"
    return data[: scans * 2], scans


def read_csv(path: Path) -> tuple[np.ndarray, int]:
    lines = path.read_text().split("\n")[1:-1]  # the header, and what follows the last newline
    codes = np.array([[int(v) for v in line.split(",")[1:]] for line in lines], dtype=np.uint16)
    return codes.reshape(-1), len(lines)


@pytest.mark.parametrize("fmt,reader", [("wav", read_wav), ("npy", read_npy), ("raw", read_raw),
                                        ("csv", read_csv)])
def test_a_recording_reads_back_after_the_tool_is_killed(start_scope, fmt, reader):
    scope = start_scope("--rate", "40960", "--channels", "2", sim="waveform=counter")
    started = scope.post(f"/api/record?action=start&format={fmt}&name=killed&codes=1")
    assert started["ok"], started
    time.sleep(2.0)  # several checkpoints, each 0.5 s
    scope.process.kill()  # SIGKILL, of the process this test started
    scope.process.wait(timeout=60)
    rec = started["recording"]
    codes, scans = reader(Path(rec["path"]))
    assert scans > 0, "the header counts no samples"
    assert codes.size == scans * 2
    # Every counted sample is the card's, each following the last.
    assert np.all(np.diff(codes.astype(np.int64) & 0x7FF) % 2048 == 1)
    assert np.all((codes.reshape(-1, 2) >> 11) == np.array([0, 1]))
    # The metadata of the last checkpoint: replaced whole, so it parses; it
    # counts no more than the sample file's own header (written just before).
    meta = json.loads(Path(rec["metadata"]).read_text())
    assert meta["complete"] is False and meta["ended_by"] == "running"
    assert 0 < meta["samples_per_channel"] <= scans
    assert meta["samples"] == meta["samples_per_channel"] * 2


# A full disk: acquire's rule for a failed write, in a page's recording.


def sample_bytes_after_header(path: Path, fmt: str) -> int:
    """The bytes of the file past its header (binary formats)."""
    if fmt == "wav":
        return path.stat().st_size - 44
    if fmt == "npy":
        return path.stat().st_size - np.load(path, mmap_mode="r").offset
    return path.stat().st_size


@pytest.mark.parametrize("fmt,reader", [("wav", read_wav), ("npy", read_npy), ("raw", read_raw),
                                        ("csv", read_csv)])
def test_a_full_disk_ends_the_recording_with_whole_scans_and_the_session_goes_on(
    start_scope, browser, small_disk, fmt, reader
):
    scope = start_scope("--rate", "40960", "--channels", "2", sim="waveform=counter",
                        record_dir=small_disk)
    page = browser(scope.url)
    wait_frames(page, 2)
    choose(page, "record-format", fmt)
    type_into(page, "record-name", "full")
    page.find_element(By.ID, "record-codes").click()
    started = click_and_wait(page, "record-start", "lastRecordResult")
    assert started["ok"], started
    # The page says the failure where the recording was started.
    shown = wait_for(page, "const e = document.getElementById('record-result');"
                           "return e.className === 'bad' && e.textContent", timeout=90,
                     what="the write failure in the page")
    assert "No space left on device" in shown
    assert wait_for(page, "return [...document.querySelectorAll('#messages li.bad')]"
                          ".some(li => li.textContent.includes('No space left on device'))")
    state = scope.api("/api/state")
    rec = state["recording"]
    assert not rec["running"] and "No space left on device" in rec["problem"]
    path = Path(rec["path"])
    meta = json.loads(Path(rec["metadata"]).read_text())
    assert meta["ended_by"] == "write error" and meta["stopped_by"] == "write error"
    assert meta["end_reason"] == "No space left on device"
    assert meta["complete"] is True and meta["stop_ad"] is None  # the session was not stopped
    # Header (or sidecar), file contents and metadata count the same whole scans.
    codes, scans = reader(path)
    assert scans == meta["samples_per_channel"] > 0
    assert meta["samples"] == rec["samples"] == codes.size == scans * 2
    if fmt == "csv":
        assert path.read_text().endswith("\n")
    else:
        assert sample_bytes_after_header(path, fmt) == scans * 2 * 2  # nothing beyond
    assert np.all(np.diff(codes.astype(np.int64) & 0x7FF) % 2048 == 1)
    assert np.all((codes.reshape(-1, 2) >> 11) == np.array([0, 1]))
    # Only the recording ended: the session still reads blocks and the page draws them.
    session = state["session"]
    assert session["running"] and state["session"]["id"] == 1
    blocks = state["blocks"]
    wait_frames(page, 3)
    later = scope.api("/api/state")
    assert later["session"]["running"] and later["blocks"] > blocks
    assert severe_console_messages(page) == []


# A card that stops sending: the stall watchdog of acquire, in the page.

STALL = re.compile(r"no samples for \d+\.\d s: the card stopped sending")


def messages(state: dict) -> list[dict]:
    return [state["messages"][n] for n in sorted(state["messages"], key=int)]


def test_a_stall_is_said_in_the_page_and_on_stderr_and_finishes_the_recording(start_scope, browser):
    # The card stops sending ("J") after the 300th block of the session (about 3 s).
    scope = start_scope("--stall-timeout", "1", sim="waveform=counter,status=J@300")
    started = scope.post("/api/record?action=start&format=raw&name=before-stall")
    assert started["ok"], started
    page = browser(scope.url)
    shown = wait_for(page, "const li = [...document.querySelectorAll('#messages li.bad')]"
                           ".find(li => li.textContent.includes('the card stopped sending'));"
                           "return li && li.textContent", what="the stall in the page")
    words = STALL.search(shown).group(0)
    line = wait_for(page, "const e = document.getElementById('session-line');"
                          "return e.className === 'bad' && e.textContent", what="the stopped session")
    assert words in line and "StopAD 0" in line and "set up the card to start again" in line
    state = scope.api("/api/state")
    session = state["session"]
    assert not session["running"] and session["stalled"] and session["stop_ad"] == 0
    assert state["blocks"] == 300  # every block before the card stopped, none twice
    said = next(m for m in messages(state) if m["text"] == words)
    late_s = (said["time_ms"] - state["newest_block_ms"]) / 1000
    assert 1.0 <= late_s < 1.0 + 10  # the stall timeout, and a loaded machine's margin
    deadline = time.monotonic() + 30
    while "oxausb: scope: " + words not in scope.text() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "oxausb: scope: " + words in scope.text()
    # The recording is finished by the session's end, readable, and says how it ended.
    rec = state["recording"]
    assert not rec["running"] and rec["path"] == started["recording"]["path"]
    assert check_counter_recording(rec["path"], rec["metadata"], [0]) == rec["samples"]
    meta = json.loads(Path(rec["metadata"]).read_text())
    assert meta["stalled"] is True and meta["ended_by"] == "stall" and meta["complete"] is True
    assert meta["stop_ad"] == 0 and meta["end_reason"] == words
    assert severe_console_messages(page) == []
    # Stopped after a stall: acquire's exit code for a stalled run.
    scope.process.send_signal(signal.SIGTERM)
    assert scope.process.wait(timeout=60) == 4
    assert "scope: stalled: the session was stopped (StopAD 0) and every recording finished" \
        in scope.text()


def test_a_stalled_read_does_not_hang_a_new_set_up_or_a_stop(start_scope, browser):
    # Every session stalls after two blocks; the timeout is longer than the test waits.
    scope = start_scope("--stall-timeout", "60", sim="waveform=counter,status=J@2")
    page = browser(scope.url)
    wait_for(page, "return window.scope.status", what="the first status")
    type_into(page, "gain", "2")
    began = time.monotonic()
    done = click_and_wait(page, "apply-card", "lastCardResult")
    assert time.monotonic() - began < 30  # a stalled read is given a second, not the timeout
    assert done["ok"], done
    assert done["session"]["id"] == 2 and done["session"]["running"] and done["session"]["gain"] == 2
    ended = [m["text"] for m in messages(done) if STALL.search(m["text"])]
    assert len(ended) == 1  # the first session's, said as it was stopped
    # Ctrl-C on the second session once it is stalled as well (its two blocks
    # came; the read of the third waits): no wait for the timeout either.
    deadline = time.monotonic() + 30
    while scope.api("/api/state")["blocks"] < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    began = time.monotonic()
    scope.process.send_signal(signal.SIGINT)
    assert scope.process.wait(timeout=60) == 4
    assert time.monotonic() - began < 30
    stopped = re.findall(r"session (\d) is stopped after (\d+) samples \(StopAD returned 0\)",
                         scope.text())
    assert [n for n, _ in stopped] == ["1", "2"] and stopped[0][1] == stopped[1][1] != "0"


def test_a_card_failure_is_said_in_words_and_the_page_stays(start_scope, browser):
    # The card goes away after 50 blocks: GetData fails, and so does a new set-up.
    scope = start_scope(sim="waveform=counter,remove_after=50")
    page = browser(scope.url)
    failed = wait_for(page, "const li = [...document.querySelectorAll('#messages li.bad')]"
                            ".find(li => li.textContent.includes('GetData failed'));"
                            "return li && li.textContent", what="GetData's failure in the page")
    assert re.search(r"GetData failed with code 4: the read request failed after \d+ samples",
                     failed)
    wait_for(page, "return document.getElementById('session-line').textContent"
                   ".includes('not running: GetData failed with code 4')", what="the stopped session")
    refused = click_and_wait(page, "apply-card", "lastCardResult")
    assert not refused["ok"]
    assert refused["problem"] == ("Set_Card failed with code 2: a pipe could not be opened: no card "
                                  "found, or its pipe did not open")
    assert refused["problem"] in page.find_element(By.ID, "card-result").text
    assert severe_console_messages(page) == []
    scope.process.send_signal(signal.SIGTERM)
    assert scope.process.wait(timeout=60) == 1  # nothing ran at the end: a card failure


# --open: the desktop's opener, here a stub first on PATH.

OPENER = """#!/usr/bin/python3
import json, os, sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=30) as reply:
    status = reply.status
parent = os.path.realpath(f"/proc/{os.getppid()}/exe")
err = os.fstat(2)
out = os.environ["OPENED"]
with open(out + ".part", "w") as file:
    json.dump({"argv": sys.argv[1:], "status": status, "parent": parent,
               "stderr": [err.st_dev, err.st_ino]}, file)
os.rename(out + ".part", out)
"""


@pytest.mark.parametrize("args", [[], ["--listen", "127.0.0.1"]])
def test_open_hands_the_address_to_the_opener_as_one_argument(start_scope, tmp_path, args):
    stubs = tmp_path / "bin"
    stubs.mkdir()
    opener = stubs / "xdg-open"
    opener.write_text(OPENER)
    opener.chmod(0o755)
    opened = tmp_path / "opened.json"
    scope = start_scope("--open", *args, env={"PATH": f"{stubs}:/usr/bin:/bin",
                                              "OPENED": str(opened)})
    deadline = time.monotonic() + 60
    while not opened.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    got = json.loads(opened.read_text())
    # Started by the tool itself (no shell between), the address whole, and it serves the
    # page; its standard error is the tool's own, not the pipe the tool reads its own through.
    err = os.stat(scope.stderr_path)
    assert got == {"argv": [scope.url], "status": 200, "parent": os.path.realpath(TOOL),
                   "stderr": [err.st_dev, err.st_ino]}


def test_open_without_an_opener_says_so_and_serves_on(start_scope, tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    scope = start_scope("--open", env={"PATH": str(empty)})
    deadline = time.monotonic() + 30
    while "xdg-open is not there" not in scope.text() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert f"oxausb: scope: xdg-open is not there: open {scope.url} yourself" in scope.text()
    assert scope.api("/api/state")["session"]["running"]


# The library's message boxes, as the simulated card shows them: a line on
# standard error, which the page shows as well, as it happens.
TIMED_OUT = "采集卡运行已经超时!"
GAIN_NOT_RECEIVED = "单片机收到放大倍数不正确!"


@pytest.mark.parametrize("status,text,meaning", [
    ("K@10", TIMED_OUT, "the card's run has timed out"),
    ("I", GAIN_NOT_RECEIVED, "the gain the card's microcontroller received is not correct")])
def test_the_librarys_messages_appear_in_the_page_as_they_happen(start_scope, browser, status,
                                                                 text, meaning):
    scope = start_scope(*SINES, sim=f"waveform=sine,status={status}")
    page = browser(scope.url)
    said = json.dumps(f"card: {text} ({meaning})")
    shown = ("return [...document.querySelectorAll('#messages li.library')]"
             f".filter(li => li.textContent.endsWith({said})).length")
    wait_for(page, f"{shown} === 1", what="the first message")
    # Each new session gets its own (the card sends it again after the new StartAD).
    type_into(page, "rate", "20480")
    assert click_and_wait(page, "apply-card", "lastCardResult")["ok"]
    wait_for(page, f"{shown} === 2", what="the second session's message")
    assert severe_console_messages(page) == []
    assert scope.stop() == 143
    # Standard error still has the library's own line, once per box, and the
    # tool's lines around it whole and in order.
    lines = scope.text().splitlines()
    assert lines.count(f"oxausb message: {text}") == 2
    assert not any(text in line for line in lines if not line.startswith("oxausb message: "))
    assert lines[-1].startswith("oxausb: stopped: the session is ended (StopAD)")
