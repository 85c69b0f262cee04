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

Names are made safe for any file system; ids that would become one name
(``act/1`` and ``act_1``, or names differing only in case) each get a short
tag of the raw id (``act_1~3f2a9c1e``). A file appears only complete (it is
written under a temporary name, then renamed), and ``manifest.json``
(rewritten atomically) lists every file written with its size and SHA-256.
A later run with ``resume`` skips each file the manifest lists whose size and
SHA-256 still match what is on disk, so an export stopped at any moment, by
Ctrl-C or a kill, is completed by running it again.
"""
from __future__ import annotations

import contextlib
import json
import logging
import os
import queue
import re
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Literal, Union, cast

from ._accepted import ANALYSIS_DATA_TYPES, MOTION_DATA_TYPES
from ._kinovel import (
    Activity,
    Archive,
    ArchiveStatusReady,
    KinovelError,
    KinovelService,
    Session,
    _download_to_file,
    _served_file_url,
)
from ._export_folder import (
    LOCK_NAME,
    DestinationError,
    Fetch,
    activity_folder,
    bytes_writer,
    distinct_names,
    exclusive,
    extension_of_url,
    fetch_atomically,
    folder_inside,
    os_words,
    prepare_destination,
    remove_if_empty,
    remove_stale_parts,
    safe_name,
    same_file_there,
    sniffed_extension,
    stays_inside,
    tagged_name,
    write_atomically,
)
from ._left_out import left_out_reasons, reason
from ._summary_html import summary_html
from ._worker_threads import stop_workers
from .progress import observe
from .types import AnalysisDataTypeName, MotionDataTypeName
from .waiters import ProcessingFailed, WaitStopped, wait_for_archive

__all__ = [
    "DEFAULT_INCLUDE",
    "DOWNLOAD_TYPES",
    "EXPORT_TYPES",
    "DestinationError",
    "ExportEvent",
    "ExportPlanned",
    "ExportSummary",
    "ExportedFile",
    "FileBytes",
    "FileFinished",
    "FileKey",
    "FileStarted",
    "FileState",
    "download_activity",
    "export_study",
    "safe_name",
]

# Each exportable type (every motion and analysis data type the extension
# accepts) and the extension of its file; "" is decided by the content.
_FILE_EXTENSIONS = {"animation": "json", "kinematics_mot": "mot", "kinematics_csv": "csv",
                    "markers_trc": "trc", "markers_csv": "csv", "model": "osim", "metrics": "json"}
_MOTION_TYPES = {name: _FILE_EXTENSIONS.get(name, "") for name in MOTION_DATA_TYPES}
_ANALYSIS_TYPES = {name: _FILE_EXTENSIONS.get(name, "") for name in ANALYSIS_DATA_TYPES}
_CONVERTED = ("kinematics_csv", "markers_csv")  # made from a MOT or TRC file
EXPORT_TYPES: tuple[str, ...] = (*_MOTION_TYPES, *_ANALYSIS_TYPES, "videos", "archive")
DEFAULT_INCLUDE: tuple[str, ...] = ("kinematics_csv", "markers_trc", "metrics", "report")
# What an activity has: the export types but the session's archive.
DOWNLOAD_TYPES: tuple[str, ...] = tuple(t for t in EXPORT_TYPES if t != "archive")

MANIFEST_NAME = "manifest.json"
ARCHIVE_NAME = "archive.zip"
_MANIFEST_FLUSH_S = 0.5
_ARCHIVE_POLL_S = 2.0
_SHA256 = re.compile(r"[0-9a-f]{64}")

_log = logging.getLogger("kinovel.export")


# --- what the export reports -------------------------------------------------------

@dataclass(frozen=True)
class FileKey:
    """One thing to export: a type of one activity (``activity`` is ``None`` for a session's archive)."""

    session: str
    activity: str | None
    type: str


@dataclass(frozen=True)
class ExportedFile:
    """A file in the export folder, as listed in the manifest; ``path`` is relative to it.

    Beside the ids, the names people know them by: the subject's, the
    session's and the activity's, and the activity's type (``None`` where unknown).
    """

    subject: int | None
    session: str
    activity: str | None
    type: str
    path: str
    bytes: int
    sha256: str
    subject_name: str | None = None
    session_name: str | None = None
    activity_name: str | None = None
    activity_type: str | None = None


@dataclass(frozen=True)
class FailedFile:
    """Something that could not be exported, and why."""

    file: FileKey
    error: str


@dataclass(frozen=True)
class ExportPlanned:
    """``files`` more files to export became known (the total grows as sessions are read)."""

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


@dataclass(frozen=True)
class FileState:
    """``file`` waits on the service, in ``state`` (``"preparing"``: an archive being made)."""

    file: FileKey
    state: str


Outcome = Literal["written", "skipped", "refused", "failed", "unavailable"]


@dataclass(frozen=True)
class FileFinished:
    """``file`` is settled: written, skipped (already there), refused (a different file is
    there), failed or unavailable. ``files`` is how many of the planned files it settles
    (the videos of an activity are several)."""

    file: FileKey
    outcome: Outcome
    bytes: int = 0
    error: str | None = None
    paths: tuple[str, ...] = ()  # the files written, skipped or refused, relative to the folder
    files: int = 1


ExportEvent = Union[ExportPlanned, FileStarted, FileBytes, FileState, FileFinished]


@dataclass
class ExportSummary:
    """What an export or download did.

    ``written``: files written; ``skipped``: files already there (listed in the
    manifest, or for a download identical by SHA-256); ``refused``: files a
    download did not write because a different file has the name (what it
    would have written: size and SHA-256); ``failed``: what could not be
    fetched or written, with why; ``unavailable``: types an activity does not
    have; ``notices``: one-line remarks (a manifest that could not be read).
    ``interrupted`` is set on the summary an interrupted export carries.
    """

    written: list[ExportedFile] = field(default_factory=list)
    skipped: list[ExportedFile] = field(default_factory=list)
    failed: list[FailedFile] = field(default_factory=list)
    unavailable: list[FileKey] = field(default_factory=list)
    refused: list[ExportedFile] = field(default_factory=list)
    notices: list[str] = field(default_factory=list)
    folder: str = ""
    interrupted: bool = False

    @property
    def bytes_written(self) -> int:
        return sum(f.bytes for f in self.written)

    @property
    def kept(self) -> list[ExportedFile]:
        """The complete files in the folder: written now or found there. A re-run skips them."""
        return self.written + self.skipped

    @property
    def ok(self) -> bool:
        return not self.failed and not self.refused

    def _repr_html_(self) -> str:
        counts: list[tuple[str, object]] = [
            ("files written", f"{len(self.written)} ({self.bytes_written:,} bytes)"),
            ("already there", len(self.skipped)), ("not available", len(self.unavailable)),
            ("failed", len(self.failed))]
        if self.refused:
            counts.append(("kept, a different file had the name", len(self.refused)))
        if self.interrupted:
            counts.append(("interrupted", "yes: run the same export again to resume"))
        counts += [("note", notice) for notice in self.notices]
        return summary_html(counts, ("session", "activity", "type", "error"),
                            ((f.file.session, f.file.activity or "", f.file.type, f.error) for f in self.failed))


# --- the manifest -----------------------------------------------------------------------------

class _Manifest:
    """The manifest's entries by relative path, written out atomically."""

    def __init__(self, root: Path):
        self.root = root
        self.path = root / MANIFEST_NAME
        self.entries: dict[str, ExportedFile] = {}
        # The files an earlier run wrote, by what they hold. Fixed once
        # loaded: workers read it while this run's files are added to
        # `entries`, and each key is exported once a run.
        self.earlier: dict[tuple[str, str | None, str], list[ExportedFile]] = {}
        self.dirty = False
        self.existed = False
        self._written_at = 0.0

    def load(self) -> str | None:
        """Reads the manifest; returns why it could not be, if it could not (every file is then fetched again)."""
        try:
            text = self.path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as error:
            self.existed = self.dirty = True
            return os_words(error) if isinstance(error, OSError) else "not UTF-8 text"
        self.existed = True
        try:
            files = json.loads(text)["files"]
            if not isinstance(files, list):
                raise TypeError
            entries = [_entry(f) for f in files]
        # Hand-edited or damaged: numbers too large, nesting too deep, fields of the wrong kind.
        except (ValueError, KeyError, TypeError, OverflowError, RecursionError, MemoryError):
            self.dirty = True  # rewritten at the end, whatever this run does
            return "damaged"
        self.entries = {entry.path: entry for entry in entries if _inside(entry.path)}
        for entry in self.entries.values():
            self.earlier.setdefault((entry.session, entry.activity, entry.type), []).append(entry)
        return None

    def for_key(self, key: FileKey) -> list[ExportedFile]:
        return self.earlier.get((key.session, key.activity, key.type), [])

    def add(self, entry: ExportedFile) -> None:
        self.entries[entry.path] = entry
        self.dirty = True

    def flush(self, *, force: bool = False) -> None:
        if force:
            # An export that wrote nothing into a folder without a manifest leaves none behind.
            if not self.dirty and (self.path.exists() or not self.entries):
                return
        elif not self.dirty or time.monotonic() - self._written_at < _MANIFEST_FLUSH_S:
            return
        files = [asdict(self.entries[path]) for path in sorted(self.entries)]
        text = json.dumps({"version": 1, "files": files}, indent=1, ensure_ascii=False) + "\n"
        try:
            write_atomically(self.path, text.encode("utf-8"))
        except OSError as error:  # the export cannot go on without it: one line that says why
            raise DestinationError(self.root, f"{MANIFEST_NAME}: {os_words(error)}", error.errno or 0) from None
        self.dirty = False
        self._written_at = time.monotonic()


def _entry(fields: object) -> ExportedFile:
    if not isinstance(fields, dict):
        raise TypeError("not an object")
    size, sha256, subject = fields["bytes"], fields["sha256"], fields.get("subject")
    if type(size) is not int or size < 0 or not isinstance(sha256, str) or not _SHA256.fullmatch(sha256):
        raise ValueError("size or SHA-256")
    if subject is not None and type(subject) is not int:
        raise ValueError("subject")
    texts = {name: fields.get(name) for name in ("activity", "subject_name", "session_name", "activity_name",
                                                 "activity_type")}
    if not all(isinstance(fields[name], str) for name in ("session", "type", "path")) or not all(
            value is None or isinstance(value, str) for value in texts.values()):
        raise ValueError("a name")
    return ExportedFile(subject=subject, session=fields["session"], type=fields["type"], path=fields["path"],
                        bytes=size, sha256=sha256, **texts)


def _inside(relative: str) -> bool:
    # A manifest edited by hand must not make the export read or skip files outside its folder.
    parts = Path(relative).parts
    return bool(parts) and not Path(relative).is_absolute() and ".." not in parts


def _matches_on_disk(root: Path, entry: ExportedFile) -> bool:
    return stays_inside(root, entry.path) and same_file_there(root / entry.path, entry.bytes, entry.sha256)


# --- the work ---------------------------------------------------------------------------------

class _Stopped(Exception):
    """Ends a worker's call when the export is interrupted."""


@dataclass(frozen=True)
class _Labels:
    """The names beside the ids in the manifest."""

    subject_name: str | None = None
    session_name: str | None = None
    activity_name: str | None = None
    activity_type: str | None = None


@dataclass
class _Result:
    key: FileKey
    outcome: Outcome
    files: list[ExportedFile] = field(default_factory=list)  # written
    error: str | None = None
    activity: Activity | None = None  # a fetched activity, to be planned
    subject: int | None = None  # its session's subject
    found: list[ExportedFile] = field(default_factory=list)  # identical files already there
    refused: list[ExportedFile] = field(default_factory=list)
    count: int = 1  # the planned files it settles
    fetched_for: _Task | None = None  # the task that fetched `activity`: its folder and names


@dataclass
class _Write:
    """Files of a task, for the writer: (name in the task's folder, content, or how to fetch it)."""

    task: _Task
    files: list[tuple[str, bytes | Fetch]]


@dataclass
class _Task:
    key: FileKey
    subject: int | None
    folder: str  # relative to the export folder
    activity: Activity | None = None
    session: Session | None = None
    fetch_only: bool = False  # fetch the activity, plan its files
    labels: _Labels = _Labels()
    count: int = 1  # the files it makes, as planned


class _Export:
    def __init__(self, root: Path, include: tuple[str, ...], resume: bool, jobs: int,
                 progress: Callable[[ExportEvent], object] | None, *, on_this_thread: bool = False,
                 keep_existing: bool = False):
        self.root = root
        self.include = include
        self.activity_types = [t for t in include if t in DOWNLOAD_TYPES]
        self.resume = resume
        self.jobs = jobs
        self.progress = progress
        self.keep_existing = keep_existing  # a different file already there stays, and is reported
        self.manifest = _Manifest(root)
        self.summary = ExportSummary(folder=str(root))
        self.tasks: queue.SimpleQueue[_Task | None] = queue.SimpleQueue()
        self.messages: queue.SimpleQueue[ExportEvent | _Result] = queue.SimpleQueue()
        self.stop = threading.Event()
        self.writes: queue.Queue[_Write | None] = queue.Queue(maxsize=1)
        # The root holds the files being fetched: it is cleared before any starts, never after.
        self.folders: set[Path] = {root}
        self.folders_lock = threading.Lock()
        self.subject_names: dict[int, str] | None = None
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
        unreadable = self.manifest.load()
        if unreadable:
            notice = f"{MANIFEST_NAME} could not be read ({unreadable}): every file is fetched again"
            self.summary.notices.append(notice)
            _log.warning("%s", notice)
        remove_stale_parts(self.root)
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
            # A worker left behind on a silent server writes nothing more.
            stop_workers(self.stop, self.tasks, workers)
            with contextlib.suppress(queue.Empty):
                while True:  # what is still queued is dropped: fetched again next time
                    self.writes.get_nowait()
            self.writes.put(None)
            writer.join()
            # Files finished while the export was being stopped are kept too.
            while True:
                try:
                    message = self.messages.get_nowait()
                except queue.Empty:
                    break
                if isinstance(message, _Result) and message.outcome == "written" and message.activity is None:
                    for entry in message.files:
                        self.manifest.add(entry)
                    self.summary.written.extend(message.files)
            self.manifest.flush(force=True)

    def plan_sessions(self, service: KinovelService, session_ids: list[str]) -> int:
        outstanding = 0
        folders = distinct_names(session_ids, tagged_name, taken=(MANIFEST_NAME, LOCK_NAME))
        for session_id, session_folder in zip(session_ids, folders):
            try:
                session = service.get_session(session_id)
            except KinovelError as error:
                self.emit(ExportPlanned(1))
                self.record_failure(FileKey(session_id, None, "session"), str(error))
                continue
            labels = _Labels(subject_name=self.subject_name(service, session.subject), session_name=session.name)
            by_id = {activity.id: activity for activity in session.activities}  # each activity once
            names = distinct_names(list(by_id), lambda raw, tag: activity_folder(by_id[raw], tag),
                                   taken=(ARCHIVE_NAME,))
            for activity, name in zip(by_id.values(), names):
                key = FileKey(session.id, activity.id, "activity")
                self.tasks.put(_Task(key, session.subject, f"{session_folder}/{name}", activity=activity,
                                     fetch_only=True, labels=labels))
                outstanding += 1
            if "archive" in self.include:
                self.emit(ExportPlanned(1))
                self.tasks.put(_Task(FileKey(session.id, None, "archive"), session.subject, session_folder,
                                     session=session, labels=labels))
                outstanding += 1
        return outstanding

    def subject_name(self, service: KinovelService, subject: int | None) -> str | None:
        if subject is None:
            return None
        if self.subject_names is None:
            try:
                self.subject_names = {s.id: s.name for s in service.subject_list()}
            except KinovelError:  # the names are a help, not the export's purpose
                self.subject_names = {}
        return self.subject_names.get(subject)

    def settle(self, result: _Result) -> int:
        """Takes a worker's result; returns how many new tasks it queued."""
        if result.activity is not None:
            return self.plan_activity(result)
        if result.key.type == "activity":  # the activity could not be read: all its types fail
            self.emit(ExportPlanned(len(self.activity_types)))
            for type_name in self.activity_types:
                self.record_failure(FileKey(result.key.session, result.key.activity, type_name), result.error or "")
            return 0
        if result.outcome == "unavailable":
            self.summary.unavailable.append(result.key)
        elif result.outcome == "failed":
            self.summary.failed.append(FailedFile(result.key, result.error or "failed"))
        for entry in result.files:
            self.manifest.add(entry)
        self.summary.written.extend(result.files)
        self.summary.skipped.extend(result.found)
        self.summary.refused.extend(result.refused)
        paths = tuple(f.path for f in (*result.files, *result.found, *result.refused))
        self.emit(FileFinished(result.key, result.outcome, sum(f.bytes for f in result.files), result.error,
                               paths, result.count))
        return 0

    def record_failure(self, key: FileKey, error: str) -> None:
        self.summary.failed.append(FailedFile(key, error))
        self.emit(FileFinished(key, "failed", 0, error))

    def plan_activity(self, result: _Result) -> int:
        activity, fetched_for = result.activity, result.fetched_for
        assert activity is not None and fetched_for is not None
        tasks = self.tasks_of(activity, fetched_for)
        for task in tasks:
            self.tasks.put(task)
        return len(tasks)

    def tasks_of(self, activity: Activity, fetched_for: _Task) -> list[_Task]:
        """The types of a fetched activity to export, announced as planned."""
        labels = _Labels(fetched_for.labels.subject_name, fetched_for.labels.session_name, activity.name,
                         activity.activity_type)
        tasks = []
        for type_name in self.activity_types:
            count = len([name for name in self.video_names(activity) if name]) if type_name == "videos" else 1
            tasks.append(_Task(FileKey(fetched_for.key.session, activity.id, type_name), fetched_for.subject,
                               fetched_for.folder, activity=activity, labels=labels, count=count))
        self.emit(ExportPlanned(sum(task.count for task in tasks)))
        return tasks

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
                result = _Result(task.key, "failed", error=str(error), count=task.count)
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
        task = write.task
        settled: dict[str, list[ExportedFile]] = {"written": [], "skipped": [], "refused": []}
        # A task's files done before one failed are on disk under their names: they are
        # listed (and kept in the manifest) beside the failure.
        try:
            for name, data in write.files:
                how, entry = self.save(task, name, data)
                settled[how].append(entry)
        except OSError as error:
            return _Result(task.key, "failed", files=settled["written"], error=self.os_failure(error),
                           count=task.count)
        except KinovelError as error:  # a download streamed into its file
            return _Result(task.key, "failed", files=settled["written"], error=str(error), count=task.count)
        outcome: Outcome = "refused" if settled["refused"] else "written" if settled["written"] else "skipped"
        return _Result(task.key, outcome, files=settled["written"], found=settled["skipped"],
                       refused=settled["refused"], count=task.count)

    def os_failure(self, error: OSError) -> str:
        """The failure in words, naming the file (relative to the folder when inside it)."""
        if error.filename is None:
            return os_words(error)
        name = os.fspath(error.filename)
        with contextlib.suppress(ValueError):
            name = Path(name).relative_to(self.root).as_posix()
        return f"cannot write {name}: {os_words(error)}"

    def attempt(self, service: KinovelService, task: _Task) -> _Result | _Write:
        """``perform``, with a failure of this one task as its result."""
        try:
            return self.perform(service, task)
        except KinovelError as error:
            return _Result(task.key, "failed", error=str(error), count=task.count)
        except OSError as error:
            return _Result(task.key, "failed", error=self.os_failure(error), count=task.count)
        except (_Stopped, KeyboardInterrupt):
            raise
        except Exception as error:  # noqa: BLE001 - one file's failure must not stop the others
            return _Result(task.key, "failed", error=f"{type(error).__name__}: {error}", count=task.count)

    def download_here(self, service: KinovelService, activity: Activity) -> None:
        """Downloads the types of one activity into its folder, one after the other on this thread."""
        fetched_for = _Task(FileKey(activity.session, activity.id, "activity"), None, activity_folder(activity))
        remove_stale_parts(self.root)  # where files are fetched into, left by a run that was killed
        for task in self.tasks_of(activity, fetched_for):
            result = self.attempt(service, task)
            self.settle(self.written(result) if isinstance(result, _Write) else result)

    def perform(self, service: KinovelService, task: _Task) -> _Result | _Write:
        if task.fetch_only:
            assert task.activity is not None
            with self.observing(task.key, planned=False):
                activity = service.fetch_activity(task.activity.id)
            return _Result(task.key, "written", activity=activity, subject=task.subject, fetched_for=task)
        if self.resume:
            done = self.already_exported(task)
            if done:
                return _Result(task.key, "skipped", found=done, count=task.count)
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
            expected = {self.relative(task, name) for name in self.video_names(task.activity) if name}
            if {entry.path for entry in entries} != expected:
                return []
        if all(_matches_on_disk(self.root, entry) for entry in entries):
            return entries
        return []

    @contextlib.contextmanager
    def observing(self, key: FileKey, *, planned: bool = True, before: int = 0, last: bool = True) -> Iterator[None]:
        """Stops the calls in the block when the export stops; reports their bytes as the
        file's, unless ``key`` is not a planned file (reading an activity is not one).

        A planned file fetched in several calls counts ``before`` bytes from the earlier
        ones; its total is known only in the ``last``.
        """
        def report(done: int, total: int | None) -> None:
            if self.stop.is_set():
                raise _Stopped
            if planned:
                self.post(FileBytes(key, before + done, before + total if total is not None and last else None))

        with observe(report):
            yield
        if self.stop.is_set():
            raise _Stopped

    def relative(self, task: _Task, name: str) -> str:
        return f"{task.folder}/{name}" if task.folder else name

    def folder(self, relative: str) -> Path:
        """The folder ``relative`` (to the export folder), made and cleared of stale parts once a run."""
        path = self.root / relative
        with self.folders_lock:  # held while cleaning, so no other worker's file is taken for stale
            if path not in self.folders:
                folder_inside(self.root, relative)
                remove_stale_parts(path)
                self.folders.add(path)
        return path

    def save(self, task: _Task, name: str, content: bytes | Fetch) -> tuple[Literal["written", "skipped", "refused"],
                                                                          ExportedFile]:
        relative = self.relative(task, name)
        path = self.root / relative
        fetch = bytes_writer(content) if isinstance(content, bytes) else content
        # The file is fetched into the export folder itself and its own folder made once it
        # has come, so a failed download leaves no empty folder behind. A different file
        # already there is kept when asked: it is judged by what was fetched.
        published, size, digest = fetch_atomically(path, fetch, replace=not self.keep_existing, parts=self.root,
                                                    prepare=lambda: self.folder(os.path.dirname(relative)))
        entry = ExportedFile(subject=task.subject, session=task.key.session, activity=task.key.activity,
                             type=task.key.type, path=relative, bytes=size, sha256=digest, **asdict(task.labels))
        if published:
            return "written", entry
        return ("skipped" if same_file_there(path, size, digest) else "refused"), entry

    def streamed(self, service: KinovelService, task: _Task, files: list[tuple[str, str | Archive]]) -> _Result:
        """Downloads each (name, URL or archive) straight into its file: memory per transfer
        is a buffer, not the file. The files are written on this thread, not the writer's."""
        fetched = 0

        def fetch(source: str | Archive, last: bool) -> Fetch:
            def into(temporary: Path) -> tuple[int, str]:
                nonlocal fetched
                with self.observing(task.key, before=fetched, last=last):
                    size, digest = _download_to_file(service, source, temporary)
                fetched += size
                return size, digest
            return into

        return self.written(_Write(task, [(name, fetch(source, i == len(files) - 1))
                                          for i, (name, source) in enumerate(files)]))

    def export_data(self, service: KinovelService, task: _Task) -> _Result | _Write:
        activity = task.activity
        assert activity is not None
        type_name = task.key.type
        # A result file served as it is goes straight to disk; one made from a file
        # (a CSV from a TRC or MOT, the metrics out of a JSON) and a file whose
        # name needs its first bytes (data, report) are made in memory.
        if type_name in _MOTION_TYPES and type_name not in _CONVERTED:
            url = _served_file_url(activity, type_name)
            if url is None:
                return _Result(task.key, "unavailable")
            return self.streamed(service, task, [(f"{type_name}.{_MOTION_TYPES[type_name]}", url)])
        with left_out_reasons() as reasons, self.observing(task.key):
            if type_name in _MOTION_TYPES:
                items = [(item.type, item.data) for item in service.motion_data_for_activity(
                    activity, [cast(MotionDataTypeName, type_name)])]
            else:
                analysis = service.analysis_data_for_activity(activity, [cast(AnalysisDataTypeName, type_name)])
                items = [(item.type, item.data) for item in analysis]
        data = next((payload for name, payload in items if name == type_name), None)
        if data is None:
            if reasons:
                return _Result(task.key, "failed", error=reason(reasons))
            return _Result(task.key, "unavailable")
        extension = _MOTION_TYPES.get(type_name) or _ANALYSIS_TYPES.get(type_name) or sniffed_extension(data)
        return _Write(task, [(f"{type_name}.{extension}", data)])

    @staticmethod
    def video_names(activity: Activity) -> list[str | None]:
        """A file name for each video with an address, in their order; ``None`` for a repeated id."""
        videos = [(video.id, video.video) for video in activity.videos if video.video]
        extensions: dict[str, str] = {}
        for ident, url in videos:
            extensions.setdefault(ident, extension_of_url(url, "mov"))
        unique = list(extensions)
        names = dict(zip(unique, distinct_names(unique, lambda raw, tag: tagged_name(raw, tag, "." + extensions[raw]))))
        seen: set[str] = set()
        result: list[str | None] = []
        for ident, _ in videos:
            result.append(None if ident in seen else f"videos/{names[ident]}")
            seen.add(ident)
        return result

    def export_videos(self, service: KinovelService, task: _Task) -> _Result | _Write:
        activity = task.activity
        assert activity is not None
        names = self.video_names(activity)
        if not names:
            return _Result(task.key, "unavailable", count=0)
        urls = [video.video for video in activity.videos if video.video]
        return self.streamed(service, task, [(name, url) for name, url in zip(names, urls) if name])

    def export_archive(self, service: KinovelService, task: _Task) -> _Result | _Write:
        session = task.session
        assert session is not None
        with self.observing(task.key):
            archive: Archive = service.prepare_archive(session, "videos" in self.include)
        self.post(FileState(task.key, "preparing"))
        try:
            wait_for_archive(service, archive, interval=_ARCHIVE_POLL_S, stop=self.stop)
        except ProcessingFailed:
            return _Result(task.key, "failed", error="the service could not prepare the archive")
        except WaitStopped:
            raise _Stopped from None
        return self.streamed(service, task, [(ARCHIVE_NAME, archive)])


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


def _checked_types(include: Sequence[str], allowed: tuple[str, ...]) -> tuple[str, ...]:
    types = [include] if isinstance(include, str) else list(include)
    unknown = [t for t in types if t not in allowed]
    if unknown:
        raise ValueError(f"unknown type {unknown[0]!r}: expected some of " + ", ".join(allowed))
    return tuple(dict.fromkeys(types))


@contextlib.contextmanager
def _carried_on_interrupt(summary: ExportSummary) -> Iterator[None]:
    # Ctrl-C (or SIGTERM turned into a KeyboardInterrupt) keeps its own type; it carries what was kept.
    try:
        yield
    except KeyboardInterrupt as interrupt:
        summary.interrupted = True
        interrupt.export_summary = summary  # type: ignore[attr-defined]
        raise


def export_study(service: KinovelService, dest: str | os.PathLike[str], *,
                 sessions: Iterable[Session | str] | None = None,
                 include: Sequence[str] = DEFAULT_INCLUDE, jobs: int = 4, resume: bool = True,
                 progress: Callable[[ExportEvent], object] | None = None,
                 api_key: str | None = None) -> ExportSummary:
    """Exports sessions (by default all of them) into the folder ``dest``.

    ``dest`` is checked (a folder this process can write into, made if
    missing) before anything is fetched; a folder this call made and left
    empty, because nothing could be fetched, is taken away again.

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
    :raises DestinationError: If ``dest`` is not a folder, cannot be made or written
        into, or another export is writing into it (an ``OSError`` whose ``str`` is one line).
    :raises KinovelError: If the list of sessions cannot be read. Failures of single
        sessions, activities and files are in the summary instead.
    :raises DestinationError: Also if the manifest cannot be written (a full disk).
    :raises KeyboardInterrupt: On Ctrl-C, carrying the summary so far as ``export_summary``
        (``interrupted`` set; ``kept`` lists the complete files): running the export
        again resumes it.
    """
    types = _checked_types(include, allowed=EXPORT_TYPES)
    if not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs must be a positive integer, not {jobs!r}")
    root = Path(dest)
    created = prepare_destination(root)

    def make_service() -> KinovelService:
        return KinovelService(api_key) if api_key is not None else service

    export = _Export(root, types, resume, jobs, progress)
    try:
        with _carried_on_interrupt(export.summary):
            export.run(service, _session_ids(service, sessions), make_service)
    finally:
        remove_if_empty(created)
    return export.summary


def download_activity(service: KinovelService, activity: Activity, dest: str | os.PathLike[str], *,
                      include: Sequence[str] = DEFAULT_INCLUDE,
                      progress: Callable[[ExportEvent], object] | None = None,
                      overwrite: bool = False) -> ExportSummary:
    """Downloads the files of one activity into a folder of its own under ``dest``.

    The folder is named as in an export (``<activity name>-<activity id>``), the
    files ``<type>.<ext>`` and ``videos/<video id>.<ext>``; they are written as
    :func:`export_study` writes them (complete or not at all), without a
    manifest. ``include`` takes the same types but ``"archive"``.

    A file already there with the same content (SHA-256) is left as it is and
    listed in ``skipped``. A different file already there is replaced only with
    ``overwrite``; otherwise it stays and the download is listed in ``refused``.

    :returns: The files ``written``, ``skipped`` (identical), ``refused`` (a
        different file is there), ``failed`` and ``unavailable``; paths are
        relative to ``dest``.
    :raises ValueError: For an unknown type in ``include``.
    :raises DestinationError: If ``dest`` is not a folder or cannot be made or
        written into, found before anything is fetched.
    """
    types = _checked_types(include, allowed=DOWNLOAD_TYPES)
    root = Path(dest)
    created = prepare_destination(root)
    download = _Export(root, types, False, 1, progress, on_this_thread=True, keep_existing=not overwrite)
    try:
        download.download_here(service, activity)
    finally:
        remove_if_empty(created)
    return download.summary
