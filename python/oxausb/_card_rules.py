"""What the package assumes about the card: generated from tools/card/assumptions.h
by scripts/gen-python-card-rules.py (do not edit; the tool reads the same header).
"""

from typing import Tuple

BASE_CLOCK_HZ = 8192000.0
MIN_RATE_HZ = 125.0
MAX_RATE_HZ = 204800.0
ZERO_CODE = 32768
DEFAULT_FULL_SCALE_VOLTS = 10.0
# Gains that the library codes alike: the card applies the one its list holds.
GAIN_PAIRS: Tuple[Tuple[int, int], ...] = (
    (4, 5),
    (8, 10),
    (16, 20),
)
SUMMARY = (
    'assumes: the card divides an 8192000 Hz clock by firstWord + 1; the second word '
    'is the number of channels scanned; samples are offset binary (32768 is 0 V) over'
    ' +-FULL-SCALE volts / gain (--full-scale, default 10 V)'
)
