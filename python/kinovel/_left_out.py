"""Why a call left a download out of its list result, told by the extension on this thread."""
from __future__ import annotations

import contextlib
from collections.abc import Iterator

from . import _kinovel


@contextlib.contextmanager
def left_out_reasons() -> Iterator[list[str]]:
    """Collects, for the calls made on this thread in the block, why each download left out was.

    A download that fails inside a call returning a list is left out of the
    list; the export tells that apart from a type the activity does not have
    by these reasons. While the block runs they reach this list instead of the
    ``kinovel`` logger, whose configuration is left alone.
    """
    reasons: list[str] = []

    def keep(what: str, name: str, reason: str) -> None:
        reasons.append(reason)

    outer = _kinovel._set_left_out_observer(keep)
    try:
        yield reasons
    finally:
        _kinovel._set_left_out_observer(outer)


def reason(reasons: list[str]) -> str:
    return "; ".join(dict.fromkeys(reasons))


class LeftOutNotes:
    """The reasons of :func:`left_out_reasons` for code that holds one object across threads.

    ``install`` and ``remove`` are kept for such code and do nothing: no
    logger is changed any more; ``collect`` works per thread.
    """

    def install(self) -> None:
        pass

    def remove(self) -> None:
        pass

    def collect(self) -> contextlib.AbstractContextManager[list[str]]:
        return left_out_reasons()
