"""The service for asyncio programs: many calls in flight on one object.

::

    import asyncio
    from kinovel.aio import AsyncKinovelService

    async def main() -> None:
        async with AsyncKinovelService(api_key) as service:
            sessions = await asyncio.gather(*(service.get_session(i) for i in ids))

``AsyncKinovelService`` has every method of ``KinovelService``, with the same
parameters, results and exceptions; each returns an awaitable. Its calls run
on the event loop that makes them, without threads: any number may be in
flight at once (HTTP/2 streams over TLS, parallel connections over HTTP/1.1).
Cancelling a call (``task.cancel()``, ``asyncio.timeout``, ``wait_for``)
abandons its operation at once. The waiters below are those of
:mod:`kinovel.waiters`, sleeping with ``asyncio.sleep``.
"""
from __future__ import annotations

import asyncio
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Awaitable, TypeVar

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
    _AsyncKinovelService,
)
from .types import ActivityStatus, AnalysisStatus, ArchiveStatus
from .waiters import (
    _ANALYSIS_FAILED,
    _ARCHIVE_FAILED,
    DEFAULT_INTERVAL_S,
    ProcessingFailed,
    _activity_failure,
    _activity_label,
    _Changes,
    _check_timing,
    _not_all_ready,
    _pause_before_next_poll,
    _raise_failures,
    _still_pending,
)

__all__ = [
    "AsyncKinovelService",
    "ProcessingFailed",
    "wait_for_activity",
    "wait_for_activities",
    "wait_for_analysis",
    "wait_for_archive",
]

S = TypeVar("S")


class AsyncKinovelService(_AsyncKinovelService):
    """``KinovelService`` for asyncio: the same methods, each returning an awaitable.

    Made like ``KinovelService`` (the same key rules and environment:
    ``KINOVEL_BASE_URL``, ``KINOVEL_TIMEOUT``, proxies, ``SSL_CERT_FILE``).
    Methods must be called while an event loop runs; an object serves one
    loop at a time. Close it with ``await service.aclose()`` or use it as
    ``async with``: closing abandons the calls still running, and a call
    after it raises ``RuntimeError``.
    """

    async def aclose(self) -> None:
        """Abandons the calls still running and releases the connections. Idempotent."""
        self._close()

    async def __aenter__(self) -> AsyncKinovelService:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        traceback: TracebackType | None) -> None:
        self._close()


async def _sleep_until_next_poll(deadline: float | None, interval: float) -> bool:
    """Sleeps one interval (less if the deadline comes first); False once past the deadline."""
    pause = _pause_before_next_poll(deadline, interval)
    if pause is None:
        return False
    await asyncio.sleep(pause)
    return True


async def _poll(read: Callable[[], Awaitable[S]], done: Callable[[S], bool], failed: Callable[[S], bool],
                on_failure: Callable[[S], ProcessingFailed], what: str, timeout: float | None, interval: float,
                on_status: Callable[[S], object] | None) -> S:
    deadline = _check_timing(timeout, interval)
    changes = _Changes()
    while True:
        status = await read()
        if changes.new(None, status) and on_status is not None:
            on_status(status)
        if done(status):
            return status
        if failed(status):
            raise on_failure(status)
        if not await _sleep_until_next_poll(deadline, interval):
            raise _still_pending(what, status, timeout)


async def wait_for_activity(service: AsyncKinovelService, activity: Activity, *, timeout: float | None = None,
                            interval: float = DEFAULT_INTERVAL_S,
                            on_status: Callable[[ActivityStatus], object] | None = None) -> Activity:
    """Waits until ``activity`` is processed and returns it fetched afresh, as
    :func:`kinovel.waiters.wait_for_activity` does."""
    await _poll(lambda: service.activity_status(activity),
                lambda status: isinstance(status, ActivityStatusReady),
                lambda status: isinstance(status, ActivityStatusFailed),
                lambda _: _activity_failure(activity),
                _activity_label(activity), timeout, interval, on_status)
    return await service.fetch_activity(activity.id)


async def _wait_for_task(read: Callable[[], Awaitable[S]], completed: type, failed: type, what: str,
                         task_id: str, reason: str, timeout: float | None, interval: float,
                         on_status: Callable[[S], object] | None) -> S:
    return await _poll(read, lambda status: isinstance(status, completed),
                       lambda status: isinstance(status, failed),
                       lambda _: ProcessingFailed(f"{what} failed: {reason}", task_id=task_id, reason=reason),
                       what, timeout, interval, on_status)


async def wait_for_analysis(service: AsyncKinovelService, analysis: Analysis, *, timeout: float | None = None,
                            interval: float = DEFAULT_INTERVAL_S,
                            on_status: Callable[[AnalysisStatus], object] | None = None
                            ) -> AnalysisStatusCompleted:
    """Waits until the analysis task completes and returns its final status, as
    :func:`kinovel.waiters.wait_for_analysis` does."""
    status = await _wait_for_task(lambda: service.analysis_status(analysis), AnalysisStatusCompleted,
                                  AnalysisStatusFailed, f"analysis {analysis.id}", analysis.id,
                                  _ANALYSIS_FAILED, timeout, interval, on_status)
    assert isinstance(status, AnalysisStatusCompleted)
    return status


async def wait_for_archive(service: AsyncKinovelService, archive: Archive, *, timeout: float | None = None,
                           interval: float = DEFAULT_INTERVAL_S,
                           on_status: Callable[[ArchiveStatus], object] | None = None) -> ArchiveStatusReady:
    """Waits until the archive is ready, as :func:`kinovel.waiters.wait_for_archive` does."""
    status = await _wait_for_task(lambda: service.archive_status(archive), ArchiveStatusReady,
                                  ArchiveStatusFailed, f"archive {archive.id}", archive.id,
                                  _ARCHIVE_FAILED, timeout, interval, on_status)
    assert isinstance(status, ArchiveStatusReady)
    return status


async def wait_for_activities(service: AsyncKinovelService, activities: Sequence[Activity], *,
                              timeout: float | None = None, interval: float = DEFAULT_INTERVAL_S,
                              on_status: Callable[[Activity, ActivityStatus], object] | None = None
                              ) -> list[Activity]:
    """Waits until every activity is processed, as :func:`kinovel.waiters.wait_for_activities`
    does; each interval polls every activity still pending, all at once."""
    deadline = _check_timing(timeout, interval)
    pending = dict(enumerate(activities))
    changes = _Changes()
    ready: dict[int, Activity] = {}
    failures: list[ProcessingFailed] = []
    while pending:
        polled = list(pending.items())
        statuses = await asyncio.gather(*(service.activity_status(activity) for _, activity in polled))
        finished: list[int] = []
        for (index, activity), status in zip(polled, statuses):
            if changes.new(index, status) and on_status is not None:
                on_status(activity, status)
            if isinstance(status, ActivityStatusReady):
                finished.append(index)
            elif isinstance(status, ActivityStatusFailed):
                failures.append(_activity_failure(activity))
                del pending[index]
        fetched = await asyncio.gather(*(service.fetch_activity(pending[index].id) for index in finished))
        for index, activity in zip(finished, fetched):
            ready[index] = activity
            del pending[index]
        if pending and not await _sleep_until_next_poll(deadline, interval):
            raise _not_all_ready(list(pending.values()), len(activities), timeout)
    _raise_failures(failures, len(activities))
    return [ready[index] for index in range(len(activities))]
