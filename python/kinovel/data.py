"""Results ready for analysis: motion files as NumPy arrays and pandas tables,
metrics as one tidy table.

    from kinovel.data import read_motion, metrics_table

    (markers,) = service.motion_data_for_activity(activity, ["markers_trc"])
    table = read_motion(markers)            # or bytes, or a path
    table.values.shape                      # (frames, markers, 3)
    frame = table.to_pandas()               # indexed by time
    metrics_table(service.activity_metrics(activity.id))

The text is read by the extension into float64 arrays without the
interpreter lock; each value is the double ``float()`` gives for its text.
pandas is optional (``pip install 'kinovel[pandas]'``), matplotlib too
(``kinovel[plot]``).
"""

from __future__ import annotations

import math
import os
import warnings
from typing import TYPE_CHECKING, Any, Iterable, Literal, Mapping, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _kinovel
from ._kinovel import ActivityMetrics, MetricValueBilateral, MotionData

if TYPE_CHECKING:
    # Without pandas-stubs, DataFrame is Any to a type checker.
    import pandas  # type: ignore[import-untyped, unused-ignore]
    from matplotlib.axes import Axes

__all__ = ["MotionTable", "read_motion", "metrics_table", "MotionFormat", "MotionSource"]

MotionFormat = Literal["trc", "mot", "csv"]
MotionSource = Union[MotionData, bytes, bytearray, memoryview, str, "os.PathLike[str]"]
Kind = Literal["markers", "kinematics"]

# The file each motion data type holds; the others are not tables.
_FORMAT_OF_TYPE: dict[str, MotionFormat] = {
    "kinematics_mot": "mot",
    "markers_trc": "trc",
    "kinematics_csv": "csv",
    "markers_csv": "csv",
}
_AXES = ("X", "Y", "Z")
# Header fields that declare how many frames follow: TRC, MOT.
_DECLARED_FRAMES = ("NumFrames", "nRows")
# What a path's format is first judged from; more is read while it does not
# decide it.
_FIRST_READ = 1 << 16


