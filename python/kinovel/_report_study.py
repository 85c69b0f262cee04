"""A study as the report reads it, from an export folder or a dataset folder.

Both kinds of folder come down to one shape: the activities (who, what,
status), their metric values with units, and each activity's kinematics
as a :class:`MotionTable` on demand. What a folder does not record stays
unknown (None) and is said so in the report's notes, never guessed.
"""
from __future__ import annotations

import json
import math
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from ._export_folder import safe_name
from ._kinovel import ActivityMetrics, KinovelError, KinovelService, MetricValueBilateral
from .data import MotionTable, metric_unit, read_motion

EXPORT_MANIFEST = "manifest.json"
DATASET_ACTIVITIES = "activities.parquet"
DATASET_METRICS = "metrics.parquet"
# An export's kinematics in order of preference: the MOT's header gives units, the CSV none.
KINEMATICS_TYPES = ("kinematics_mot", "kinematics_csv")


@dataclass
class ActivityInfo:
    id: str
    session: str
    subject: int | None
    name: str | None = None
    activity_type: str | None = None
    status: str | None = None


@dataclass(frozen=True)
class MetricValue:
    activity: str
    group: str | None
    metric: str
    side: str | None  # "left", "right" or None
    value: float
    unit: str | None


@dataclass
class Study:
    source: Path
    kind: str  # "export folder" or "dataset"
    activities: list[ActivityInfo]
    subjects: dict[int, str | None]  # id -> name, None where unknown
    sessions: dict[str, str | None]  # id -> name, None where unknown
    metrics: list[MetricValue]
    notes: list[str] = field(default_factory=list)
    kinematics: Callable[[ActivityInfo], MotionTable | None] = lambda activity: None

    def subject_label(self, subject: int | None) -> str:
        if subject is None:
            return "no subject"
        name = self.subjects.get(subject)
        return f"{name} (#{subject})" if name else f"Subject #{subject}"


def load_study(source: str | os.PathLike[str], service: KinovelService | None) -> Study:
    """Reads the folder ``source``: a dataset when it holds ``activities.parquet``,
    else an export folder when it holds ``manifest.json``.

    Raises FileNotFoundError for a missing folder, NotADirectoryError for a
    file, and ValueError for a folder that is neither or whose index cannot
    be read."""
    root = Path(source)
    if not root.exists():
        raise FileNotFoundError(f"no such folder: {str(root)!r}")
    if not root.is_dir():
        raise NotADirectoryError(f"{str(root)!r} is a file; the report reads an export or dataset folder")
    if (root / DATASET_ACTIVITIES).is_file():
        return _load_dataset(root, service)
    if (root / EXPORT_MANIFEST).is_file():
        return _load_export(root, service)
    raise ValueError(f"{str(root)!r} is neither a dataset folder (no {DATASET_ACTIVITIES}) "
                     f"nor an export folder (no {EXPORT_MANIFEST})")


# --- export folders ---------------------------------------------------------------------------

def _manifest_files(root: Path) -> list[dict[str, Any]]:
    try:
        document = json.loads((root / EXPORT_MANIFEST).read_text(encoding="utf-8"))
        files = document["files"]
        if not isinstance(files, list) or not all(isinstance(f, dict) for f in files):
            raise TypeError("files is not a list of objects")
        for entry in files:
            for key in ("session", "type", "path"):
                if not isinstance(entry.get(key), str):
                    raise TypeError(f"an entry's {key!r} is not text")
    except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError) as error:
        raise ValueError(f"the export folder's {EXPORT_MANIFEST} cannot be read: {error}") from error
    return files


def _inside(root: Path, relative: str) -> Path | None:
    # A manifest edited by hand must not make the report read files outside the folder.
    path = Path(relative)
    if path.is_absolute() or ".." in path.parts or not path.parts:
        return None
    return root / path


def _text(entry: dict[str, Any], key: str) -> str | None:
    value = entry.get(key)
    return value if isinstance(value, str) and value else None


def _flat_metrics(activity: str, path: Path) -> list[MetricValue]:
    """The export's metrics file: {"name": value or {"left": v, "right": v}}, no units."""
    document = json.loads(path.read_text(encoding="utf-8"))
    if not isinstance(document, dict):
        raise ValueError("not a JSON object of metrics")
    values = []
    for name, value in document.items():
        if isinstance(value, dict):
            for side in ("left", "right"):
                values.append(MetricValue(activity, None, name, side, _number(value.get(side)), None))
        else:
            values.append(MetricValue(activity, None, name, None, _number(value), None))
    return values


def _number(value: object) -> float:
    if value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"a metric's value is {type(value).__name__}, not a number")
    return float(value)


def _service_metrics(metrics: ActivityMetrics) -> list[MetricValue]:
    values = []
    for group in metrics.groups:
        for metric in group.metrics:
            unit = metric_unit(metric.description)
            value = metric.value
            if isinstance(value, MetricValueBilateral):
                for side, number in (("left", value.left), ("right", value.right)):
                    values.append(MetricValue(metrics.activity_id, group.name, metric.name, side,
                                              math.nan if number is None else float(number), unit))
            else:
                values.append(MetricValue(metrics.activity_id, group.name, metric.name, None,
                                          math.nan if value.value is None else float(value.value), unit))
    return values


