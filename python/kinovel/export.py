"""Exporting whole sessions of a study to a folder, resumably.

::

    from kinovel.export import export_study

    summary = export_study(service, "study-2026", api_key=key, jobs=4)
    print(len(summary.written), "written,", len(summary.failed), "failed")

The folder gets one folder per session and in it one per activity::

    DEST/manifest.json
    DEST/<session id>/archive.zip
    DEST/<session id>/<activity name>-<activity id>/<type>.<ext>
    DEST/<session id>/<activity name>-<activity id>/videos/<video id>.<ext>

Names are made safe for any file system. A file appears only complete (it is
written under a temporary name, then renamed), and ``manifest.json`` (rewritten
atomically) lists every file written with its size and SHA-256. A later run
with ``resume`` skips each file the manifest lists whose size and SHA-256
still match what is on disk, so an export stopped at any moment, by Ctrl-C or
a kill, is completed by running it again.
"""
from __future__ import annotations

import contextlib
import json
import os
import queue
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Literal, Union, cast

from ._kinovel import (
    Activity,
    ArchiveStatusFailed,
    ArchiveStatusReady,
    KinovelError,
    KinovelService,
    Session,
)
from ._export_folder import (
    activity_folder,
    exclusive,
    extension_of_url,
    file_sha256,
    remove_stale_parts,
    safe_name,
    sniffed_extension,
    write_atomically,
)
from ._left_out import LeftOutNotes, reason
from .progress import observe
from .types import AnalysisDataTypeName, MotionDataTypeName

__all__ = [
    "DEFAULT_INCLUDE",
    "DOWNLOAD_TYPES",
    "EXPORT_TYPES",
    "ExportEvent",
    "ExportPlanned",
    "ExportSummary",
    "ExportedFile",
    "FileBytes",
    "FileFinished",
    "FileKey",
    "FileStarted",
    "download_activity",
    "export_study",
    "safe_name",
]

# Each exportable type and the extension of its file; "" is decided by the content.
_MOTION_TYPES = {"animation": "json", "kinematics_mot": "mot", "kinematics_csv": "csv",
                 "markers_trc": "trc", "markers_csv": "csv", "model": "osim"}
_ANALYSIS_TYPES = {"metrics": "json", "data": "", "report": ""}
EXPORT_TYPES: tuple[str, ...] = (*_MOTION_TYPES, *_ANALYSIS_TYPES, "videos", "archive")
DEFAULT_INCLUDE: tuple[str, ...] = ("kinematics_csv", "markers_trc", "metrics", "report")
# What an activity has: the export types but the session's archive.
DOWNLOAD_TYPES: tuple[str, ...] = tuple(t for t in EXPORT_TYPES if t != "archive")

MANIFEST_NAME = "manifest.json"
_MANIFEST_FLUSH_S = 0.5
_ARCHIVE_POLL_S = 2.0
_STOP_GRACE_S = 2.0


# --- what the export reports -------------------------------------------------------

@dataclass(frozen=True)
class FileKey:
    """One thing to export: a type of one activity (``activity`` is ``None`` for a session's archive)."""

    session: str
    activity: str | None
    type: str


@dataclass(frozen=True)
class ExportedFile:
    """A file in the export folder, as listed in the manifest; ``path`` is relative to it."""

    subject: int | None
    session: str
    activity: str | None
    type: str
    path: str
    bytes: int
    sha256: str


@dataclass(frozen=True)
class FailedFile:
    """Something that could not be exported, and why."""

    file: FileKey
    error: str


@dataclass(frozen=True)
class ExportPlanned:
    """``files`` more things to export became known (the total grows as sessions are read)."""

    files: int


@dataclass(frozen=True)
class FileStarted:
    file: FileKey


@dataclass(frozen=True)
class FileBytes:
    """Bytes moved so far by the download of ``file`` (``total`` ``None`` while unknown)."""

    file: FileKey
    done: int
    total: int | None


Outcome = Literal["written", "skipped", "failed", "unavailable"]


@dataclass(frozen=True)
class FileFinished:
    """``file`` is settled: written, skipped (already exported), failed or unavailable."""

    file: FileKey
    outcome: Outcome
    bytes: int = 0
    error: str | None = None
    paths: tuple[str, ...] = ()  # the files written or skipped, relative to the export folder


