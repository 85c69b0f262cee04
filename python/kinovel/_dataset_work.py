"""One activity's share of a dataset: fetch its native files, write them as Parquet, read its metrics.

The same function runs on a local worker thread and in a dask task: what it
returns is a small summary (paths, sizes, digests, metrics), never the data.
"""
from __future__ import annotations

import hashlib
import os
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any, Literal

from ._dataset_store import Destination
from ._dataset_tables import motion_arrow, parquet_bytes
from ._kinovel import ActivityMetrics, KinovelError, KinovelService
from ._left_out import left_out_reasons, reason
from .data import MotionTable, read_motion

# Each table and the native file it is made from: it keeps the rate and the units.
SOURCES: dict[str, str] = {"kinematics": "kinematics_mot", "markers": "markers_trc"}

Outcome = Literal["written", "skipped", "failed", "unavailable"]


def table_path(table: str, subject: int | None, activity: str) -> str:
    from ._export_folder import safe_name

    return f"{table}/subject={'none' if subject is None else subject}/{safe_name(activity)}.parquet"


@dataclass(frozen=True)
class ActivityJob:
    activity: str
    session: str
    subject: int | None
    tables: tuple[str, ...]
    metrics: bool
    earlier: Mapping[str, Mapping[str, Any]]  # the manifest's entries for this activity's files

    def path(self, table: str) -> str:
        return table_path(table, self.subject, self.activity)


@dataclass(frozen=True)
class TableOutcome:
    table: str
    path: str
    outcome: Outcome
    entry: Mapping[str, Any] | None = None  # the manifest entry of the file written or skipped
    error: str | None = None


@dataclass
class ActivityOutcome:
    job: ActivityJob
    tables: list[TableOutcome] = field(default_factory=list)
    metrics: ActivityMetrics | None = None
    metrics_error: str | None = None


class Stopped(Exception):
    """Ends a worker's transfer when the build is interrupted."""


class Hooks:
    """What the caller of :func:`build_activity` hears of it; all optional."""

    def started(self, job: ActivityJob, table: str) -> None:
        pass

    def observer(self, job: ActivityJob, table: str) -> Callable[[int, int | None], None] | None:
        return None

    def stopping(self) -> bool:
        return False


def build_activity(service: KinovelService, dest: Destination, job: ActivityJob,
                   hooks: Hooks | None = None) -> ActivityOutcome:
    """Writes what is missing or wrong of one activity's tables and reads its metrics.

    Failures are the outcome's, one table or the metrics at a time: the others go on.
    """
    from .progress import observe

    hooks = hooks or Hooks()
    result = ActivityOutcome(job)
    missing = []
    for table in job.tables:
        entry = job.earlier.get(job.path(table))
        if dest.holds(job.path(table), entry):
            result.tables.append(TableOutcome(table, job.path(table), "skipped", entry))
        else:
            missing.append(table)
    activity = None
    motion: MotionTable | None = None
    if missing:
        try:
            activity = service.fetch_activity(job.activity)  # afresh: its download links may have expired
        except KinovelError as error:
            result.tables += [TableOutcome(t, job.path(t), "failed", error=str(error)) for t in missing]
            missing = []
    for table in missing:
        if hooks.stopping():
            raise Stopped
        hooks.started(job, table)
        observer = hooks.observer(job, table)
        try:
            with left_out_reasons() as left_out:
                if observer is None:
                    data = _download(service, activity, SOURCES[table])
                else:
                    with observe(observer):
                        data = _download(service, activity, SOURCES[table])
            if hooks.stopping():
                raise Stopped
            if data is None:
                # A download that failed says why; an activity without the file (a calibration,
                # say) has nothing to convert.
                if left_out:
                    result.tables.append(TableOutcome(table, job.path(table), "failed", error=reason(left_out)))
                else:
                    result.tables.append(TableOutcome(table, job.path(table), "unavailable"))
                continue
            digest, size = hashlib.sha256(data).hexdigest(), len(data)
            try:
                motion = read_motion(data, format="mot" if SOURCES[table] == "kinematics_mot" else "trc")
            except ValueError as error:
                result.tables.append(TableOutcome(table, job.path(table), "failed", error=f"{SOURCES[table]}: {error}"))
                continue
            data = None  # parsed: the text is not held while its table is written
            result.tables.append(_write_table(dest, job, table, motion, size, digest))
        except KinovelError as error:
            result.tables.append(TableOutcome(table, job.path(table), "failed", error=str(error)))
        except OSError as error:
            result.tables.append(TableOutcome(table, job.path(table), "failed", error=f"{dest.url}: {error}"))
        except (Stopped, KeyboardInterrupt):
            raise
        except Exception as error:  # noqa: BLE001 - one table's failure must not stop the others
            result.tables.append(TableOutcome(table, job.path(table), "failed",
                                              error=f"{type(error).__name__}: {error}"))
        finally:
            data = motion = None  # neither is held through the next transfer
    if job.metrics:
        try:
            result.metrics = service.activity_metrics(job.activity)
        except KinovelError as error:
            result.metrics_error = str(error)
    return result


