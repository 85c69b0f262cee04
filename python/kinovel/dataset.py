"""A study as one analysis-ready dataset: every activity's motion, who and what it is, and its metrics, in Parquet.

::

    from kinovel.dataset import build_dataset, open_dataset

    summary = build_dataset(service, "study", api_key=key, jobs=4)   # or "s3://bucket/study"
    study = open_dataset("study")
    study.table("kinematics", columns=["knee_angle_r"], activity_types=["gait"])

The destination (a folder, or any fsspec URL) gets::

    kinematics/subject=<subject id>/<activity id>.parquet   one row per frame, one column per coordinate
    markers/subject=<subject id>/<activity id>.parquet      <marker>_x, <marker>_y, <marker>_z
    activities.parquet                                      one row per activity: subject, type, status, frames, rate
    metrics.parquet                                         one row per metric value, with its unit
    manifest.json                                           each file's source, rows, bytes and SHA-256

Every value column carries its unit in its field metadata; each motion file
carries its rate and its source file's SHA-256. A file is complete under its
final name or absent, and a second build skips what the manifest lists and the
destination still holds, so an interrupted build is finished by running it
again. pyarrow and fsspec come with ``pip install 'kinovel[dataset]'``; dask
with ``kinovel[dask]``.
"""
from __future__ import annotations

import hashlib
import os
import queue
import secrets
import threading
import time
from collections.abc import Callable, Collection, Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

from ._dataset_store import Destination, ForeignFolderError, require
from ._dataset_tables import ActivityRow, activities_arrow, arrow, metric_rows, metrics_arrow, parquet_bytes
from ._dataset_work import (
    SOURCES,
    ActivityJob,
    ActivityOutcome,
    Hooks,
    Key,
    Stopped,
    TableOutcome,
    build_activity,
    dask_task,
)
from ._kinovel import KinovelError, KinovelService, Session
from ._summary_html import summary_html
from ._worker_threads import stop_workers
from .export import ExportEvent, ExportPlanned, FileBytes, FileFinished, FileKey, FileStarted, _session_ids

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]

__all__ = ["TABLES", "Dataset", "DatasetFile", "DatasetSummary", "FailedTable", "ForeignFolderError",
           "build_dataset", "open_dataset"]

TABLES: tuple[str, ...] = tuple(SOURCES)
ACTIVITIES_FILE = "activities.parquet"
METRICS_FILE = "metrics.parquet"
PROCESSED = "done"  # the status of an activity whose results are there to fetch

_MANIFEST_FLUSH_S = 0.5


# --- what a build reports --------------------------------------------------------------------

@dataclass(frozen=True)
class DatasetFile:
    """A file of the dataset as the manifest lists it; ``path`` is relative to the destination."""

    path: str
    rows: int
    bytes: int
    sha256: str

    @staticmethod
    def of(path: str, entry: Mapping[str, Any]) -> DatasetFile:
        return DatasetFile(path, int(entry.get("rows", 0)), int(entry.get("bytes", 0)), str(entry.get("sha256", "")))


@dataclass(frozen=True)
class FailedTable:
    """A table of an activity that could not be written (``table`` is ``"metrics"`` for its
    metrics, ``"session"`` for a session that could not be read), and why."""

    activity: str | None
    session: str
    table: str
    error: str


@dataclass
class DatasetSummary:
    """What a build did: files written and skipped (already there), failures, the activities
    listed but not fetched because they are not processed, and the tables an activity has no
    source file for (a calibration, for one)."""

    written: list[DatasetFile] = field(default_factory=list)
    skipped: list[DatasetFile] = field(default_factory=list)
    failed: list[FailedTable] = field(default_factory=list)
    not_processed: list[str] = field(default_factory=list)
    unavailable: list[FileKey] = field(default_factory=list)
    activities: int = 0

    @property
    def ok(self) -> bool:
        return not self.failed

    @property
    def bytes_written(self) -> int:
        return sum(f.bytes for f in self.written)

    def __repr__(self) -> str:
        return (f"DatasetSummary(activities={self.activities}, written={len(self.written)}, "
                f"skipped={len(self.skipped)}, failed={len(self.failed)}, not_processed={len(self.not_processed)}, "
                f"unavailable={len(self.unavailable)})")

    def _repr_html_(self) -> str:
        return summary_html(
            (("activities", self.activities), ("files written", f"{len(self.written)} ({self.bytes_written:,} bytes)"),
             ("already there", len(self.skipped)), ("not processed", len(self.not_processed)),
             ("without a source file", len(self.unavailable)), ("failed", len(self.failed))),
            ("session", "activity", "table", "error"),
            ((f.session, f.activity or "", f.table, f.error) for f in self.failed))