ExportEvent = Union[ExportPlanned, FileStarted, FileBytes, FileFinished]


@dataclass
class ExportSummary:
    """What an export did. ``unavailable`` lists the types an activity does not have."""

    written: list[ExportedFile] = field(default_factory=list)
    skipped: list[ExportedFile] = field(default_factory=list)
    failed: list[FailedFile] = field(default_factory=list)
    unavailable: list[FileKey] = field(default_factory=list)

    @property
    def bytes_written(self) -> int:
        return sum(f.bytes for f in self.written)

    @property
    def ok(self) -> bool:
        return not self.failed


def _matches_on_disk(root: Path, entry: ExportedFile) -> bool:
    path = root / entry.path
    try:
        if path.stat().st_size != entry.bytes:
            return False
        return file_sha256(path) == entry.sha256
    except OSError:
        return False


class _Manifest:
    """The manifest's entries by relative path, written out atomically."""

    def __init__(self, root: Path):
        self.path = root / MANIFEST_NAME
        self.entries: dict[str, ExportedFile] = {}
        # The files an earlier run wrote, by what they hold. Fixed once
        # loaded: workers read it while this run's files are added to
        # `entries`, and each key is exported once a run.
        self.earlier: dict[tuple[str, str | None, str], list[ExportedFile]] = {}
        self.dirty = False
        self._written_at = 0.0

    def load(self) -> None:
        try:
            document = json.loads(self.path.read_text(encoding="utf-8"))
            files = document["files"]
            entries = [ExportedFile(subject=f.get("subject"), session=str(f["session"]),
                                    activity=f.get("activity"), type=str(f["type"]), path=str(f["path"]),
                                    bytes=int(f["bytes"]), sha256=str(f["sha256"])) for f in files]
        except FileNotFoundError:
            return
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            return  # unreadable: every file is fetched again and the manifest rewritten
        self.entries = {entry.path: entry for entry in entries if _inside(entry.path)}
        for entry in self.entries.values():
            self.earlier.setdefault((entry.session, entry.activity, entry.type), []).append(entry)

    def for_key(self, key: FileKey) -> list[ExportedFile]:
        return self.earlier.get((key.session, key.activity, key.type), [])

    def add(self, entry: ExportedFile) -> None:
        self.entries[entry.path] = entry
        self.dirty = True

    def flush(self, *, force: bool = False) -> None:
        if force:
            if not self.dirty and self.path.exists():
                return
        elif not self.dirty or time.monotonic() - self._written_at < _MANIFEST_FLUSH_S:
            return
        files = [asdict(self.entries[path]) for path in sorted(self.entries)]
        text = json.dumps({"version": 1, "files": files}, indent=1, ensure_ascii=False) + "\n"
        write_atomically(self.path, text.encode("utf-8"))
        self.dirty = False
        self._written_at = time.monotonic()


def _inside(relative: str) -> bool:
    # A manifest edited by hand must not make the export read or skip files outside its folder.
    parts = Path(relative).parts
    return bool(parts) and not Path(relative).is_absolute() and ".." not in parts


# --- the work ---------------------------------------------------------------------------------

class _Stopped(Exception):
    """Ends a worker's call when the export is interrupted."""


@dataclass
class _Result:
    key: FileKey
    outcome: Outcome
    files: list[ExportedFile] = field(default_factory=list)
    error: str | None = None
    activity: Activity | None = None  # a fetched activity, to be planned
    subject: int | None = None  # its session's subject


@dataclass
class _Write:
    """Downloaded files of a task, for the writer: (name in the task's folder, content)."""

    task: _Task
    files: list[tuple[str, bytes]]


@dataclass
class _Task:
    key: FileKey
    subject: int | None
    folder: str  # relative to the export folder
    activity: Activity | None = None
    session: Session | None = None
    fetch_only: bool = False  # fetch the activity, plan its files


