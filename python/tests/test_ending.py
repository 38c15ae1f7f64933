"""How sessions end: Ctrl-C (once or twice), time-outs, lost objects, exit and SIGTERM.

Every way out must call StopAD once, and only after the GetData in flight has returned;
the next session must then start and read from the run's first sample.
"""

from __future__ import annotations

import gc
import signal
import subprocess
import time
import warnings

import numpy as np
import pytest

import oxausb
from conftest import Calls, child_command, child_results, counter_samples

PACED_COUNTER = "waveform=counter"


def stop_follows_the_reads(events: list) -> None:
    """No two library calls overlap, and each StopAD begins after every GetData ended."""
    inside = 0
    for function, edge, _ in events:
        inside += 1 if edge == "begin" else -1
        assert inside in (0, 1), f"{function} overlapped another call: {events}"


def test_a_second_ctrl_c_while_a_stream_ends(child) -> None:
    # Blocks of 250 samples at 125 Hz take 2 s: the first Ctrl-C ends the stream's loop,
    # the second lands while the end waits for the block in flight.
    result = child(
        """
        import os, signal
        record("GetData", "StopAD")
        card = oxausb.Card()
        card.configure(rate=125)
        def interrupt():
            for pause in (0.3, 0.4):
                time.sleep(pause)
                os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        caught, state = 0, None
        with card.session() as s:
            try:
                for block in s.stream(250):
                    pass
            except KeyboardInterrupt:
                caught += 1
                try:
                    s.close()  # waits for the block in flight: the second one lands here
                except KeyboardInterrupt:
                    caught += 1
                    state = s.state  # "ending": the package ends it once the block is in
        with card.session() as again:
            block = again.read(10)
        emit(caught=caught, state=state, events=events, block=block.tolist(),
             final=s.state)
        """,
        PACED_COUNTER,
    )
    assert result["caught"] == 2 and result["state"] == "ending"
    assert result["final"] == "ended"
    events = result["events"]
    assert [f for f, edge, _ in events if edge == "begin"].count("StopAD") == 2
    stop_follows_the_reads(events)
    assert result["block"] == counter_samples(0, 10).tolist()


def test_ctrl_c_reaches_a_long_read_at_once(child) -> None:
    # 1000 samples at 125 Hz take 8 s; Ctrl-C comes after 0.5 s.
    result = child(
        """
        import os, signal
        record("GetData", "StopAD")
        card = oxausb.Card()
        card.configure(rate=125)
        sent = []
        def interrupt():
            time.sleep(0.5)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            with card.session() as s:
                s.read(1000)
        except KeyboardInterrupt:
            latency = time.monotonic() - sent[0]
            state = s.state
        ending = list(events)
        with card.session() as again:  # starts once the first has ended
            block = again.read(5)
        emit(latency=latency, state=state, ending=ending, events=events, final=s.state,
             block=block.tolist())
        """,
        PACED_COUNTER,
    )
    # Generous for a loaded machine, far below the 7.5 s that the block still needed.
    assert result["latency"] < 3.0
    # The end waits for the block in flight: StopAD follows its GetData.
    assert result["state"] == "ending" and [f for f, _, _ in result["ending"]] == ["GetData"]
    assert result["final"] == "ended"
    calls = [e[:2] for e in result["events"]]
    assert calls[:4] == [["GetData", "begin"], ["GetData", "end"],
                         ["StopAD", "begin"], ["StopAD", "end"]]
    stop_follows_the_reads(result["events"])
    assert result["block"] == counter_samples(0, 5).tolist()


@pytest.mark.parametrize("how", ["read", "stream"])
def test_timeout_when_the_card_stops_sending(child, how: str) -> None:
    # The card ends its run after two blocks: the third GetData never returns.
    result = child(
        f"""
        card = oxausb.Card()
        card.configure(rate=10240)
        outcome = {{}}
        try:
            with card.session() as s:
                got = []
                started = time.monotonic()
                try:
                    if "{how}" == "read":
                        while True:
                            got.append(s.read(1024, timeout=0.5))
                    else:
                        for block in s.stream(1024, timeout=0.5):
                            got.append(block)
                except TimeoutError:
                    outcome["waited"] = time.monotonic() - started
                try:
                    s.read(10)
                except oxausb.SessionError as error:
                    outcome["then"] = str(error)
        except TimeoutError as error:
            outcome["close"] = str(error)
        try:
            card.session().start()
        except oxausb.SessionError as error:
            outcome["next"] = str(error)
        try:
            oxausb.Card()  # would wait for the library's lock for ever
        except oxausb.SessionError as error:
            outcome["card"] = str(error)
        emit(blocks=len(got), data=np.concatenate(got).tolist() == list(range(2048)),
             **outcome)
        """,
        "waveform=counter,status=J@2",
    )
    assert result["blocks"] == 2 and result["data"]
    assert result["waited"] < 30
    assert "timed out" in result["then"] or "background reader" in result["then"]
    assert "when its GetData returns" in result["close"]
    assert "still ending" in result["next"]
    assert "timed out" in result["card"]


def test_a_lost_session_ends_with_a_resource_warning(card: oxausb.Card, calls: Calls) -> None:
    card.configure(rate=204800)
    session = card.session()
    session.start()
    session.read(10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del session
        gc.collect()
    assert [type(w.message) for w in caught] == [ResourceWarning]
    deadline = time.monotonic() + 30
    while card.library.owner.session is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert calls.count("StopAD") == 1
    with card.session() as again:
        np.testing.assert_array_equal(again.read(10), counter_samples(0, 10))


def test_end_session_ends_a_session_whose_object_is_out_of_reach(
    card: oxausb.Card, calls: Calls
) -> None:
    card.configure(rate=204800)
    holder = [card.session().start()]  # as if kept by code the caller cannot reach
    assert oxausb.end_session(card.library) is True
    assert not holder[0].running and holder[0].stop_code == 0
    assert oxausb.end_session() is False
    assert calls.count("StopAD") == 1


EXIT_SCRIPTS = {
    "end of script": ("s = oxausb.Card().session().start(); s.read(10)", 0),
    "uncaught exception": ("s = oxausb.Card().session().start(); s.read(10); 1 / 0", 1),
    "sys.exit": ("import sys; s = oxausb.Card().session().start(); s.read(10); sys.exit(4)", 4),
}


@pytest.mark.parametrize("how", list(EXIT_SCRIPTS))
def test_exit_ends_a_running_session(how: str) -> None:
    script, returncode = EXIT_SCRIPTS[how]
    command = child_command('record("GetData", "StopAD")\n' + script, "pacing=none")
    process = subprocess.run(**command, capture_output=True, timeout=60)
    assert process.returncode == returncode, process.stderr
    calls = child_results(process.stdout, process.stderr)["calls"]
    assert calls == ["GetData", "StopAD"]


def test_sigterm_ends_a_running_session() -> None:
    script = """
        record("StopAD")
        card = oxausb.Card()
        card.configure(rate=20480)
        with card.session() as s:
            print("READY", flush=True)
            for block in s.stream(512):
                pass
        """
    process = subprocess.Popen(**child_command(script, PACED_COUNTER),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert process.stdout is not None
        assert process.stdout.readline().strip() == "READY"
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert child_results(stdout, stderr)["calls"] == ["StopAD"]
