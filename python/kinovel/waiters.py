"""Waiting for the service's long-running work: processing, analyses, archives.

Each waiter polls the matching status method until the work is done, calls
``on_status`` whenever the status changes, and raises :class:`ProcessingFailed`
when the service reports a failure or ``TimeoutError`` when ``timeout``
seconds pass first. Ctrl-C interrupts a wait within one interval. The
interval lies between :data:`MIN_INTERVAL_S` and :data:`MAX_INTERVAL_S`. A
``stop`` event (a ``threading.Event``) set by another thread ends a wait at
once, between polls, with :class:`WaitStopped`.

    from kinovel.waiters import wait_for_activity

    activity = wait_for_activity(service, activity, timeout=600)
"""
from __future__ import annotations

import threading
import time
from collections.abc import Callable, Sequence
from typing import TypeVar

from ._kinovel import (
    Activity,
    ActivityStatusFailed,
    ActivityStatusReady,
    Analysis,
    AnalysisStatusCompleted,
    AnalysisStatusFailed,
    Archive,
    ArchiveStatusFailed,
    ArchiveStatusReady,
    KinovelError,
    KinovelService,
)
from .types import ActivityStatus, AnalysisStatus, ArchiveStatus

__all__ = [
    "MAX_INTERVAL_S",
    "MIN_INTERVAL_S",
    "ProcessingFailed",
    "WaitStopped",
    "wait_for_activity",
    "wait_for_activities",
    "wait_for_analysis",
    "wait_for_archive",
]

DEFAULT_INTERVAL_S = 2.0
# Faster polling only loads the service; an hour is the longest pause that still reads as waiting.
MIN_INTERVAL_S = 0.1
MAX_INTERVAL_S = 3600.0

S = TypeVar("S")


class ProcessingFailed(KinovelError):
    """The service reported that the work waited for failed.

    ``activity_id`` names the activity (``None`` for an analysis or archive
    task, whose id is ``task_id``), ``reason`` is the failure text. A wait for
    several activities raises one of these for all that failed, each listed in
    ``failures``; a single failure lists itself.
    """

    def __init__(self, message: str, *, activity_id: str | None = None, task_id: str | None = None,
                 reason: str = "", failures: Sequence[ProcessingFailed] = ()):
        super().__init__(message)
        self.activity_id = activity_id
        self.task_id = task_id
        self.reason = reason
        self.failures: tuple[ProcessingFailed, ...] = tuple(failures) or (self,)


class WaitStopped(Exception):
    """The ``stop`` event given to a waiter was set before the work was done."""


def _check_timing(timeout: float | None, interval: float) -> float | None:
    if not MIN_INTERVAL_S <= interval <= MAX_INTERVAL_S:
        raise ValueError(f"interval must be between {MIN_INTERVAL_S:g} and {MAX_INTERVAL_S:g} seconds, "
                         f"not {interval!r}")
    if timeout is None:
        return None
    if not timeout >= 0:
        raise ValueError(f"timeout must be >= 0 or None, not {timeout!r}")
    return time.monotonic() + timeout


def _fingerprint(status: object) -> tuple[type, str]:
    # Status objects have no equality of their own; their repr shows their fields.
    return type(status), repr(status)


class _Changes:
    """The status each waited-for thing was last seen in, so that a callback
    hears of every change once."""

    def __init__(self) -> None:
        self._last: dict[object, tuple[type, str]] = {}

    def new(self, key: object, status: object) -> bool:
        fingerprint = _fingerprint(status)
        if self._last.get(key) == fingerprint:
            return False
        self._last[key] = fingerprint
        return True


def _pause_before_next_poll(deadline: float | None, interval: float) -> float | None:
    """One interval, less if the deadline comes first; None once past the deadline."""
    if deadline is None:
        return interval
    remaining = deadline - time.monotonic()
    return min(interval, remaining) if remaining > 0 else None


def _still_pending(what: str, status: object, timeout: float | None) -> TimeoutError:
    return TimeoutError(f"{what} still {_status_name(status)} after {timeout:g} s")