class _Export:
    def __init__(self, root: Path, include: tuple[str, ...], resume: bool, jobs: int,
                 progress: Callable[[ExportEvent], object] | None, *, on_this_thread: bool = False):
        self.root = root
        self.include = include
        self.activity_types = [t for t in include if t in DOWNLOAD_TYPES]
        self.resume = resume
        self.jobs = jobs
        self.progress = progress
        self.manifest = _Manifest(root)
        self.summary = ExportSummary()
        self.tasks: queue.SimpleQueue[_Task | None] = queue.SimpleQueue()
        self.messages: queue.SimpleQueue[ExportEvent | _Result] = queue.SimpleQueue()
        self.stop = threading.Event()
        self.writes: queue.Queue[_Write | None] = queue.Queue(maxsize=1)
        self.notes = LeftOutNotes()
        self.cleaned: set[Path] = set()
        self.cleaned_lock = threading.Lock()
        # Workers hand their events to the caller's thread; work done on it reports them at once.
        self.post: Callable[[ExportEvent], object] = self.emit if on_this_thread else self.messages.put

    # -- the coordinating thread (the caller's) --------------------------------------------------
    def emit(self, event: ExportEvent) -> None:
        if self.progress is not None:
            self.progress(event)

    def run(self, service: KinovelService, session_ids: list[str], make_service: Callable[[], KinovelService]) -> None:
        with exclusive(self.root):
            self.run_alone(service, session_ids, make_service)

    def run_alone(self, service: KinovelService, session_ids: list[str],
                  make_service: Callable[[], KinovelService]) -> None:
        self.manifest.load()
        remove_stale_parts(self.root)
        self.notes.install()
        workers = [threading.Thread(target=self.work, args=(make_service,), name=f"kinovel-export-{i}", daemon=True)
                   for i in range(self.jobs)]
        writer = threading.Thread(target=self.write_files, name="kinovel-export-writer", daemon=True)
        try:
            writer.start()
            for worker in workers:
                worker.start()
            outstanding = self.plan_sessions(service, session_ids)
            while outstanding:
                try:
                    message = self.messages.get(timeout=0.25)
                except queue.Empty:
                    self.manifest.flush()
                    continue
                if isinstance(message, _Result):
                    outstanding += self.settle(message) - 1
                else:
                    self.emit(message)
                self.manifest.flush()
        finally:
            self.stop.set()
            for _ in workers:
                self.tasks.put(None)
            # A worker whose download moves bytes ends it within ~100 ms (its progress report
            # raises); one waiting on a silent server is left behind: it writes nothing more.
            deadline = time.monotonic() + _STOP_GRACE_S
            for worker in workers:
                worker.join(max(0.0, deadline - time.monotonic()))
            with contextlib.suppress(queue.Empty):
                while True:  # what is still queued is dropped: fetched again next time
                    self.writes.get_nowait()
            self.writes.put(None)
            writer.join()
            self.notes.remove()
            # Files finished while the export was being stopped still go into the manifest.
            while True:
                try:
                    message = self.messages.get_nowait()
                except queue.Empty:
                    break
                if isinstance(message, _Result) and message.outcome == "written" and message.activity is None:
                    for entry in message.files:
                        self.manifest.add(entry)
            self.manifest.flush(force=True)

    def plan_sessions(self, service: KinovelService, session_ids: list[str]) -> int:
        outstanding = 0
        for session_id in session_ids:
            try:
                session = service.get_session(session_id)
            except KinovelError as error:
                self.emit(ExportPlanned(1))
                self.record_failure(FileKey(session_id, None, "session"), str(error))
                continue
            folder = safe_name(session.id)
            for activity in session.activities:
                key = FileKey(session.id, activity.id, "activity")
                self.tasks.put(_Task(key, session.subject, folder, activity=activity, fetch_only=True))
                outstanding += 1
            if "archive" in self.include:
                self.emit(ExportPlanned(1))
                self.tasks.put(_Task(FileKey(session.id, None, "archive"), session.subject, folder, session=session))
                outstanding += 1
        return outstanding

    def settle(self, result: _Result) -> int:
        """Takes a worker's result; returns how many new tasks it queued."""
        if result.activity is not None:
            return self.plan_activity(result)
        if result.key.type == "activity":  # the activity could not be read: all its types fail
            self.emit(ExportPlanned(len(self.activity_types)))
            for type_name in self.activity_types:
                self.record_failure(FileKey(result.key.session, result.key.activity, type_name), result.error or "")
            return 0
        if result.outcome == "written":
            for entry in result.files:
                self.manifest.add(entry)
            self.summary.written.extend(result.files)
        elif result.outcome == "skipped":
            self.summary.skipped.extend(result.files)
        elif result.outcome == "unavailable":
            self.summary.unavailable.append(result.key)
        else:
            self.summary.failed.append(FailedFile(result.key, result.error or "failed"))
        self.emit(FileFinished(result.key, result.outcome, sum(f.bytes for f in result.files), result.error,
                               tuple(f.path for f in result.files)))
        return 0

    def record_failure(self, key: FileKey, error: str) -> None:
        self.summary.failed.append(FailedFile(key, error))
        self.emit(FileFinished(key, "failed", 0, error))

    def plan_activity(self, result: _Result) -> int:
        activity = result.activity
        assert activity is not None
        folder = f"{safe_name(result.key.session)}/{activity_folder(activity)}"
        self.emit(ExportPlanned(len(self.activity_types)))
        for type_name in self.activity_types:
            key = FileKey(result.key.session, activity.id, type_name)
            self.tasks.put(_Task(key, result.subject, folder, activity=activity))
        return len(self.activity_types)

    # -- the workers ------------------------------------------------------------------------------
    def work(self, make_service: Callable[[], KinovelService]) -> None:
        service: KinovelService | None = None
        while True:
            task = self.tasks.get()
            if task is None:
                return
            if self.stop.is_set():
                continue
            try:
                if service is None:
                    service = make_service()
                result = self.attempt(service, task)
            except KinovelError as error:  # the worker's own service could not be made
                result = _Result(task.key, "failed", error=str(error))
            except _Stopped:
                continue
            if isinstance(result, _Write):
                self.hand_off(result)
            else:
                self.messages.put(result)
            # The downloaded files are the writer's now: holding them through the next
            # transfer would keep one more file per worker in memory.
            del result

    def hand_off(self, write: _Write) -> None:
        """Queues downloaded files for the writer; waits while it is a file behind, so memory stays bounded."""
        while not self.stop.is_set():
            try:
                self.writes.put(write, timeout=0.1)
                return
            except queue.Full:
                continue

    def write_files(self) -> None:
        # Hashing and writing happen here, while the workers' next transfers are under way.
        while True:
            write = self.writes.get()
            if write is None:
                return
            if not self.stop.is_set():
                self.messages.put(self.written(write))
            del write  # not kept while waiting for the next one

    def written(self, write: _Write) -> _Result:
        key = write.task.key
        try:
            return _Result(key, "written", files=[self.save(write.task, name, data) for name, data in write.files])
        except OSError as error:
            return _Result(key, "failed", error=_os_failure(error))

    def attempt(self, service: KinovelService, task: _Task) -> _Result | _Write:
        """``perform``, with a failure of this one task as its result."""
        try:
            return self.perform(service, task)
        except KinovelError as error:
            return _Result(task.key, "failed", error=str(error))
        except OSError as error:
            return _Result(task.key, "failed", error=_os_failure(error))
        except (_Stopped, KeyboardInterrupt):
            raise
        except Exception as error:  # noqa: BLE001 - one file's failure must not stop the others
            return _Result(task.key, "failed", error=f"{type(error).__name__}: {error}")

    def download_here(self, service: KinovelService, activity: Activity) -> None:
        """Downloads the types of one activity into the folder itself, one after the other on this thread."""
        self.notes.install()
        try:
            self.emit(ExportPlanned(len(self.activity_types)))
            for type_name in self.activity_types:
                task = _Task(FileKey(activity.session, activity.id, type_name), None, "", activity=activity)
                result = self.attempt(service, task)
                self.settle(self.written(result) if isinstance(result, _Write) else result)
        finally:
            self.notes.remove()

    def perform(self, service: KinovelService, task: _Task) -> _Result | _Write:
        if task.fetch_only:
            assert task.activity is not None
            with self.observing(task.key):
                activity = service.fetch_activity(task.activity.id)
            return _Result(task.key, "written", activity=activity, subject=task.subject)
        if self.resume:
            done = self.already_exported(task)
            if done:
                return _Result(task.key, "skipped", files=done)
        self.post(FileStarted(task.key))
        if task.key.type == "archive":
            return self.export_archive(service, task)
        if task.key.type == "videos":
            return self.export_videos(service, task)
        return self.export_data(service, task)

    def already_exported(self, task: _Task) -> list[ExportedFile]:
        entries = self.manifest.for_key(task.key)
        if not entries:
            return []
        if task.key.type == "videos":
            assert task.activity is not None
            expected = {self.relative(task, path) for path in self.video_names(task.activity)}
            if {entry.path for entry in entries} != expected:
                return []
        if all(_matches_on_disk(self.root, entry) for entry in entries):
            return entries
        return []

    @contextlib.contextmanager
    def observing(self, key: FileKey) -> Iterator[None]:
        def report(done: int, total: int | None) -> None:
            if self.stop.is_set():
                raise _Stopped
            self.post(FileBytes(key, done, total))

        with observe(report):
            yield
        if self.stop.is_set():
            raise _Stopped

    def relative(self, task: _Task, name: str) -> str:
        return f"{task.folder}/{name}" if task.folder else name

    def save(self, task: _Task, name: str, data: bytes) -> ExportedFile:
        relative = self.relative(task, name)
        path = self.root / relative
        folder = path.parent
        with self.cleaned_lock:  # held while cleaning, so no other worker's file is taken for stale
            if folder not in self.cleaned:
                folder.mkdir(parents=True, exist_ok=True)
                remove_stale_parts(folder)
                self.cleaned.add(folder)
        digest = write_atomically(path, data)
        return ExportedFile(subject=task.subject, session=task.key.session,
                            activity=task.key.activity, type=task.key.type, path=relative, bytes=len(data),
                            sha256=digest)

    def export_data(self, service: KinovelService, task: _Task) -> _Result | _Write:
        activity = task.activity
        assert activity is not None
        type_name = task.key.type
        with self.notes.collect() as notes, self.observing(task.key):
            if type_name in _MOTION_TYPES:
                items = [(item.type, item.data) for item in service.motion_data_for_activity(
                    activity, [cast(MotionDataTypeName, type_name)])]
            else:
                analysis = service.analysis_data_for_activity(activity, [cast(AnalysisDataTypeName, type_name)])
                items = [(item.type, item.data) for item in analysis]
        data = next((payload for name, payload in items if name == type_name), None)
        if data is None:
            if notes:
                return _Result(task.key, "failed", error=reason(notes))
            return _Result(task.key, "unavailable")
        extension = _MOTION_TYPES.get(type_name) or _ANALYSIS_TYPES.get(type_name) or sniffed_extension(data)
        return _Write(task, [(f"{type_name}.{extension}", data)])

    @staticmethod
    def video_names(activity: Activity) -> list[str]:
        return [f"videos/{safe_name(video.id)}.{extension_of_url(video.video, 'mov')}"
                for video in activity.videos if video.video]

    def export_videos(self, service: KinovelService, task: _Task) -> _Result | _Write:
        activity = task.activity
        assert activity is not None
        names = self.video_names(activity)
        if not names:
            return _Result(task.key, "unavailable")
        with self.notes.collect() as notes, self.observing(task.key):
            videos = service.videos_for_activity(activity, "raw")
        if len(videos) != len(names):
            # Which video was left out is not known for sure: none is written, the next run tries all.
            return _Result(task.key, "failed", error=reason(notes) or f"{len(names) - len(videos)} videos missing")
        return _Write(task, list(zip(names, videos)))

    def export_archive(self, service: KinovelService, task: _Task) -> _Result | _Write:
        session = task.session
        assert session is not None
        with self.observing(task.key):
            archive = service.prepare_archive(session, "videos" in self.include)
        while True:
            with self.observing(task.key):
                status = service.archive_status(archive)
            if isinstance(status, ArchiveStatusReady):
                break
            if isinstance(status, ArchiveStatusFailed):
                return _Result(task.key, "failed", error="the service could not prepare the archive")
            if self.stop.wait(_ARCHIVE_POLL_S):
                raise _Stopped
        with self.observing(task.key):
            data = service.archive_data(archive)
        return _Write(task, [("archive.zip", data)])


