"""Check, descriptor, calibration, set-up and single-shot blocks on the in-process card."""

from __future__ import annotations

import math

import numpy as np
import pytest

import oxausb
from conftest import counter_samples


def test_info_describes_model_27(card: oxausb.Card) -> None:
    info = card.info()
    assert isinstance(info, oxausb.CardInfo)
    assert info.channel_count == 16
    assert info.gains == (1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0)
    assert info.rates == (102400.0, 51200.0, 25600.0, 20480.0, 12800.0, 10240.0,
                          5120.0, 2560.0, 2048.0, 1280.0)
    assert (info.max_rate, info.min_rate, info.base_clock) == (102400.0, 125.0, 8192000)
    assert (info.gain_count, info.rate_count) == (10, 10)
    assert (info.param_a, info.param_b, info.param_c, info.param_d) == (1, 1, (0,) * 7, 2)
    assert (info.param_e, info.param_f, info.param_g, info.param_h, info.param_i) == (
        10000, 0, 8, 1, 0)
    with pytest.raises(AttributeError):
        info.channel_count = 32  # type: ignore[misc]


def test_info_twice_gives_the_same_record(card: oxausb.Card) -> None:
    assert card.info() == card.info()


def test_calibration(card: oxausb.Card) -> None:
    assert card.calibration == 1.0235


@pytest.mark.parametrize(
    "rate, first_word, rate_set",
    [
        (10240, 799, 10240.0),
        (10000, 818, 8192000 / 819),  # the tool's example: 10002.442 Hz
        (125, 65535, 125.0),
        (204800, 39, 204800.0),
        (102400.0, 79, 102400.0),
        (8192000 / 800.5, 800, 8192000 / 801),  # halves round up, as the tool's round()
    ],
)
def test_configure_rate_gives_the_tools_first_word(
    card: oxausb.Card, rate: float, first_word: int, rate_set: float
) -> None:
    assert card.configure(rate=rate) == pytest.approx(rate_set, rel=1e-12)
    assert card.configuration is not None
    assert card.configuration.first_word == first_word


@pytest.mark.parametrize("first_channel, channels", [(0, 1), (5, 3), (14, 4), (0, 32)])
def test_configure_channels_reach_the_card(
    card: oxausb.Card, first_channel: int, channels: int
) -> None:
    card.configure(rate=10240, channels=channels, first_channel=first_channel)
    block = card.read_once(100)
    np.testing.assert_array_equal(block, counter_samples(0, 100, first_channel, channels))


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"rate": math.nan}, oxausb.SettingError),
        ({"rate": math.inf}, oxausb.SettingError),
        ({"rate": 124.9}, oxausb.SettingError),
        ({"rate": 204801}, oxausb.SettingError),
        ({"rate": "10240"}, TypeError),
        ({"channels": 0}, oxausb.SettingError),
        ({"channels": 33}, oxausb.SettingError),
        ({"first_channel": 32}, oxausb.SettingError),
        ({"first_channel": -1}, oxausb.SettingError),
        ({"gain": 3}, oxausb.SettingError),
        ({"gain": 0}, oxausb.SettingError),
        ({"gain": 1001}, oxausb.SettingError),
        ({"gain": 2.0}, TypeError),
        ({"channels": True}, TypeError),
    ],
)
def test_configure_refuses_before_the_call(
    card: oxausb.Card, calls, arguments: dict, error: type
) -> None:
    with pytest.raises(error):
        card.configure(**arguments)
    assert calls.count("Set_Card") == 0
    if error is oxausb.SettingError:
        assert issubclass(error, ValueError)


@pytest.mark.parametrize("gain", oxausb.ACCEPTED_GAINS)
def test_configure_accepts_every_gain_the_library_accepts(card: oxausb.Card, gain: int) -> None:
    card.configure(rate=10240, gain=gain)
    assert card.configuration is not None and card.configuration.gain == gain


@pytest.mark.parametrize(
    "arguments, code",
    [((799, 32, 1, 1), 7), ((799, 40, 1, 3), 7), ((799, 0, 1, 3), 8), ((799, 0, 1, 0), 8)],
)
def test_configure_raw_reports_the_librarys_codes_7_and_8(
    card: oxausb.Card, arguments: tuple, code: int
) -> None:
    with pytest.raises(oxausb.SettingError) as raised:
        card.configure_raw(*arguments)
    assert raised.value.code == code
    assert isinstance(raised.value, ValueError)
    assert f"returned {code}" in str(raised.value)


def test_configure_raw_passes_second_word_high_bits_to_the_library(card: oxausb.Card) -> None:
    # The library drops bits 16-31; the card then scans the low word's 3 channels.
    card.configure_raw(799, 2, 0x50003, 1)
    np.testing.assert_array_equal(card.read_once(9), counter_samples(0, 9, 2, 3))


@pytest.mark.parametrize(
    "arguments",
    [(65536, 0, 1, 1), (-1, 0, 1, 1), (799, 2**32, 1, 1), (799, 0, -1, 1), (799, 0, 1, 2**32)],
)
def test_configure_raw_never_wraps_a_value(card: oxausb.Card, calls, arguments: tuple) -> None:
    with pytest.raises(ValueError):
        card.configure_raw(*arguments)
    assert calls.count("Set_Card") == 0


@pytest.mark.parametrize("count", [1, 2047, 2049, 32767])
def test_read_once_starts_a_new_run_each_time(card: oxausb.Card, count: int) -> None:
    card.configure(rate=10240, channels=2, first_channel=7)
    for _ in range(2):
        block = card.read_once(count)
        assert block.dtype == np.uint16 and block.shape == (count,)
        np.testing.assert_array_equal(block, counter_samples(0, count, 7, 2))


def test_read_once_fills_the_front_of_a_larger_out(card: oxausb.Card) -> None:
    card.configure(rate=10240)
    out = np.full(10, 0xBEEF, dtype=np.uint16)
    block = card.read_once(6, out=out)
    assert np.shares_memory(block, out) and block.shape == (6,)
    np.testing.assert_array_equal(out[:6], counter_samples(0, 6))
    assert (out[6:] == 0xBEEF).all()