def _load_export(root: Path, service: KinovelService | None) -> Study:
    files = _manifest_files(root)
    activities: dict[str, ActivityInfo] = {}
    paths: dict[str, dict[str, Path]] = {}
    subjects: dict[int, str | None] = {}
    sessions: dict[str, str | None] = {}
    notes: list[str] = []
    for entry in files:
        activity_id = entry.get("activity")
        path = _inside(root, entry["path"])
        if not isinstance(activity_id, str) or path is None:
            continue  # a session's archive, or a path the report will not follow
        subject = entry.get("subject")
        subject = subject if isinstance(subject, int) and not isinstance(subject, bool) else None
        info = activities.setdefault(activity_id, ActivityInfo(
            activity_id, entry["session"], subject, _text(entry, "activity_name"), _text(entry, "activity_type")))
        paths.setdefault(activity_id, {})[entry["type"]] = path
        if subject is not None and (subject not in subjects or subjects[subject] is None):
            subjects[subject] = _text(entry, "subject_name")
        sessions.setdefault(entry["session"], _text(entry, "session_name"))

    metrics: list[MetricValue] = []
    if service is not None:
        for subject in service.subject_list():
            if subject.id in subjects:
                subjects[subject.id] = subject.name
        for info in activities.values():
            try:
                fetched = service.fetch_activity(info.id)
            except KinovelError as error:
                notes.append(f"Activity {info.id}: not found by the service ({error}); shown as exported.")
            else:
                info.name = fetched.name or info.name
                info.activity_type = fetched.activity_type or info.activity_type
                info.status = fetched.status
            if "metrics" in paths[info.id]:
                try:
                    from_service = service.activity_metrics(info.id)
                except KinovelError as error:
                    notes.append(f"Activity {info.id}: its metrics' units could not be read ({error}).")
                    from_service = None
                if from_service is not None:
                    metrics += _service_metrics(from_service)
                    continue
            metrics += _export_metrics(info, paths[info.id], notes)
    else:
        for info in activities.values():
            metrics += _export_metrics(info, paths[info.id], notes)
        notes.append("An export folder records no activity statuses and no metric units: they show as "
                     "unknown. A report made with the service (write_report(..., service=...), or "
                     "`kinovel report` with an API key) includes them.")

    def kinematics(activity: ActivityInfo) -> MotionTable | None:
        for type_name in KINEMATICS_TYPES:
            path = paths.get(activity.id, {}).get(type_name)
            if path is not None:
                return read_motion(path, "mot" if type_name == "kinematics_mot" else "csv")
        return None

    return Study(root, "export folder", list(activities.values()), subjects, sessions, metrics, notes, kinematics)


def _export_metrics(info: ActivityInfo, paths: dict[str, Path], notes: list[str]) -> list[MetricValue]:
    path = paths.get("metrics")
    if path is None:
        return []
    try:
        return _flat_metrics(info.id, path)
    except (OSError, UnicodeDecodeError, ValueError) as error:
        notes.append(f"Activity {info.id}: its metrics file {path.name} cannot be read ({error}).")
        return []


# --- dataset folders --------------------------------------------------------------------------

def _load_dataset(root: Path, service: KinovelService | None) -> Study:
    try:
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError as error:
        raise ImportError("a report of a dataset needs pyarrow: pip install 'kinovel[dataset]'") from error
    try:
        listed = pq.read_table(root / DATASET_ACTIVITIES).to_pylist()
        metric_rows = pq.read_table(root / DATASET_METRICS).to_pylist() if (root / DATASET_METRICS).is_file() else []
    except (OSError, ValueError) as error:  # pyarrow's ArrowInvalid is a ValueError
        raise ValueError(f"the dataset's tables cannot be read: {error}") from error
    activities: list[ActivityInfo] = []
    subjects: dict[int, str | None] = {}
    sessions: dict[str, str | None] = {}
    for row in listed:
        subject = row.get("subject")
        activities.append(ActivityInfo(str(row["activity"]), str(row.get("session") or ""), subject,
                                       row.get("name"), row.get("activity_type"), row.get("status")))
        sessions.setdefault(activities[-1].session, row.get("session_name"))
        if subject is not None:
            subjects[subject] = row.get("subject_name") or subjects.get(subject)
    # The unit column may hold the service's words ("degrees, left side only"): read as an export's are.
    metrics = [MetricValue(str(r["activity"]), r.get("group"), str(r["metric"]), r.get("side"),
                           math.nan if r.get("value") is None else float(r["value"]), metric_unit(r.get("unit")))
               for r in metric_rows]
    files = {path.stem: path for path in (root / "kinematics").glob("subject=*/*.parquet")}

    def kinematics(activity: ActivityInfo) -> MotionTable | None:
        path = files.get(safe_name(activity.id))
        return None if path is None else _dataset_motion(path)

    return Study(root, "dataset", activities, subjects, sessions, metrics, [], kinematics)


_DATASET_KEYS = ("activity", "session", "subject", "time")


def _dataset_motion(path: Path) -> MotionTable:
    """A kinematics file of the dataset: ``time``, then a column per coordinate
    with its unit in the field's metadata."""
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    table = pq.read_table(path)
    names = [name for name in table.column_names if name not in _DATASET_KEYS]
    units = []
    for name in names:
        metadata = table.schema.field(name).metadata or {}
        unit = metadata.get(b"unit")
        units.append(unit.decode("utf-8") if unit else None)
    time = table["time"].to_numpy().astype(np.float64, copy=True)
    values = np.column_stack([table[name].to_numpy(zero_copy_only=False).astype(np.float64, copy=False)
                              for name in names]) if names else np.empty((len(time), 0))
    rate = None
    try:
        rate = float((table.schema.metadata or {}).get(b"rate", b""))
    except ValueError:
        pass
    rate = rate if rate is not None and math.isfinite(rate) and rate > 0 else None
    return MotionTable("kinematics", time, names, np.ascontiguousarray(values), rate, None, {}, units)