# --- the build -------------------------------------------------------------------------------

@dataclass
class _Plan:
    rows: list[ActivityRow]
    jobs: list[ActivityJob]
    sessions: set[str]


class _Build:
    """The coordinating side of a build: the manifest, the summary and the events, on the caller's thread."""

    def __init__(self, dest: Destination, progress: Callable[[ExportEvent], object] | None):
        self.dest = dest
        self.progress = progress
        self.entries = dest.load_manifest()
        self.summary = DatasetSummary()
        self.rows: dict[str, ActivityRow] = {}
        self.metrics: dict[str, list[tuple[Any, ...]]] = {}
        self.dirty = False
        self.flushed_at = 0.0

    def emit(self, event: ExportEvent) -> None:
        if self.progress is not None:
            self.progress(event)

    def plan(self, service: KinovelService, session_ids: list[str], subjects: set[int] | None,
             tables: tuple[str, ...], metrics: bool) -> _Plan:
        names = {subject.id: subject.name for subject in service.subject_list()}
        plan = _Plan([], [], set())
        for session_id in session_ids:
            try:
                session = service.get_session(session_id)
            except KinovelError as error:
                self.fail(FailedTable(None, session_id, "session", str(error)), planned=False)
                continue
            if subjects is not None and session.subject not in subjects:
                continue
            plan.sessions.add(session.id)
            for activity in session.activities:
                row = ActivityRow(activity.id, session.id, session.subject, names.get(session.subject)
                                  if session.subject is not None else None, activity.name, activity.activity_type,
                                  activity.status, tuple(activity.tags))
                plan.rows.append(row)
                if activity.status != PROCESSED:
                    self.summary.not_processed.append(activity.id)
                    continue
                job = ActivityJob(activity.id, session.id, session.subject, tables, metrics, {})
                earlier = {job.path(t): self.entries[job.path(t)] for t in tables if job.path(t) in self.entries}
                plan.jobs.append(replace(job, earlier=earlier))
        self.rows = {row.activity: row for row in plan.rows}
        self.summary.activities = len(plan.rows)
        return plan

    def fail(self, failure: FailedTable, *, planned: bool = True) -> None:
        self.summary.failed.append(failure)
        if not planned:  # a session or an activity's metrics: not among the files counted beforehand
            self.emit(ExportPlanned(1))
        self.emit(FileFinished(FileKey(failure.session, failure.activity, failure.table), "failed", 0, failure.error))

    def settle(self, outcome: ActivityOutcome) -> None:
        job = outcome.job
        for table in outcome.tables:
            key = FileKey(job.session, job.activity, table.table)
            if table.outcome == "failed":
                self.fail(FailedTable(job.activity, job.session, table.table, table.error or "failed"))
                continue
            if table.outcome == "unavailable":
                self.summary.unavailable.append(key)
                self.emit(FileFinished(key, "unavailable"))
                continue
            assert table.entry is not None
            listed = DatasetFile.of(table.path, table.entry)
            if table.outcome == "written":
                self.entries[table.path] = dict(table.entry)
                self.dirty = True
                self.summary.written.append(listed)
            else:
                self.summary.skipped.append(listed)
            self.emit(FileFinished(key, table.outcome, listed.bytes if table.outcome == "written" else 0, None,
                                   (table.path,)))
        self.note_frames(job.activity, outcome.tables)
        if outcome.metrics_error is not None:
            self.fail(FailedTable(job.activity, job.session, "metrics", outcome.metrics_error), planned=False)
        elif outcome.metrics is not None:
            self.metrics[job.activity] = list(metric_rows(self.rows[job.activity], outcome.metrics))

    def note_frames(self, activity: str, tables: list[TableOutcome]) -> None:
        # The kinematics' frames and rate when written, else the markers'.
        done = {t.table: t.entry for t in tables if t.entry is not None}
        entry = done.get("kinematics") or done.get("markers")
        if entry is not None:
            rate = entry.get("rate")
            self.rows[activity] = replace(self.rows[activity], frames=int(entry["rows"]),
                                          rate=None if rate is None else float(rate))

    def flush(self, *, force: bool = False) -> None:
        if not self.dirty and not force:
            return
        if not force and time.monotonic() - self.flushed_at < _MANIFEST_FLUSH_S:
            return
        self.dest.write_manifest(self.entries)
        self.dirty = False
        self.flushed_at = time.monotonic()

    # -- the study's own tables ---------------------------------------------------------------
    def write_study_tables(self, plan: _Plan, metrics: bool) -> None:
        order = {row.activity: i for i, row in enumerate(plan.rows)}
        ours = [self.rows[row.activity] for row in plan.rows]
        self.write_study_table(ACTIVITIES_FILE, activities_arrow(ours), plan.sessions)
        if metrics:
            values = [row for activity in sorted(self.metrics, key=order.__getitem__) for row in self.metrics[activity]]
            # An activity whose metrics could not be read this time keeps those read before.
            unread = {f.activity for f in self.summary.failed if f.table == "metrics" and f.activity}
            self.write_study_table(METRICS_FILE, metrics_arrow(values), plan.sessions, keep=unread)

    def write_study_table(self, name: str, table: Any, sessions: set[str], keep: Collection[str] = ()) -> None:
        """Writes ``table`` with the rows an earlier build put there for other sessions (and for
        the activities in ``keep``), unless the file already holds exactly that."""
        pa, pq = arrow()
        earlier = self.entries.get(name)
        intact = earlier is not None and self.dest.holds(name, earlier)
        if intact:
            import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]

            with self.dest.fs.open(self.dest.path(name), "rb") as source:
                kept = pq.read_table(source)
            if kept.schema.equals(table.schema):
                others = pc.invert(pc.is_in(kept["session"], pa.array(sorted(sessions), pa.string())))
                kept = kept.filter(pc.or_(others, pc.is_in(kept["activity"], pa.array(sorted(keep), pa.string()))))
                table = pa.concat_tables([kept, table]) if kept.num_rows else table
        content = parquet_bytes(table)
        digest = hashlib.sha256(content).hexdigest()
        key = FileKey("", None, name.removesuffix(".parquet"))
        if intact and earlier is not None and earlier.get("sha256") == digest:
            self.summary.skipped.append(DatasetFile.of(name, earlier))
            self.emit(FileFinished(key, "skipped", 0, None, (name,)))
            return
        entry = {"source": name.removesuffix(".parquet"), "rows": table.num_rows, "bytes": len(content),
                 "sha256": self.dest.write(name, content)}
        self.entries[name] = entry
        self.dirty = True
        self.summary.written.append(DatasetFile.of(name, entry))
        self.emit(FileFinished(key, "written", len(content), None, (name,)))