def _download(service: KinovelService, activity: Any, source: str) -> bytes | None:
    files = service.motion_data_for_activity(activity, [source])  # type: ignore[list-item]
    return next((item.data for item in files if item.type == source), None)


def _write_table(dest: Destination, job: ActivityJob, table: str, motion: MotionTable, source_bytes: int,
                 source_sha256: str) -> TableOutcome:
    path = job.path(table)
    content = parquet_bytes(motion_arrow(motion, job.activity, job.session, SOURCES[table], source_sha256))
    entry = {"activity": job.activity, "session": job.session, "subject": job.subject, "table": table,
             "source": SOURCES[table], "source_bytes": source_bytes, "source_sha256": source_sha256,
             "rows": len(motion), "rate": motion.rate, "bytes": len(content)}
    entry["sha256"] = dest.write(path, content)
    return TableOutcome(table, path, "written", entry)


# --- on a dask worker ------------------------------------------------------------------------

class Key:
    """An API key that does not show itself in a repr, a log line or a dask dashboard."""

    __slots__ = ("value",)

    def __init__(self, value: str | None):
        self.value = value

    def __repr__(self) -> str:
        return "Key(<hidden>)"

    def __reduce__(self) -> tuple[Any, ...]:
        return (Key, (self.value,))


_worker = threading.local()


def _worker_service(key: Key) -> KinovelService:
    api_key = key.value or os.environ.get("KINOVEL_API_KEY")
    if not api_key:
        raise KinovelError("no API key on this worker: pass api_key= or set KINOVEL_API_KEY in its environment")
    cached = getattr(_worker, "service", None)
    if cached is None or cached[0] != api_key:
        cached = (api_key, KinovelService(api_key))
        _worker.service = cached
    return cached[1]


def _worker_destination(url: str, storage_options: Mapping[str, Any]) -> Destination:
    cached: dict[tuple[str, str], Destination] | None = getattr(_worker, "destinations", None)
    if cached is None:
        cached = _worker.destinations = {}
    key = (url, repr(sorted(storage_options.items())))
    if key not in cached:
        cached[key] = Destination(url, storage_options)
    return cached[key]


def dask_task(job: ActivityJob, url: str, storage_options: Mapping[str, Any], api_key: Key) -> ActivityOutcome:
    """Runs on a dask worker: its own service and filesystem, the files written from there."""
    try:
        service = _worker_service(api_key)
    except KinovelError as error:
        outcome = ActivityOutcome(job)
        outcome.tables = [TableOutcome(t, job.path(t), "failed", error=str(error)) for t in job.tables]
        if job.metrics:
            outcome.metrics_error = str(error)
        return outcome
    return build_activity(service, _worker_destination(url, storage_options), job)
