"""Why the SDK left a download out of a list: the warning it logged on this thread."""
from __future__ import annotations

import contextlib
import logging
import threading
from collections.abc import Iterator

LOGGER_NAME = "kinovel"


class LeftOutNotes(logging.Filter):
    """Keeps the warnings the SDK logs on export threads (a download left out, and why).

    A download that fails inside a call returning a list is left out of the
    list and reported only on the ``kinovel`` logger; the export tells that
    apart from a type the activity does not have by those warnings. They are
    taken out of the log (the summary carries them). While the export runs the
    logger admits warnings even if its level was set higher; records below that
    level from other threads are still dropped.
    """

    def __init__(self) -> None:
        super().__init__()
        self._local = threading.local()
        self._logger = logging.getLogger(LOGGER_NAME)
        self._user_level = self._logger.level
        self._hidden_below = self._logger.getEffectiveLevel()

    def install(self) -> None:
        self._logger.addFilter(self)
        if self._hidden_below > logging.WARNING:
            self._logger.setLevel(logging.WARNING)

    def remove(self) -> None:
        self._logger.removeFilter(self)
        if self._hidden_below > logging.WARNING and self._logger.level == logging.WARNING:
            self._logger.setLevel(self._user_level)

    @contextlib.contextmanager
    def collect(self) -> Iterator[list[str]]:
        notes: list[str] = []
        self._local.notes = notes
        try:
            yield notes
        finally:
            self._local.notes = None

    def filter(self, record: logging.LogRecord) -> bool:
        notes: list[str] | None = getattr(self._local, "notes", None)
        if notes is not None and record.levelno >= logging.WARNING:
            notes.append(record.getMessage())
            return False
        return record.levelno >= self._hidden_below


def reason(notes: list[str]) -> str:
    marker = "left out of the result: "
    reasons = [note.split(marker, 1)[1] if marker in note else note for note in notes]
    return "; ".join(dict.fromkeys(reasons))
