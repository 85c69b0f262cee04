"""How the command line shows a transfer's progress: bars on a terminal, plain lines elsewhere.

Bars are drawn by rich (the ``cli`` extra); without rich, or when standard
error is not a terminal, a plain line every few seconds says how far it got.
"""
from __future__ import annotations

import sys
import time
from typing import IO, Any, Protocol

from .export import ExportEvent, ExportPlanned, FileBytes, FileFinished, FileKey, FileState

PLAIN_EVERY_S = 5.0


def human_bytes(count: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(count) < 1024 or unit == "GiB":
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


def clock(seconds: float) -> str:
    whole = round(seconds)
    return f"{whole // 3600}:{whole // 60 % 60:02}:{whole % 60:02}"


class Tally:
    """Files and bytes so far, from the export's events."""

    def __init__(self) -> None:
        self.planned = 0
        self.settled = 0
        self.finished_bytes = 0
        self.written = 0  # files written, whose bytes make the mean size of those still to come
        self.in_flight: dict[FileKey, tuple[int, int | None]] = {}
        self.states: dict[FileKey, str] = {}
        self.started_at = time.monotonic()

    def take(self, event: ExportEvent) -> None:
        if isinstance(event, ExportPlanned):
            self.planned += event.files
        elif isinstance(event, FileBytes):
            self.in_flight[event.file] = (event.done, event.total)
            self.states.pop(event.file, None)
        elif isinstance(event, FileState):
            self.states[event.file] = event.state
        elif isinstance(event, FileFinished):
            self.in_flight.pop(event.file, None)
            self.states.pop(event.file, None)
            self.settled += event.files
            if event.outcome == "written":
                self.finished_bytes += event.bytes
                self.written += event.files

    @property
    def moved(self) -> int:
        return self.finished_bytes + sum(done for done, _ in self.in_flight.values())

    def rate(self) -> float:
        elapsed = time.monotonic() - self.started_at
        return self.moved / elapsed if elapsed > 0 else 0.0

    def seconds_left(self) -> float | None:
        """Bytes still to move at the rate so far: what is left of the transfers under way
        (their size where known), and the files not started at the mean size of those written.
        Unknown while a file waits on the service (an archive being prepared)."""
        rate = self.rate()
        if not self.written or rate <= 0 or self.states:  # how long the service takes is not known
            return None
        mean = self.finished_bytes / self.written
        left = 0.0
        for done, total in self.in_flight.values():
            left += max(0, total - done) if total is not None else max(0.0, mean - done)
        not_started = max(0, self.planned - self.settled - len(self.in_flight))
        return (left + not_started * mean) / rate

    def state_text(self) -> str:
        """What the files waiting on the service wait for: "archive preparing"."""
        shown = dict.fromkeys(f"{key.type} {state}" for key, state in self.states.items())
        return ", ".join(shown)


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
        left = tally.seconds_left()
        extra = "".join(f", {text}" for text in (tally.state_text(), left is not None and f"{clock(left)} left")
                        if text)
        print(f"kinovel: {tally.settled}/{tally.planned} files, {human_bytes(tally.moved)}, "
              f"{human_bytes(tally.rate())}/s{extra}", file=self.stream, flush=True)

    def close(self) -> None:
        pass


class RichDisplay:
    """Two bars on standard error: files (with the time left, or what the service is preparing)
    and bytes (with the rate)."""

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
        seconds = tally.seconds_left() if tally.settled < tally.planned else None
        pace = ", ".join(text for text in (seconds is not None and f"{clock(seconds)} left", tally.state_text())
                         if text)
        self.bars.update(self.files, total=tally.planned or None, completed=tally.settled,
                         amount=f"{tally.settled}/{tally.planned}", pace=pace)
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