class _Threads(Hooks):
    """Local workers, each with a service of its own; events and outcomes come back through a queue."""

    def __init__(self, build: _Build, jobs: int, make_service: Callable[[], KinovelService]):
        self.build = build
        self.count = jobs
        self.make_service = make_service
        self.tasks: queue.SimpleQueue[ActivityJob | None] = queue.SimpleQueue()
        self.messages: queue.SimpleQueue[ExportEvent | ActivityOutcome] = queue.SimpleQueue()
        self.stop = threading.Event()

    # Hooks, called on the workers
    def started(self, job: ActivityJob, table: str) -> None:
        self.messages.put(FileStarted(FileKey(job.session, job.activity, table)))

    def observer(self, job: ActivityJob, table: str) -> Callable[[int, int | None], None]:
        key = FileKey(job.session, job.activity, table)

        def report(done: int, total: int | None) -> None:
            if self.stop.is_set():
                raise Stopped
            self.messages.put(FileBytes(key, done, total))

        return report

    def stopping(self) -> bool:
        return self.stop.is_set()

    def work(self) -> None:
        service: KinovelService | None = None
        while (job := self.tasks.get()) is not None:
            if self.stop.is_set():
                continue
            try:
                if service is None:
                    service = self.make_service()
                outcome = build_activity(service, self.build.dest, job, self)
            except KinovelError as error:  # the worker's own service could not be made
                outcome = _failed_outcome(job, str(error))
            except Stopped:
                continue
            self.messages.put(outcome)

    def run(self, jobs: list[ActivityJob]) -> None:
        for job in jobs:
            self.tasks.put(job)
        workers = [threading.Thread(target=self.work, name=f"kinovel-dataset-{i}", daemon=True)
                   for i in range(min(self.count, max(len(jobs), 1)))]
        try:
            for worker in workers:
                worker.start()
            outstanding = len(jobs)
            while outstanding:
                try:
                    message = self.messages.get(timeout=0.25)
                except queue.Empty:
                    self.build.flush()
                    continue
                if isinstance(message, ActivityOutcome):
                    self.build.settle(message)
                    outstanding -= 1
                else:
                    self.build.emit(message)
                self.build.flush()
        finally:
            # A worker left behind on a silent server: its file, if it comes, is not in the manifest.
            stop_workers(self.stop, self.tasks, workers)
            while True:  # files finished while the build was being stopped still go into the manifest
                try:
                    message = self.messages.get_nowait()
                except queue.Empty:
                    break
                if isinstance(message, ActivityOutcome):
                    for table in message.tables:
                        if table.outcome == "written" and table.entry is not None:
                            self.build.entries[table.path] = dict(table.entry)
                            self.build.dirty = True