def _not_all_ready(pending: Sequence[Activity], waited_for: int, timeout: float | None) -> TimeoutError:
    waiting = ", ".join(activity.id for activity in pending)
    return TimeoutError(f"{len(pending)} of {waited_for} activities not ready after {timeout:g} s: {waiting}")


# Why a failed task failed: the service says no more.
_ANALYSIS_FAILED = "the service could not complete the analysis"
_ARCHIVE_FAILED = "the service could not prepare the archive"


def _sleep_until_next_poll(deadline: float | None, interval: float, stop: threading.Event | None) -> bool:
    """Sleeps one interval (less if the deadline comes first); False once past the deadline."""
    pause = _pause_before_next_poll(deadline, interval)
    if pause is None:
        return False
    if stop is None:
        time.sleep(pause)
    elif stop.wait(pause):
        raise WaitStopped("the wait was stopped")
    return True


def _check_stop(stop: threading.Event | None) -> None:
    if stop is not None and stop.is_set():
        raise WaitStopped("the wait was stopped")


def _status_name(status: object) -> str:
    return type(status).__name__


def _poll(read: Callable[[], S], done: Callable[[S], bool], failed: Callable[[S], bool],
          on_failure: Callable[[S], ProcessingFailed], what: str, timeout: float | None, interval: float,
          on_status: Callable[[S], object] | None, stop: threading.Event | None) -> S:
    deadline = _check_timing(timeout, interval)
    changes = _Changes()
    while True:
        _check_stop(stop)
        status = read()
        if changes.new(None, status) and on_status is not None:
            on_status(status)
        if done(status):
            return status
        if failed(status):
            raise on_failure(status)
        if not _sleep_until_next_poll(deadline, interval, stop):
            raise _still_pending(what, status, timeout)


def _activity_label(activity: Activity) -> str:
    return f"activity {activity.id}" + (f" ({activity.name})" if activity.name else "")


def _activity_failure(activity: Activity) -> ProcessingFailed:
    reason = "the service could not process the recording"
    return ProcessingFailed(f"{_activity_label(activity)} failed: {reason}", activity_id=activity.id,
                            reason=reason)


def wait_for_activity(service: KinovelService, activity: Activity, *, timeout: float | None = None,
                      interval: float = DEFAULT_INTERVAL_S,
                      on_status: Callable[[ActivityStatus], object] | None = None,
                      stop: threading.Event | None = None) -> Activity:
    """Waits until ``activity`` is processed and returns it fetched afresh, with its results.

    An activity whose analysis is still running (``ActivityStatusAnalyzing``)
    is not done yet.

    :param timeout: Seconds to wait at most (``None``: no limit).
    :param interval: Seconds between two polls, from :data:`MIN_INTERVAL_S` to :data:`MAX_INTERVAL_S`.
    :param on_status: Called with each new status.
    :param stop: An event another thread may set to end the wait.
    :raises ProcessingFailed: If the service reports ``ActivityStatusFailed``.
    :raises TimeoutError: If ``timeout`` passes first.
    :raises WaitStopped: If ``stop`` is set first.
    :raises ValueError: If ``interval`` or ``timeout`` is out of range.
    :raises KinovelError: On network or API failure.
    """
    _poll(lambda: service.activity_status(activity),
          lambda status: isinstance(status, ActivityStatusReady),
          lambda status: isinstance(status, ActivityStatusFailed),
          lambda _: _activity_failure(activity),
          _activity_label(activity), timeout, interval, on_status, stop)
    return service.fetch_activity(activity.id)


def _wait_for_task(read: Callable[[], S], completed: type, failed: type, what: str, task_id: str,
                   reason: str, timeout: float | None, interval: float,
                   on_status: Callable[[S], object] | None, stop: threading.Event | None) -> S:
    return _poll(read, lambda status: isinstance(status, completed), lambda status: isinstance(status, failed),
                 lambda _: ProcessingFailed(f"{what} failed: {reason}", task_id=task_id, reason=reason),
                 what, timeout, interval, on_status, stop)


