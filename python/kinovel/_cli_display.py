"""How the command line shows a transfer's progress: bars on a terminal, plain lines elsewhere.

Bars are drawn by rich (the ``cli`` extra); without rich, or when standard
error is not a terminal, a plain line every few seconds says how far it got.
"""
from __future__ import annotations

import sys
import time
from typing import IO, Any, Protocol

from .export import ExportEvent, ExportPlanned, FileBytes, FileFinished, FileKey

PLAIN_EVERY_S = 5.0


def human_bytes(count: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(count) < 1024 or unit == "GiB":
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


class Tally:
    """Files and bytes so far, from the export's events."""

    def __init__(self) -> None:
        self.planned = 0
        self.settled = 0
        self.finished_bytes = 0
        self.in_flight: dict[FileKey, int] = {}
        self.started_at = time.monotonic()

    def take(self, event: ExportEvent) -> None:
        if isinstance(event, ExportPlanned):
            self.planned += event.files
        elif isinstance(event, FileBytes):
            self.in_flight[event.file] = event.done
        elif isinstance(event, FileFinished):
            self.in_flight.pop(event.file, None)
            self.settled += 1
            if event.outcome == "written":
                self.finished_bytes += event.bytes

    @property
    def moved(self) -> int:
        return self.finished_bytes + sum(self.in_flight.values())

    def rate(self) -> float:
        elapsed = time.monotonic() - self.started_at
        return self.moved / elapsed if elapsed > 0 else 0.0


class Display(Protocol):
    def __call__(self, event: ExportEvent) -> None: ...
    def close(self) -> None: ...


class QuietDisplay:
    def __call__(self, event: ExportEvent) -> None:
        pass

    def close(self) -> None:
        pass


class PlainDisplay:
    """A line on ``stream`` at most every few seconds."""

    def __init__(self, stream: IO[str], every_s: float = PLAIN_EVERY_S):
        self.stream = stream
        self.every_s = every_s
        self.tally = Tally()
        self.shown_at = time.monotonic()

    def __call__(self, event: ExportEvent) -> None:
        self.tally.take(event)
        now = time.monotonic()
        if now - self.shown_at >= self.every_s:
            self.shown_at = now
            self.line()

    def line(self) -> None:
        tally = self.tally
        print(f"kinovel: {tally.settled}/{tally.planned} files, {human_bytes(tally.moved)}, "
              f"{human_bytes(tally.rate())}/s", file=self.stream, flush=True)

    def close(self) -> None:
        pass


class RichDisplay:
    """Two bars on standard error: files (with the time left) and bytes (with the rate)."""

    def __init__(self, rich_progress: Any, console: Any):
        progress = rich_progress
        self.tally = Tally()
        self.bars = progress.Progress(progress.TextColumn("{task.description:>5}"), progress.BarColumn(),
                                      progress.TextColumn("{task.fields[amount]:>21}"),
                                      progress.TextColumn("{task.fields[pace]}"), console=console)
        self.files = self.bars.add_task("files", total=None, amount="", pace="")
        self.bytes = self.bars.add_task("bytes", total=None, amount="", pace="")
        self.bars.start()

    def __call__(self, event: ExportEvent) -> None:
        tally = self.tally
        tally.take(event)
        elapsed = time.monotonic() - tally.started_at
        left = ""
        if 0 < tally.settled < tally.planned:
            seconds = round(elapsed / tally.settled * (tally.planned - tally.settled))
            left = f"{seconds // 3600}:{seconds // 60 % 60:02}:{seconds % 60:02} left"
        self.bars.update(self.files, total=tally.planned or None, completed=tally.settled,
                         amount=f"{tally.settled}/{tally.planned}", pace=left)
        self.bars.update(self.bytes, completed=tally.moved, amount=human_bytes(tally.moved),
                         pace=f"{human_bytes(tally.rate())}/s")

    def close(self) -> None:
        self.bars.update(self.bytes, total=max(1, self.tally.moved), completed=max(1, self.tally.moved))
        self.bars.stop()


def make_display(quiet: bool) -> Display:
    """Bars when standard error is a terminal and rich is installed, else plain lines; nothing with ``quiet``."""
    if quiet:
        return QuietDisplay()
    if sys.stderr.isatty():
        try:
            import rich.console
            import rich.progress
        except ImportError:
            return PlainDisplay(sys.stderr)
        return RichDisplay(rich.progress, rich.console.Console(stderr=True))
    return PlainDisplay(sys.stderr)