def _failed_outcome(job: ActivityJob, error: str) -> ActivityOutcome:
    outcome = ActivityOutcome(job, [TableOutcome(t, job.path(t), "failed", error=error) for t in job.tables])
    if job.metrics:
        outcome.metrics_error = error
    return outcome


def _run_on_cluster(build: _Build, client: Any, jobs: list[ActivityJob], api_key: str | None) -> None:
    """One task per activity; each worker writes its files itself and sends back only what it did."""
    distributed = require("distributed", "dask", "building on a dask cluster")
    run = secrets.token_hex(4)
    futures = client.map(dask_task, jobs, url=build.dest.url, storage_options=build.dest.storage_options,
                         api_key=Key(api_key), key=[f"kinovel-dataset-{run}-{job.activity}" for job in jobs])
    job_of = {future.key: job for future, job in zip(futures, jobs)}
    try:
        for future in distributed.as_completed(futures):
            try:
                outcome = future.result()
            except Exception as error:  # noqa: BLE001 - a task lost with its worker fails that activity only
                outcome = _failed_outcome(job_of[future.key], f"{type(error).__name__}: {error}")
            build.settle(outcome)
            build.flush()
    except BaseException:
        client.cancel(futures)
        raise


def _checked_tables(tables: Sequence[str]) -> tuple[str, ...]:
    chosen = [tables] if isinstance(tables, str) else list(tables)
    unknown = [t for t in chosen if t not in TABLES]
    if unknown:
        raise ValueError(f"unknown table {unknown[0]!r}: expected some of " + ", ".join(TABLES))
    return tuple(dict.fromkeys(chosen))


def _checked_subjects(subjects: Iterable[int] | None) -> set[int] | None:
    if subjects is None:
        return None
    chosen = [subjects] if isinstance(subjects, int) else list(subjects)
    for subject in chosen:
        if not isinstance(subject, int) or isinstance(subject, bool):
            raise TypeError(f"subjects must be subject ids (int), not {type(subject).__name__}")
    return set(chosen)


def build_dataset(service: KinovelService, dest: str | os.PathLike[str], *,
                  sessions: Iterable[Session | str] | None = None, subjects: Iterable[int] | None = None,
                  tables: Sequence[str] = TABLES, metrics: bool = True, api_key: str | None = None,
                  jobs: int = 4, client: Any = None, storage_options: Mapping[str, Any] | None = None,
                  progress: Callable[[ExportEvent], object] | None = None) -> DatasetSummary:
    """Builds (or completes) the dataset of a study in ``dest``.

    :param sessions: Session objects or ids; ``None``: every session of the account.
    :param subjects: Subject ids: only their sessions.
    :param tables: Motion tables to write: ``"kinematics"`` (from each activity's MOT)
        and ``"markers"`` (from its TRC).
    :param metrics: Also read every processed activity's metrics into ``metrics.parquet``.
    :param api_key: The key ``service`` was made with: each local worker makes its own
        ``KinovelService`` from it and they download in parallel; without it they take
        turns on ``service``. On a cluster each worker uses it, or its own
        ``KINOVEL_API_KEY``.
    :param jobs: Local worker threads.
    :param client: A ``dask.distributed.Client``: one task per activity runs on its
        workers, which write straight to ``dest`` (which they must reach) and send back
        only what they did.
    :param storage_options: For an fsspec URL (``s3://...``): the filesystem's options.
    :param progress: Called on this thread with the events of :mod:`kinovel.export`,
        one file per table of an activity.
    :returns: The files written and skipped, the failures, the activities not processed.
    :raises ImportError: Without pyarrow and fsspec (``kinovel[dataset]``), or without
        dask with ``client`` (``kinovel[dask]``).
    :raises ValueError: For an unknown table or ``jobs`` < 1.
    :raises NotADirectoryError: If ``dest`` is below a file; nothing is fetched.
    :raises PermissionError: If ``dest`` cannot be written; nothing is fetched.
    :raises ForeignFolderError: If ``dest`` holds something else's manifest; nothing is fetched.
    :raises KinovelError: If the lists of sessions or subjects cannot be read.
    :raises OSError: If the manifest or the study's own tables cannot be written.
    """
    chosen = _checked_tables(tables)
    wanted_subjects = _checked_subjects(subjects)
    if not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1:
        raise ValueError(f"jobs must be a positive integer, not {jobs!r}")
    arrow()
    if client is not None:
        require("distributed", "dask", "building on a dask cluster")
    destination = Destination(dest, storage_options)
    destination.prepare()
    with destination.locked():
        destination.remove_stale_parts()
        build = _Build(destination, progress)
        plan = build.plan(service, _session_ids(service, sessions), wanted_subjects, chosen, metrics)
        build.emit(ExportPlanned(len(plan.jobs) * len(chosen) + (2 if metrics else 1)))
        try:
            if client is not None:
                _run_on_cluster(build, client, plan.jobs, api_key)
            else:
                def make_service() -> KinovelService:
                    return KinovelService(api_key) if api_key is not None else service

                _Threads(build, jobs, make_service).run(plan.jobs)
            build.write_study_tables(plan, metrics)
        finally:
            build.flush(force=True)
    return build.summary


