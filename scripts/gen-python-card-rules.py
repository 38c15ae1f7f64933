#!/usr/bin/env python3
"""Writes python/oxausb/_card_rules.py from the tool's tools/card/assumptions.h.

The tool and the Python package make the same assumptions about the card (the clock, the
rate range, the codes, the gains the library codes alike); the header holds them, and the
package's table is generated from it so that the two cannot drift apart.
    scripts/gen-python-card-rules.py          rewrite the Python table
    scripts/gen-python-card-rules.py --check  exit 1 when the table is not the header's
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
HEADER = REPO / "tools" / "card" / "assumptions.h"
TABLE = REPO / "python" / "oxausb" / "_card_rules.py"
NUMBERS = {
    "kBaseClockHz": "BASE_CLOCK_HZ",
    "kMinRateHz": "MIN_RATE_HZ",
    "kMaxRateHz": "MAX_RATE_HZ",
    "kZeroCode": "ZERO_CODE",
    "kDefaultFullScaleVolts": "DEFAULT_FULL_SCALE_VOLTS",
}


def table_text(header: str) -> str:
    lines = [
        '"""What the package assumes about the card: generated from tools/card/assumptions.h',
        "by scripts/gen-python-card-rules.py (do not edit; the tool reads the same header).",
        '"""',
        "",
        "from typing import Tuple",
        "",
    ]
    for cpp, python in NUMBERS.items():
        found = re.search(rf"\b{cpp}\s*=\s*([0-9.]+)\s*;", header)
        if found is None:
            raise SystemExit(f"{HEADER}: no {cpp}")
        lines.append(f"{python} = {found.group(1)}")
    pairs = re.search(r"\bkGainPairs\[\]\s*=\s*\{(.*?)\};", header, re.S)
    if pairs is None:
        raise SystemExit(f"{HEADER}: no kGainPairs")
    found_pairs = re.findall(r"\{\s*(\d+)\s*,\s*(\d+)\s*\}", pairs.group(1))
    lines.append("# Gains that the library codes alike: the card applies the one its list holds.")
    lines.append("GAIN_PAIRS: Tuple[Tuple[int, int], ...] = (")
    lines.extend(f"    ({a}, {b})," for a, b in found_pairs)
    lines.append(")")
    summary = re.search(r"\bkSummary\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", header)
    if summary is None:
        raise SystemExit(f"{HEADER}: no kSummary")
    text = "".join(re.findall(r"\"([^\"]*)\"", summary.group(1)))
    lines.append("SUMMARY = (")
    for start in range(0, len(text), 80):
        lines.append(f"    {text[start:start + 80]!r}")
    lines.append(")")
    return "\n".join(lines) + "\n"


def main() -> int:
    wanted = table_text(HEADER.read_text())
    if sys.argv[1:] == ["--check"]:
        if TABLE.read_text() != wanted:
            print(f"{TABLE} is not what {HEADER} gives: run {sys.argv[0]}")
            return 1
        return 0
    TABLE.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