def _session_ids(service: KinovelService, sessions: Iterable[Session | str] | None) -> list[str]:
    if sessions is None:
        return [session.id for session in service.session_list()]
    ids: list[str] = []
    for session in sessions:
        if isinstance(session, Session):
            ids.append(session.id)
        elif isinstance(session, str):
            ids.append(session)
        else:
            raise TypeError(f"sessions must hold Session objects or ids, not {type(session).__name__}")
    return list(dict.fromkeys(ids))


def _os_failure(error: OSError) -> str:
    return f"{error.strerror or error}: {error.filename or ''}"


def _checked_types(include: Sequence[str], allowed: tuple[str, ...]) -> tuple[str, ...]:
    types = [include] if isinstance(include, str) else list(include)
    unknown = [t for t in types if t not in allowed]
    if unknown:
        raise ValueError(f"unknown type {unknown[0]!r}: expected some of " + ", ".join(allowed))
    return tuple(dict.fromkeys(types))


def export_study(service: KinovelService, dest: str | os.PathLike[str], *,
                 sessions: Iterable[Session | str] | None = None,
                 include: Sequence[str] = DEFAULT_INCLUDE, jobs: int = 4, resume: bool = True,
                 progress: Callable[[ExportEvent], object] | None = None,
                 api_key: str | None = None) -> ExportSummary:
    """Exports sessions (by default all of them) into the folder ``dest``.

    :param sessions: Session objects or ids; ``None``: every session of ``session_list()``.
    :param include: Types to export: motion data types (``"kinematics_csv"``, ...), analysis
        data types (``"metrics"``, ``"data"``, ``"report"``), ``"videos"`` (the raw videos)
        and ``"archive"`` (the session as a zip, with videos when ``"videos"`` is included).
    :param jobs: Worker threads, each downloading one thing at a time.
    :param resume: Skip what the manifest lists and the disk still holds unchanged.
    :param progress: Called on this thread with each :data:`ExportEvent`.
    :param api_key: The key ``service`` was made with: each worker then makes its own
        ``KinovelService(api_key)`` (base URL and time-out from the environment, as
        for ``service``) and the workers download in parallel. Without it they take
        turns on ``service``, one call at a time.
    :returns: The files written, skipped, failed (with the error) and unavailable.
    :raises ValueError: For an unknown type in ``include`` or ``jobs`` < 1.
    :raises KinovelError: If the list of sessions cannot be read. Failures of single
        sessions, activities and files are in the summary instead.
    :raises OSError: If ``dest`` cannot be created or the manifest cannot be written.
    """
    types = _checked_types(include, allowed=EXPORT_TYPES)
    if not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs must be a positive integer, not {jobs!r}")
    root = Path(dest)
    root.mkdir(parents=True, exist_ok=True)
    session_ids = _session_ids(service, sessions)

    def make_service() -> KinovelService:
        return KinovelService(api_key) if api_key is not None else service

    export = _Export(root, types, resume, jobs, progress)
    export.run(service, session_ids, make_service)
    return export.summary


def download_activity(service: KinovelService, activity: Activity, dest: str | os.PathLike[str], *,
                      include: Sequence[str] = DEFAULT_INCLUDE,
                      progress: Callable[[ExportEvent], object] | None = None) -> ExportSummary:
    """Downloads the files of one activity into the folder ``dest``, named ``<type>.<ext>``.

    Files are written as :func:`export_study` writes them (complete or not at
    all), without a manifest; ``include`` takes the same types but ``"archive"``.

    :raises ValueError: For an unknown type in ``include``.
    :raises OSError: If ``dest`` cannot be created.
    """
    types = _checked_types(include, allowed=DOWNLOAD_TYPES)
    root = Path(dest)
    root.mkdir(parents=True, exist_ok=True)
    download = _Export(root, types, False, 1, progress, on_this_thread=True)
    download.download_here(service, activity)
    return download.summary