# --- reading it back -------------------------------------------------------------------------

class Dataset:
    """A dataset written by :func:`build_dataset`, read with pyarrow into pandas (or dask)."""

    def __init__(self, dest: str | os.PathLike[str], storage_options: Mapping[str, Any] | None = None):
        arrow()
        self._dest = Destination(dest, storage_options)

    def __repr__(self) -> str:
        return f"Dataset({self._dest.url!r})"

    def _read(self, name: str) -> pandas.DataFrame:
        _, pq = arrow()
        with self._dest.fs.open(self._dest.path(name), "rb") as source:
            return _to_pandas(pq.read_table(source))

    def activities(self) -> pandas.DataFrame:
        """One row per activity: who, what, status, frames and rate."""
        return self._read(ACTIVITIES_FILE)

    def metrics(self) -> pandas.DataFrame:
        """One row per metric value (one per side of a bilateral metric), with unit and description."""
        return self._read(METRICS_FILE)

    def table(self, name: str, columns: Sequence[str] | None = None, subjects: Iterable[int | None] | None = None,
              activity_types: Iterable[str] | None = None) -> pandas.DataFrame:
        """The motion table ``name`` (``"kinematics"`` or ``"markers"``) of every activity, or of
        those of ``subjects`` (ids; ``None`` for sessions without a subject) and ``activity_types``.

        ``columns`` picks value columns; ``activity``, ``session``, ``subject`` and ``time``
        always come first. ``subject`` is the partition's, an integer (``<NA>`` for none).
        """
        pa, _ = arrow()
        import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.dataset as ds  # type: ignore[import-untyped, unused-ignore]

        _checked_tables([name])
        partitioning = ds.partitioning(pa.schema([("subject", pa.string())]), flavor="hive")
        data = ds.dataset(self._dest.path(name), filesystem=self._dest.fs, format="parquet",
                          partitioning=partitioning)
        condition = None
        if subjects is not None:
            wanted = ["none" if s is None else str(int(s)) for s in subjects]
            condition = pc.field("subject").isin(wanted)
        if activity_types is not None:
            listed = self.activities()
            ids = listed.loc[listed["activity_type"].isin(list(activity_types)), "activity"].tolist()
            chosen = pc.field("activity").isin(ids)
            condition = chosen if condition is None else condition & chosen
        keys = ["activity", "session", "subject", "time"]
        wanted_columns = None if columns is None else keys + [c for c in columns if c not in keys]
        table = data.to_table(columns=wanted_columns, filter=condition)
        subject = table["subject"]
        as_int = pc.if_else(pc.equal(subject, "none"), pa.scalar(None, pa.string()), subject).cast(pa.int64())
        table = table.set_column(table.schema.get_field_index("subject"), "subject", as_int)
        order = keys + [c for c in table.column_names if c not in keys]
        return _to_pandas(table.select(order))

    def to_dask(self, name: str) -> Any:
        """The motion table ``name`` as a dask DataFrame, one partition per file."""
        _checked_tables([name])
        dd = require("dask.dataframe", "dask", "to_dask()")
        return dd.read_parquet(self._dest.path(name) if self._dest.local else f"{self._dest.url.rstrip('/')}/{name}",
                               storage_options=self._dest.storage_options or None)


def _to_pandas(table: Any) -> pandas.DataFrame:
    pd = require("pandas", "pandas", "reading a dataset")
    pa, _ = arrow()
    # Integer columns with gaps (subject, frames) stay integers.
    return table.to_pandas(types_mapper={pa.int64(): pd.Int64Dtype()}.get)


def open_dataset(dest: str | os.PathLike[str], storage_options: Mapping[str, Any] | None = None) -> Dataset:
    """Opens a dataset written by :func:`build_dataset` (a folder or an fsspec URL)."""
    return Dataset(dest, storage_options)
