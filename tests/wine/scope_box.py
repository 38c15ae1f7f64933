"""The Windows tool's live view shows the library's real message boxes.

    scope_box.py WINE_RUN PREFIX TOOL DISMISS WORK_DIR

In a prefix of its own whose graphics driver is Wine's null driver, so that
windows exist without a display: the simulated card times out ("K") after
its 5th block and the library shows its real box. The page's state must say
so while the box waits, the acquisition goes on meanwhile, pressing OK (the
DISMISS program, as the user would) is said too; Ctrl-C while the next
session's box waits says that the stop waits for it, and ends with 130 once
OK is pressed.
"""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

TIMED_OUT = "采集卡运行已经超时!"


def fail(text: str, log: Path) -> None:
    sys.exit(f"FAIL: {text}\n{log.read_text(errors='replace') if log.exists() else ''}")


def program_pid(tool: str, marker: str) -> int | None:
    """The Windows program's own process (not a wrapper such as `timeout`): its
    command line starts with the program and holds the record folder."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if line.startswith(f"{tool} scope ") and marker in line:
            return int(entry.name)
    return None


def main() -> None:
    wine_run, prefix, tool, dismiss, work = sys.argv[1:6]
    folder = Path(work)
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    log = folder / "stderr.txt"
    env = dict(os.environ, OXAUSB_WINE_TIMEOUT="240")
    subprocess.run([wine_run, prefix, "--init"], check=True, env=env, stdin=subprocess.DEVNULL)
    subprocess.run([wine_run, prefix, "reg", "add", r"HKCU\Software\Wine\Drivers", "/v",
                    "Graphics", "/d", "null", "/f"], check=True, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    # Wait until every process of the prefix has ended (its desktop too, which
    # may have started with the driver before): the next one reads the key.
    subprocess.run([os.environ.get("WINESERVER", "wineserver"), "-w"], check=True,
                   env=dict(env, WINEPREFIX=prefix), stdin=subprocess.DEVNULL)
    card = dict(env, OXAUSB_SIM_CARD="waveform=counter,status=K@5")  # the real box
    with open(log, "wb") as err:
        runner = subprocess.Popen([wine_run, prefix, tool, "scope", "--port", "0", "--rate",
                                   "20480", "--record-dir", str(folder)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=err, env=card)
    try:
        deadline = time.monotonic() + 120
        url = None
        while url is None and time.monotonic() < deadline and runner.poll() is None:
            found = re.search(r"serving (http://\S+)", log.read_text(errors="replace"))
            url = found.group(1) if found else None
            time.sleep(0.2)
        if url is None:
            fail("no address printed", log)

        def library_messages() -> tuple[list[str], int]:
            state = json.load(urllib.request.urlopen(url + "api/state", timeout=60))
            texts = [m["text"] for m in state["messages"].values() if m["library"]]
            return texts, state["blocks"]

        def wait_for(what: str, test) -> tuple[list[str], int]:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                texts, blocks = library_messages()
                if test(texts):
                    return texts, blocks
                time.sleep(0.2)
            fail(f"the page's state never said {what}: {library_messages()}", log)
            raise AssertionError  # not reached

        texts, blocks = wait_for("the box", lambda t: len(t) >= 1)
        if texts != [f"{TIMED_OUT} (the card's run has timed out); the message box waits for "
                     "OK on this computer"]:
            fail(f"unexpected messages {texts}", log)
        time.sleep(1.0)
        if library_messages()[1] <= blocks:
            fail("no blocks arrived while the box waited", log)
        pressed = subprocess.run([wine_run, prefix, dismiss], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True)
        if pressed.returncode != 0:
            fail(f"no box to press OK on: {pressed.stdout} {pressed.stderr}", log)
        texts, _ = wait_for("the dismissal", lambda t: len(t) >= 2)
        if texts[1] != f"message box dismissed: {TIMED_OUT}":
            fail(f"unexpected messages {texts}", log)
        if f"scope: {TIMED_OUT} (the card's run has timed out); the message box waits" not in \
                log.read_text(errors="replace"):
            fail("the box was not said on standard error", log)
        # A new session (its box again), and Ctrl-C while that box waits: the
        # stop says that it waits for OK, and ends once OK is pressed.
        changed = json.load(urllib.request.urlopen(urllib.request.Request(
            url + "api/card?rate=40960&channels=1&first_channel=0&gain=1", method="POST",
            headers={"X-Scope-Request": "1"}), timeout=60))
        if not changed.get("ok"):
            fail(f"the new set-up was refused: {changed}", log)
        wait_for("the new session's box", lambda t: len(t) >= 3)
        pid = program_pid(tool, str(folder))
        if pid is None:
            fail("the program's process was not found", log)
        os.kill(pid, signal.SIGINT)
        deadline = time.monotonic() + 60
        waiting = "a message box of the library waits for OK on this computer"
        while waiting not in log.read_text(errors="replace") and time.monotonic() < deadline:
            time.sleep(0.2)
        if waiting not in log.read_text(errors="replace") or runner.poll() is not None:
            fail("the stop did not say that it waits for the box", log)
        pressed = subprocess.run([wine_run, prefix, dismiss], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True)
        if pressed.returncode != 0:
            fail(f"no box to press OK on at the stop: {pressed.stdout} {pressed.stderr}", log)
        code = runner.wait(timeout=120)
        if code != 130:
            fail(f"exit code {code}, not 130", log)
        print(f"scope under Wine: the real box said in the page, {pressed.stdout.strip()}, exit 130")
    finally:
        if runner.poll() is None:
            # A box nobody pressed holds the program: end it, then our runner, by their ids.
            pid = program_pid(tool, str(folder))
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
            runner.kill()
            runner.wait()


if __name__ == "__main__":
    main()
