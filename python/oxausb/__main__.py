"""`python -m oxausb`: what `oxausb info` prints, through the package."""

from __future__ import annotations

import os
import re
import sys
from typing import List, Optional

from . import errors
from ._assume import number_list, number_text
from ._library import Library, default_library
from .card import Card


def library_line(library: Library) -> str:
    path = library.path
    found = re.search(r"\.so\.(\d+\.\d+\.\d+)$", path) if os.name != "nt" else None
    version = f", version {found.group(1)}" if found else ""
    variant = "simulated card" if library.simulated else "real card"
    return f"{path}{version}, {variant}"


def info_lines(card: Card) -> List[str]:
    """The table of `oxausb info`: the library, the check, the descriptor, the calibration."""
    rows = [("Library", library_line(card.library)),
            ("Card", "a supported card answers (Check_Card 0)")]
    info = card.info()
    if info is None:
        rows.append(("Model", "no descriptor: the card does not tell its model"))
    else:
        rows += [("Channels", str(info.channel_count)),
                 ("Gains", number_list(info.gains)),
                 ("Max rate", number_text(info.max_rate) + " Hz"),
                 ("Min rate", number_text(info.min_rate) + " Hz"),
                 ("Rates", number_list(info.rates) + " Hz"),
                 ("Base clock", f"{info.base_clock} Hz")]
    rows.append(("Calibration", number_text(card.calibration)))
    return [f"{name:<16}{value}" for name, value in rows]


def main(argv: Optional[List[str]] = None) -> int:
    try:
        library = default_library()
    except OSError as error:
        print(f"oxausb: {error}", file=sys.stderr)
        return 1
    try:
        card = Card(library)
    except errors.CardError as error:
        text = errors.describe(error.code) if error.code is not None else str(error)
        print(f"oxausb: info: {text} (Check_Card returned {error.code})", file=sys.stderr)
        return 1  # the tool's exit code when the card or the library reports a failure
    print("\n".join(info_lines(card)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
