"""Fixtures of the live view's browser tests: the tool's scope against the
simulated card, and headless Debian chromium driven by chromedriver."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Iterator

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from small_disk import small_disk as shared_small_disk  # noqa: E402

TOOL = os.environ.get("OXAUSB_TOOL", "build/default/tools/oxausb")
ARTEFACTS = Path(os.environ.get("OXAUSB_SCOPE_ARTEFACTS", tempfile.gettempdir())) / "scope-screenshots"


class Scope:
    """One `oxausb scope` process; ended by its own pid, never by name."""

    def __init__(self, args: list[str], sim: str, folder: Path,
                 env: dict[str, str] | None = None, record_dir: Path | None = None) -> None:
        env = dict(os.environ, OXAUSB_SIM_CARD=sim, **(env or {}))
        self.folder = folder
        self.stderr_path = folder / "scope.err"
        self.stderr = open(self.stderr_path, "w+b")
        self.process = subprocess.Popen(
            [TOOL, "scope", "--port", "0", "--record-dir", str(record_dir or folder), *args],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.url = self._wait_for_address()

    def _wait_for_address(self) -> str:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = re.search(r"serving (http://\S+)", self.text())
            if found:
                return found.group(1)
            if self.process.poll() is not None:
                raise AssertionError("scope ended: " + self.text())
            time.sleep(0.05)
        raise AssertionError("scope printed no address: " + self.text())

    def text(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def api(self, path: str) -> dict:
        with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=30) as reply:
            return json.load(reply)

    def post(self, path: str) -> dict:
        request = urllib.request.Request(self.url.rstrip("/") + path, method="POST",
                                         headers={"X-Scope-Request": "1"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.load(reply)

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=60)
        finally:
            self.stderr.close()


@pytest.fixture
def start_scope(tmp_path: Path) -> Iterator:
    started: list[Scope] = []

    def start(*args: str, sim: str = "waveform=sine", env: dict[str, str] | None = None,
              record_dir: Path | None = None) -> Scope:
        scope = Scope(list(args), sim, tmp_path, env, record_dir)
        started.append(scope)
        return scope

    yield start
    for scope in started:
        scope.stop()
    for scope in started:
        # A sanitizer build reports there, and goes on (or ends with its own code).
        reports = [line for line in scope.text().splitlines()
                   if "Sanitizer" in line or "runtime error:" in line]
        assert reports == [], "\n".join(reports)


@pytest.fixture
def small_disk() -> Iterator[Path]:
    """A 256 KiB tmpfs of its own (a recording fills it soon); skipped where
    mounting is not permitted."""
    with shared_small_disk("256k", "oxausb-scope-full-") as mount_point:
        yield mount_point


def chromium() -> webdriver.Chrome:
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,900", "--disable-dev-shm-usage"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    profile = tempfile.mkdtemp(prefix="oxausb-scope-chromium-")
    options.add_argument("--user-data-dir=" + profile)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    driver.profile_dir = profile  # type: ignore[attr-defined]
    return driver


@pytest.fixture
def browser(request: pytest.FixtureRequest) -> Iterator:
    """Opens pages; each is closed afterwards, with a screenshot of the first."""
    drivers: list[webdriver.Chrome] = []

    def open_page(url: str) -> webdriver.Chrome:
        driver = chromium()
        drivers.append(driver)
        driver.get(url)
        return driver

    yield open_page
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    for i, driver in enumerate(drivers):
        try:
            if driver.session_id:
                suffix = "" if i == 0 else f"-{i + 1}"
                driver.save_screenshot(str(ARTEFACTS / f"{request.node.name}{suffix}.png"))
        except Exception:  # a page the test closed on purpose
            pass
        driver.quit()


def wait_for(driver: webdriver.Chrome, script: str, timeout: float = 60, what: str = ""):
    """Polls a script until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what or script}")


def severe_console_messages(driver: webdriver.Chrome) -> list[dict]:
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