def _read_only(array: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    array.setflags(write=False)
    return array


class MotionTable:
    """A marker or kinematics table read by :func:`read_motion`. Read-only.

    - ``kind``: ``"markers"`` or ``"kinematics"``.
    - ``time``: float64 array, shape (frames,).
    - ``names``: marker or coordinate names, without frame and time.
    - ``values``: float64 array, (frames, markers, 3) or (frames, coordinates);
      NaN where the file has no value.
    - ``rate``: frames per second: the header's ``DataRate``, else derived
      from uniformly spaced times (to six significant digits), else None.
    - ``units``: the TRC ``Units``; ``"degrees"`` or ``"radians"`` from a
      MOT's ``inDegrees``; else None.
    - ``metadata``: every header field as written.
    """

    __slots__ = ("_kind", "_time", "_names", "_values", "_rate", "_units", "_metadata")

    _kind: Kind
    _time: npt.NDArray[np.float64]
    _names: tuple[str, ...]
    _values: npt.NDArray[np.float64]
    _rate: float | None
    _units: str | None
    _metadata: dict[str, str]

    def __init__(self, kind: Kind, time: npt.NDArray[np.float64], names: Sequence[str],
                 values: npt.NDArray[np.float64], rate: float | None, units: str | None,
                 metadata: Mapping[str, str]) -> None:
        frames = len(time)
        shape = (frames, len(names), 3) if kind == "markers" else (frames, len(names))
        if kind not in ("markers", "kinematics") or time.ndim != 1 or values.shape != shape:
            raise ValueError(f"a {kind!r} table of {frames} frames and {len(names)} names "
                             f"has values of shape {shape}, not {values.shape}")
        for name, value in (("_kind", kind), ("_time", _read_only(time)), ("_names", tuple(names)),
                            ("_values", _read_only(values)), ("_rate", rate), ("_units", units),
                            ("_metadata", dict(metadata))):
            object.__setattr__(self, name, value)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"MotionTable is read-only: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"MotionTable is read-only: cannot delete {name!r}")

    def __reduce__(self) -> tuple[Any, ...]:
        return (MotionTable, (self._kind, self._time, self._names, self._values, self._rate, self._units,
                              self._metadata))

    @property
    def kind(self) -> Kind:
        return self._kind

    @property
    def time(self) -> npt.NDArray[np.float64]:
        return self._time

    @property
    def names(self) -> tuple[str, ...]:
        return self._names

    @property
    def values(self) -> npt.NDArray[np.float64]:
        return self._values

    @property
    def rate(self) -> float | None:
        return self._rate

    @property
    def units(self) -> str | None:
        return self._units

    @property
    def metadata(self) -> dict[str, str]:
        # A copy: the table stays as it was read.
        return dict(self._metadata)

    def __len__(self) -> int:
        return len(self._time)

    def __repr__(self) -> str:
        return (f"MotionTable(kind={self._kind!r}, frames={len(self)}, names={len(self._names)}, "
                f"rate={self._rate!r}, units={self._units!r})")

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame indexed by time (index name ``"time"``): markers with
        (marker, axis) columns, axes ``"X"``, ``"Y"``, ``"Z"``; kinematics one
        column per coordinate. ``rate``, ``units`` and ``metadata`` are in
        ``DataFrame.attrs``."""
        pd = _import_pandas("to_pandas()")
        index = pd.Index(self._time, name="time")
        columns: pandas.Index
        if self._kind == "markers":
            columns = pd.MultiIndex.from_product([self._names, _AXES], names=["marker", "axis"])
        else:
            columns = pd.Index(self._names)
        frame = pd.DataFrame(self._values.reshape(len(self), len(columns)), index=index, columns=columns, copy=True)
        frame.attrs.update(rate=self._rate, units=self._units, metadata=dict(self._metadata))
        return frame

    def plot(self, names: str | Iterable[str] | None = None, ax: Axes | None = None) -> Axes:
        """Plots the chosen names' values (all when None) over time, one line
        per coordinate or per marker axis, on ``ax`` or new axes; returns the
        axes. Needs matplotlib (``pip install 'kinovel[plot]'``)."""
        chosen = list(self._names) if names is None else [names] if isinstance(names, str) else list(names)
        unknown = [name for name in chosen if name not in self._names]
        if unknown:
            raise ValueError(f"no {'marker' if self._kind == 'markers' else 'coordinate'} named "
                             + ", ".join(map(repr, unknown)))
        if ax is None:
            try:
                import matplotlib.pyplot as plt
            except ImportError as error:
                raise ImportError("plot() needs matplotlib: pip install 'kinovel[plot]'") from error
            _, ax = plt.subplots()
        position = {name: i for i, name in enumerate(self._names)}
        for name in chosen:
            column = self._values[:, position[name]]
            if self._kind == "markers":
                for axis, values in zip(_AXES, column.T):
                    ax.plot(self._time, values, label=f"{name} {axis}")
            else:
                ax.plot(self._time, column, label=name)
        quantity = "position" if self._kind == "markers" else "value"
        ax.set_xlabel("time (s)")
        ax.set_ylabel(f"{quantity} ({self._units})" if self._units else quantity)
        if chosen:
            ax.legend()
        return ax


def read_motion(source: MotionSource, format: MotionFormat | None = None) -> MotionTable:
    """Reads a motion table: a :class:`kinovel.MotionData` (its type tells the
    format), bytes, or a path. For bytes and paths ``format`` is ``"trc"``,
    ``"mot"``, ``"csv"`` (the SDK's CSV of either) or None to detect it.

    Raises ValueError for text that is not a motion table ("line 7: ..."),
    input without even a header, NUL bytes, motion data that is not a table
    (animation, model, tagged results) and a format that cannot be detected;
    a file's first bytes are judged before the rest is read. Warns
    (UserWarning) when the header declares more frames than the file holds,
    as a file cut short does."""
    data: bytes | bytearray | memoryview
    if isinstance(source, MotionData):
        table_format = _FORMAT_OF_TYPE.get(source.type)
        if table_format is None:
            raise ValueError(f"motion data of type {source.type!r} is not a motion table; "
                             "read_motion takes kinematics_mot, markers_trc, kinematics_csv and markers_csv")
        if format is not None and format != table_format:
            raise ValueError(f"motion data of type {source.type!r} is {table_format!r}, not {format!r}")
        format, data = table_format, source.data
    elif isinstance(source, (bytes, bytearray, memoryview)):
        data = source
    elif isinstance(source, (str, os.PathLike)):
        format, data = _read_file(source, format)
    else:
        raise TypeError(f"read_motion() takes MotionData, bytes or a path, not {type(source).__name__!r}")

    _, kind, names, fields, frames, width, time_bytes, value_bytes = _kinovel._read_motion(data, format)
    metadata = dict(fields)
    time = np.frombuffer(time_bytes, dtype=np.float64)
    values = np.frombuffer(value_bytes, dtype=np.float64)
    values = values.reshape((frames, len(names), 3) if kind == "markers" else (frames, width))
    _warn_of_missing_frames(metadata, frames)
    rate = _header_rate(metadata)
    if rate is None:
        rate = _uniform_rate(time)
    return MotionTable(kind, time, names, values, rate, _units(metadata), metadata)


def _read_file(path: str | os.PathLike[str], format: MotionFormat | None) -> tuple[MotionFormat, bytes]:
    # A file that is no motion text (of NUL bytes, of no known format) is
    # refused from its first bytes, not after all of it was read.
    with open(path, "rb") as file:
        start = file.read(_FIRST_READ)
        whole = len(start) < _FIRST_READ
        while (found := _kinovel._motion_format_of_start(start, whole, format)) is None:
            more = file.read(len(start))
            whole = len(more) < len(start)
            start += more
        if whole:
            return found, start
        if file.seekable():
            # Read again whole: one buffer of the file's size, no copy.
            file.seek(0)
            return found, file.read()
        return found, start + file.read()


def _warn_of_missing_frames(metadata: Mapping[str, str], frames: int) -> None:
    # Real files sometimes disagree with their headers, so this only warns.
    for key in _DECLARED_FRAMES:
        declared = metadata.get(key, "").strip()
        if declared.isdigit() and int(declared) > frames:
            warnings.warn(f"the header declares {int(declared)} frames ({key}) but the file holds {frames}; "
                          "it may have been cut short", UserWarning, stacklevel=3)
            return


def _header_rate(metadata: Mapping[str, str]) -> float | None:
    try:
        rate = float(metadata.get("DataRate", ""))
    except ValueError:
        return None
    return rate if math.isfinite(rate) and rate > 0 else None


def _uniform_rate(time: npt.NDArray[np.float64]) -> float | None:
    # Times written with few decimals step unevenly by their rounding; a
    # dropped or repeated frame changes a step by a whole step.
    if len(time) < 2:
        return None
    step = float(time[-1] - time[0]) / (len(time) - 1)
    if not (math.isfinite(step) and step > 0):
        return None
    # Every step within a tenth of the mean: the smallest and the largest
    # (NaN in either fails), without further temporaries the size of the
    # table.
    steps = np.diff(time)
    smallest, largest = float(steps.min()), float(steps.max())
    if not (step - smallest <= 0.1 * step and largest - step <= 0.1 * step):
        return None
    return float(f"{1.0 / step:.6g}")


def _units(metadata: Mapping[str, str]) -> str | None:
    if metadata.get("Units"):
        return metadata["Units"]
    in_degrees = metadata.get("inDegrees", "").strip().lower()
    return {"yes": "degrees", "no": "radians"}.get(in_degrees)


def metrics_table(metrics: ActivityMetrics | Iterable[ActivityMetrics | None]) -> pandas.DataFrame:
    """One row per scalar metric and one per side of a bilateral one, in the
    order of the groups and metrics: columns ``activity_id``,
    ``activity_type_id``, ``group``, ``metric``, ``side`` (``"left"``,
    ``"right"`` or None) and ``value`` (float, NaN where missing). Takes one
    :class:`kinovel.ActivityMetrics` or an iterable of them (None skipped)."""
    pd = _import_pandas("metrics_table()")
    activities = [metrics] if isinstance(metrics, ActivityMetrics) else [m for m in metrics if m is not None]
    columns: dict[str, list[Any]] = {name: [] for name in
                                     ("activity_id", "activity_type_id", "group", "metric", "side", "value")}

    def add(activity: ActivityMetrics, group: str, metric: str, side: str | None, value: float | None) -> None:
        for name, cell in zip(columns, (activity.activity_id, activity.activity_type_id, group, metric, side,
                                        math.nan if value is None else float(value))):
            columns[name].append(cell)

    for activity in activities:
        if not isinstance(activity, ActivityMetrics):
            raise TypeError(f"metrics_table() takes ActivityMetrics, not {type(activity).__name__!r}")
        for group in activity.groups:
            for metric in group.metrics:
                value = metric.value
                if isinstance(value, MetricValueBilateral):
                    add(activity, group.name, metric.name, "left", value.left)
                    add(activity, group.name, metric.name, "right", value.right)
                else:
                    add(activity, group.name, metric.name, None, value.value)
    return pd.DataFrame({
        "activity_id": pd.Series(columns["activity_id"], dtype=object),
        "activity_type_id": pd.Series(columns["activity_type_id"], dtype="int64"),
        "group": pd.Series(columns["group"], dtype=object),
        "metric": pd.Series(columns["metric"], dtype=object),
        "side": pd.Series(columns["side"], dtype=object),
        "value": pd.Series(columns["value"], dtype="float64"),
    })


def _import_pandas(what: str) -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError(f"{what} needs pandas: pip install 'kinovel[pandas]'") from error
    return pandas
