"""Byte progress of the service calls made on a thread or in an asyncio task.

::

    from kinovel.progress import observe

    def show(done: int, total: int | None) -> None:
        print(f"{done} of {total if total is not None else '?'} bytes")

    with observe(show):
        data = service.archive_data(archive)

While an ``observe`` block is active on a thread, every ``KinovelService``
call made on that thread reports ``callback(done, total)`` (inside an asyncio
task, every ``AsyncKinovelService`` call the task makes, each with its own
count): the bytes its
transfers have moved so far, uploads and downloads summed over all transfers
of the call, and the bytes they move in all (``None`` while a transfer in
flight does not know its size yet; a call that starts transfers one after
another raises it as each begins). Reports come on the calling thread, at
most about ten times a second and only when the count changed, and once more
when the call has finished, successful or not, with ``done == total`` (not
after Ctrl-C or the callback's own exception). Calls on other threads, or in
other tasks, are not reported, and calls the callback itself makes are not
reported to it. The block's state is a context variable: a task started
inside the block observes its calls too, from a copy made when it starts. A
call made by a status callback while an observed call runs reports nothing
of its own: its bytes count into the running call's.

An exception raised by the callback ends the call with that exception: the
operation is abandoned (its transfers stopped), as Ctrl-C abandons it, and the
service object stays usable. Raised by the report at the end, it replaces the
call's result or error.

Blocks nest: an inner block's callback is called first, then the outer one's.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager

from . import _kinovel

__all__ = ["ProgressCallback", "observe"]

ProgressCallback = Callable[[int, int | None], object]
"""``callback(done, total)``: bytes moved so far, and in all (``None`` while unknown)."""


def _both(inner: ProgressCallback, outer: ProgressCallback) -> ProgressCallback:
    def report(done: int, total: int | None) -> None:
        inner(done, total)
        outer(done, total)

    return report


@contextmanager
def observe(callback: ProgressCallback) -> Iterator[None]:
    """Report the byte progress of every call in this context to ``callback`` while active."""
    if not callable(callback):
        raise TypeError(f"callback must be callable, not {type(callback).__name__}")
    outer = _kinovel._set_progress_observer(None)
    _kinovel._set_progress_observer(callback if outer is None else _both(callback, outer))
    try:
        yield
    finally:
        _kinovel._set_progress_observer(outer)
