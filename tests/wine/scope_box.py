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

import os
import subprocess
import sys
import time
from pathlib import Path

from wine_scope import WineScope

TIMED_OUT = "采集卡运行已经超时!"


def main() -> None:
    wine_run, prefix, tool, dismiss, work = sys.argv[1:6]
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
    scope = WineScope(wine_run, prefix, tool, Path(work), ["--rate", "20480"], card)
    try:
        def library_messages() -> tuple[list[str], int]:
            state = scope.get("api/state")
            texts = [m["text"] for m in state["messages"].values() if m["library"]]
            return texts, state["blocks"]

        def wait_for(what: str, test) -> tuple[list[str], int]:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                texts, blocks = library_messages()
                if test(texts):
                    return texts, blocks
                time.sleep(0.2)
            scope.fail(f"the page's state never said {what}: {library_messages()}")
            raise AssertionError  # not reached

        def press_ok(when: str) -> str:
            pressed = subprocess.run([wine_run, prefix, dismiss], env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if pressed.returncode != 0:
                scope.fail(f"no box to press OK on {when}: {pressed.stdout} {pressed.stderr}")
            return pressed.stdout.strip()

        texts, blocks = wait_for("the box", lambda t: len(t) >= 1)
        if texts != [f"{TIMED_OUT} (the card's run has timed out); the message box waits for "
                     "OK on this computer"]:
            scope.fail(f"unexpected messages {texts}")
        time.sleep(1.0)
        if library_messages()[1] <= blocks:
            scope.fail("no blocks arrived while the box waited")
        press_ok("while it waited")
        texts, _ = wait_for("the dismissal", lambda t: len(t) >= 2)
        if texts[1] != f"message box dismissed: {TIMED_OUT}":
            scope.fail(f"unexpected messages {texts}")
        if f"scope: {TIMED_OUT} (the card's run has timed out); the message box waits" not in \
                scope.text():
            scope.fail("the box was not said on standard error")
        # A new session (its box again), and Ctrl-C while that box waits: the
        # stop says that it waits for OK, and ends once OK is pressed.
        changed = scope.post("api/card?rate=40960&channels=1&first_channel=0&gain=1")
        if not changed.get("ok"):
            scope.fail(f"the new set-up was refused: {changed}")
        wait_for("the new session's box", lambda t: len(t) >= 3)
        scope.interrupt()
        deadline = time.monotonic() + 60
        waiting = "a message box of the library waits for OK on this computer"
        while waiting not in scope.text() and time.monotonic() < deadline:
            time.sleep(0.2)
        if waiting not in scope.text() or scope.runner.poll() is not None:
            scope.fail("the stop did not say that it waits for the box")
        pressed = press_ok("at the stop")
        code = scope.runner.wait(timeout=120)
        if code != 130:
            scope.fail(f"exit code {code}, not 130")
        print(f"scope under Wine: the real box said in the page, {pressed}, exit 130")
    finally:
        scope.end()


if __name__ == "__main__":
    main()