def wait_for_analysis(service: KinovelService, analysis: Analysis, *, timeout: float | None = None,
                      interval: float = DEFAULT_INTERVAL_S,
                      on_status: Callable[[AnalysisStatus], object] | None = None,
                      stop: threading.Event | None = None) -> AnalysisStatusCompleted:
    """Waits until the analysis task completes and returns its final status.

    Timing and ``stop`` as for :func:`wait_for_activity`.

    :raises ProcessingFailed: If the service reports ``AnalysisStatusFailed``.
    :raises TimeoutError: If ``timeout`` passes first.
    :raises WaitStopped: If ``stop`` is set first.
    :raises KinovelError: On network or API failure.
    """
    status = _wait_for_task(lambda: service.analysis_status(analysis), AnalysisStatusCompleted,
                            AnalysisStatusFailed, f"analysis {analysis.id}", analysis.id,
                            _ANALYSIS_FAILED, timeout, interval, on_status, stop)
    assert isinstance(status, AnalysisStatusCompleted)
    return status


def wait_for_archive(service: KinovelService, archive: Archive, *, timeout: float | None = None,
                     interval: float = DEFAULT_INTERVAL_S,
                     on_status: Callable[[ArchiveStatus], object] | None = None,
                     stop: threading.Event | None = None) -> ArchiveStatusReady:
    """Waits until the archive is ready for :meth:`KinovelService.archive_data`.

    Timing and ``stop`` as for :func:`wait_for_activity`. Raises
    :class:`ProcessingFailed` if the service reports ``ArchiveStatusFailed``,
    ``TimeoutError`` if ``timeout`` passes first, :class:`WaitStopped` if
    ``stop`` is set first, ``KinovelError`` on network or API failure.
    """
    status = _wait_for_task(lambda: service.archive_status(archive), ArchiveStatusReady, ArchiveStatusFailed,
                            f"archive {archive.id}", archive.id, _ARCHIVE_FAILED, timeout, interval, on_status,
                            stop)
    assert isinstance(status, ArchiveStatusReady)
    return status


def wait_for_activities(service: KinovelService, activities: Sequence[Activity], *,
                        timeout: float | None = None, interval: float = DEFAULT_INTERVAL_S,
                        on_status: Callable[[Activity, ActivityStatus], object] | None = None,
                        stop: threading.Event | None = None) -> list[Activity]:
    """Waits until every activity is processed; returns them fetched afresh, in the given order.

    Each interval polls every activity still pending once. An activity that
    fails does not stop the wait for the others: once all are settled, one
    :class:`ProcessingFailed` lists every failure in ``failures``.

    Timing and ``stop`` as for :func:`wait_for_activity`.

    :param on_status: Called with the activity and its new status whenever it changes.
    :raises ProcessingFailed: If any activity failed (after the others finished).
    :raises WaitStopped: If ``stop`` is set first.
    :raises TimeoutError: If ``timeout`` passes first; its message names those still pending.
    :raises KinovelError: On network or API failure.
    """
    deadline = _check_timing(timeout, interval)
    pending = dict(enumerate(activities))
    changes = _Changes()
    ready: dict[int, Activity] = {}
    failures: list[ProcessingFailed] = []
    while pending:
        _check_stop(stop)
        for index, activity in list(pending.items()):
            status = service.activity_status(activity)
            if changes.new(index, status) and on_status is not None:
                on_status(activity, status)
            if isinstance(status, ActivityStatusReady):
                ready[index] = service.fetch_activity(activity.id)
                del pending[index]
            elif isinstance(status, ActivityStatusFailed):
                failures.append(_activity_failure(activity))
                del pending[index]
        if pending and not _sleep_until_next_poll(deadline, interval, stop):
            raise _not_all_ready(list(pending.values()), len(activities), timeout)
    _raise_failures(failures, len(activities))
    return [ready[index] for index in range(len(activities))]


def _raise_failures(failures: Sequence[ProcessingFailed], waited_for: int) -> None:
    """Raises the one failure, or one ProcessingFailed listing them all; nothing if none."""
    if not failures:
        return
    if len(failures) == 1:
        raise failures[0]
    ids = ", ".join(str(failure.activity_id) for failure in failures)
    raise ProcessingFailed(f"{len(failures)} of {waited_for} activities failed: {ids}",
                           reason=failures[0].reason, failures=failures)
