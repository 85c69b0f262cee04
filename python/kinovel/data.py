"""Results ready for analysis: motion files as NumPy arrays and pandas tables,
metrics as one tidy table.

    from kinovel.data import read_motion, metrics_table

    (markers,) = service.motion_data_for_activity(activity, ["markers_trc"])
    table = read_motion(markers)            # or bytes, or a path
    table.values.shape                      # (frames, markers, 3)
    frame = table.to_pandas()               # indexed by time
    table.column_units                      # one unit per name, None if unknown
    cycle = table.normalize()               # 0-100 % in 101 points, gaps kept
    table.with_labels(activity=activity).plot()
    metrics_table(service.activity_metrics(activity.id), subjects=service)

The text is read by the extension into float64 arrays without the
interpreter lock; each value is the double ``float()`` gives for its text.
pandas is optional (``pip install 'kinovel[pandas]'``), matplotlib too
(``kinovel[plot]``).
"""

from __future__ import annotations

import math
import numbers
import os
import warnings
from html import escape
from typing import TYPE_CHECKING, Any, Iterable, Literal, Mapping, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _kinovel
from ._accepted import ACTIVITY_TYPE_NAMES
from ._kinovel import ActivityMetrics, KinovelService, Metric, MetricValueBilateral, MotionData, Subject

if TYPE_CHECKING:
    # Without pandas-stubs, DataFrame is Any to a type checker.
    import pandas  # type: ignore[import-untyped, unused-ignore]
    from matplotlib.axes import Axes

__all__ = ["MotionTable", "read_motion", "metrics_table", "metric_unit", "translational_coordinates", "MotionFormat",
           "MotionSource"]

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
# OpenSim's translational coordinates end so; their values are in metres
# whatever inDegrees says.
_TRANSLATION_SUFFIXES = ("_tx", "_ty", "_tz")
# Units as metric descriptions spell them, to one spelling each.
_METRIC_UNITS = {
    **dict.fromkeys(("degrees", "degree", "deg", "°"), "degrees"),
    **dict.fromkeys(("radians", "radian", "rad"), "radians"),
    **dict.fromkeys(("seconds", "second", "s", "sec"), "s"),
    **dict.fromkeys(("milliseconds", "millisecond", "ms"), "ms"),
    **dict.fromkeys(("metres", "meters", "metre", "meter", "m"), "m"),
    **dict.fromkeys(("centimetres", "centimeters", "cm"), "cm"),
    **dict.fromkeys(("millimetres", "millimeters", "mm"), "mm"),
    **dict.fromkeys(("percent", "per cent", "percentage", "%"), "%"),
    **dict.fromkeys(("steps per minute", "steps/min", "spm"), "steps/min"),
    **dict.fromkeys(("metres per second", "meters per second", "m/s"), "m/s"),
    **dict.fromkeys(("degrees per second", "deg/s", "°/s"), "degrees/s"),
    **dict.fromkeys(("newtons", "newton", "n"), "N"),
    **dict.fromkeys(("newtons per kilogram", "n/kg"), "N/kg"),
    **dict.fromkeys(("body weights", "body weight", "bw"), "BW"),
    **dict.fromkeys(("watts", "watt", "w"), "W"),
    **dict.fromkeys(("watts per kilogram", "w/kg"), "W/kg"),
    **dict.fromkeys(("joules", "joule", "j"), "J"),
    **dict.fromkeys(("kilograms", "kilogram", "kg"), "kg"),
    **dict.fromkeys(("hertz", "hz"), "Hz"),
    **dict.fromkeys(("newton metres", "newton meters", "n·m", "n m"), "N·m"),
    **dict.fromkeys(("newton metres per kilogram", "newton meters per kilogram", "n·m/kg"), "N·m/kg"),
}
# OpenSim joints whose coordinates are fixed in kind: the slice of them, in
# order, that translate.
_TRANSLATING_COORDINATES = {"SliderJoint": slice(0, 1), "PlanarJoint": slice(1, 3), "FreeJoint": slice(3, 6)}
# What a notebook shows of a table.
_HTML_ROWS, _HTML_COLUMNS = 5, 30
# with_labels: an argument not given.
_KEEP: Any = object()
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
    - ``column_units``: one unit per name, None where unknown: the TRC
      ``Units`` for every marker; for a MOT the ``inDegrees`` unit for
      rotations and ``"m"`` for translations (names ending ``_tx``, ``_ty``,
      ``_tz``). The SDK's CSV keeps no header, so its tables have none.
      :meth:`with_units` sets others, such as the translations a model
      declares (:func:`translational_coordinates`).
    - ``metadata``: every header field as written.
    - ``activity``, ``subject``: what the table shows, for titles; None until
      set by :meth:`with_labels`.
    - ``time_unit``: ``"s"``, or ``"%"`` of the movement after
      :meth:`normalize`.
    """

    __slots__ = ("_kind", "_time", "_names", "_values", "_rate", "_units", "_metadata", "_column_units",
                 "_activity", "_subject", "_time_unit")

    _kind: Kind
    _time: npt.NDArray[np.float64]
    _names: tuple[str, ...]
    _values: npt.NDArray[np.float64]
    _rate: float | None
    _units: str | None
    _metadata: dict[str, str]
    _column_units: tuple[str | None, ...]
    _activity: str | None
    _subject: str | None
    _time_unit: Literal["s", "%"]

    def __init__(self, kind: Kind, time: npt.NDArray[np.float64], names: Sequence[str],
                 values: npt.NDArray[np.float64], rate: float | None, units: str | None,
                 metadata: Mapping[str, str], column_units: Sequence[str | None] | None = None,
                 activity: str | None = None, subject: str | None = None, time_unit: Literal["s", "%"] = "s") -> None:
        frames = len(time)
        shape = (frames, len(names), 3) if kind == "markers" else (frames, len(names))
        if kind not in ("markers", "kinematics") or time.ndim != 1 or values.shape != shape:
            raise ValueError(f"a {kind!r} table of {frames} frames and {len(names)} names "
                             f"has values of shape {shape}, not {values.shape}")
        names = tuple(names)
        column_units = _column_units(kind, names, units, metadata) if column_units is None else tuple(column_units)
        if len(column_units) != len(names):
            raise ValueError(f"{len(column_units)} column units for {len(names)} names")
        if time_unit not in ("s", "%"):
            raise ValueError(f"time_unit is 's' or '%', not {time_unit!r}")
        for name, value in (("_kind", kind), ("_time", _read_only(time)), ("_names", names),
                            ("_values", _read_only(values)), ("_rate", rate), ("_units", units),
                            ("_metadata", dict(metadata)), ("_column_units", column_units),
                            ("_activity", activity), ("_subject", subject), ("_time_unit", time_unit)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"MotionTable is read-only: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"MotionTable is read-only: cannot delete {name!r}")

    def __reduce__(self) -> tuple[Any, ...]:
        return (MotionTable, self._fields())

    def _fields(self) -> tuple[Any, ...]:
        # The constructor's arguments, in order.
        return (self._kind, self._time, self._names, self._values, self._rate, self._units, self._metadata,
                self._column_units, self._activity, self._subject, self._time_unit)

    def _replace(self, **changes: Any) -> MotionTable:
        fields = dict(zip(("kind", "time", "names", "values", "rate", "units", "metadata", "column_units",
                           "activity", "subject", "time_unit"), self._fields()))
        fields.update(changes)
        return MotionTable(**fields)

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
    def column_units(self) -> tuple[str | None, ...]:
        return self._column_units

    @property
    def metadata(self) -> dict[str, str]:
        # A copy: the table stays as it was read.
        return dict(self._metadata)

    @property
    def activity(self) -> str | None:
        return self._activity

    @property
    def subject(self) -> str | None:
        return self._subject

    @property
    def time_unit(self) -> Literal["s", "%"]:
        return self._time_unit

    def with_labels(self, activity: object = _KEEP, subject: object = _KEEP) -> MotionTable:
        """A copy titled with ``activity`` and ``subject``: text, or a
        :class:`kinovel.Activity` / :class:`kinovel.Subject` (their names);
        None clears one, an omitted one is kept."""
        return self._replace(activity=self._activity if activity is _KEEP else _label(activity, "activity"),
                             subject=self._subject if subject is _KEEP else _label(subject, "subject"))

    def with_units(self, units: Mapping[str, str | None]) -> MotionTable:
        """A copy with the units of the named columns replaced, e.g. the
        coordinates a model declares translational:
        ``table.with_units({"knee_translation": "m"})``."""
        position = {name: i for i, name in enumerate(self._names)}
        unknown = [name for name in units if name not in position]
        if unknown:
            raise ValueError(f"no {self._noun()} named " + ", ".join(map(repr, unknown)))
        column_units = list(self._column_units)
        for name, unit in units.items():
            column_units[position[name]] = unit
        return self._replace(column_units=column_units)

    def _noun(self) -> str:
        return "marker" if self._kind == "markers" else "coordinate"

    def __len__(self) -> int:
        return len(self._time)

    def __repr__(self) -> str:
        return (f"MotionTable(kind={self._kind!r}, frames={len(self)}, names={len(self._names)}, "
                f"rate={self._rate!r}, units={self._units!r})")

    def _repr_html_(self) -> str:
        # Notebooks: what the table is, then its first rows under a header
        # of names and units; wide tables show their first columns.
        heads: list[tuple[str, str | None]] = []
        for name, unit in zip(self._names, self._column_units):
            heads += [(f"{name} {axis}", unit) for axis in _AXES] if self._kind == "markers" else [(name, unit)]
        shown = heads[:_HTML_COLUMNS]
        columns = self._values.reshape(len(self), -1)
        rate = "unknown" if self._rate is None else f"{self._rate:g} Hz"
        timing = "time in % of the movement" if self._time_unit == "%" else f"rate {rate}"
        facts = [f"{len(self)} frames", f"{len(self._names)} {self._noun()}s", timing]
        facts += [f"{what} {escape(label)}" for what, label in (("activity", self._activity),
                                                                 ("subject", self._subject)) if label]
        # Inline styles: notebook viewers that drop <style> keep them.
        cell = "<td style='text-align:right;padding:0 .5em'>{}</td>".format
        head = "<th style='padding:0 .5em;white-space:nowrap'>{}</th>".format
        unit_head = "<th style='padding:0 .5em;font-weight:normal'>{}</th>".format
        rows = ["<tr>" + head("time") + "".join(head(escape(name)) for name, _ in shown) + "</tr>",
                "<tr>" + unit_head(self._time_unit) + "".join(
                    unit_head(escape(unit) if unit else "?") for _, unit in shown) + "</tr>"]
        for frame in range(min(len(self), _HTML_ROWS)):
            rows.append("<tr>" + cell(f"{self._time[frame]:g}") + "".join(
                cell(f"{columns[frame, i]:.6g}") for i in range(len(shown))) + "</tr>")
        notes = [f"… {len(heads) - len(shown)} more columns"] if len(heads) > len(shown) else []
        notes += [f"… {len(self) - _HTML_ROWS} more rows"] if len(self) > _HTML_ROWS else []
        notes += ["? marks an unknown unit"] if any(unit is None for _, unit in shown) else []
        return (f"<div><p><b>MotionTable</b> ({self._kind}): {', '.join(facts)}</p>"
                f"<table>{''.join(rows)}</table>"
                + (f"<p>{'; '.join(notes)}</p>" if notes else "") + "</div>")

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
        frame.attrs.update(rate=self._rate, units=self._units, metadata=dict(self._metadata),
                           column_units=dict(zip(self._names, self._column_units)), activity=self._activity,
                           subject=self._subject, time_unit=self._time_unit)
        return frame

    def normalize(self, points: int = 101, start: float | None = None, end: float | None = None) -> MotionTable:
        """The table at ``points`` evenly spaced times from ``start`` to ``end``
        (default the first and last time); its ``time`` is the percentage of
        that span, 0 to 100, ``time_unit`` ``"%"`` and ``rate`` None. Values
        are interpolated linearly per column as :func:`numpy.interp` does: a
        time next to a missing value (NaN) stays missing, nothing is filled
        across a gap.

        Raises ValueError for fewer than two points, a span outside the
        table's times or not increasing, or times that do not increase."""
        if isinstance(points, bool) or not isinstance(points, numbers.Integral) or points < 2:
            raise ValueError(f"points must be an integer of at least 2, not {points!r}")
        points = int(points)
        first, last = self._time_span("normalize()")
        start = first if start is None else float(start)
        end = last if end is None else float(end)
        if not (first <= start < end <= last):
            raise ValueError(f"normalize() needs first <= start < end <= last, within the table's times "
                             f"{first!r} to {last!r}; got start={start!r}, end={end!r}")
        times = np.linspace(start, end, points)
        return self._replace(time=np.linspace(0.0, 100.0, points), values=self._interpolated(times), rate=None,
                             time_unit="%")

    def resample(self, rate: float) -> MotionTable:
        """The table at times from the first in steps of ``1 / rate``, none past
        the last; its ``rate`` is ``rate``. Values are interpolated as by
        :meth:`normalize`, gaps kept.

        Raises ValueError for a rate that is not a positive finite number and
        for times that do not increase."""
        if isinstance(rate, bool) or not isinstance(rate, numbers.Real) or not (math.isfinite(rate) and rate > 0):
            raise ValueError(f"rate must be a positive number, not {rate!r}")
        rate = float(rate)
        first, last = self._time_span("resample()")
        # first + k / rate, k from 0, as long as it is not past last; the
        # estimate is checked both ways because span * rate is rounded.
        steps = (last - first) * rate
        if steps >= np.iinfo(np.intp).max:
            raise ValueError(f"a rate of {rate!r} gives more frames than an array can hold")
        count = int(math.floor(steps)) + 1
        while first + count / rate <= last:
            count += 1
        while count > 1 and first + (count - 1) / rate > last:
            count -= 1
        times = first + np.arange(count, dtype=np.float64) / rate
        return self._replace(time=times, values=self._interpolated(times), rate=rate)

    def _time_span(self, what: str) -> tuple[float, float]:
        time = self._time
        if len(time) < 2:
            raise ValueError(f"{what} needs at least two frames, the table has {len(time)}")
        if not np.all(np.diff(time) > 0):  # NaN fails too
            raise ValueError(f"{what} needs times that increase from frame to frame")
        return float(time[0]), float(time[-1])

    def _interpolated(self, times: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        # Each column on its own through numpy.interp, which keeps NaN
        # where a neighbour is NaN and an exact time's own value. numpy.interp
        # copies a strided column whole; only the frames at or either side of
        # a wanted time are used, so those are taken first: each time falls
        # between the same two frames there, and gets the same value.
        time = self._time
        columns: npt.NDArray[np.float64] = self._values.reshape(len(self), -1)
        if 4 * len(times) < len(time):  # else the frames taken would be half or more
            before = np.searchsorted(time, times, side="right") - 1
            used = np.zeros(len(time), dtype=bool)
            used[before] = used[np.minimum(before + 1, len(time) - 1)] = True
            frames = np.flatnonzero(used)
            time, columns = time[frames], columns[frames]
        result = np.empty((len(times), columns.shape[1]), dtype=np.float64)
        for column in range(columns.shape[1]):
            result[:, column] = np.interp(times, time, columns[:, column])
        return result.reshape((len(times),) + self._values.shape[1:])

    def plot(self, names: str | Iterable[str] | None = None, ax: Axes | None = None,
             title: str | None = None) -> Axes:
        """Plots the chosen names' values (all when None) over time on ``ax``
        or new axes, and returns ``ax``. Coordinates get a line each, markers
        a colour each with a line style per axis; every line its own colour
        however many there are. Each unit gets its own y-axis (the first on
        ``ax``, the others on twins to the right, and the legend then names
        each line's unit); a column of unknown unit is drawn on an axis that
        says so. The legend sits outside the curves:
        right of new axes, below given ones. The title is ``title``, else the table's activity
        and subject, else its kind. Needs matplotlib
        (``pip install 'kinovel[plot]'``)."""
        chosen = list(self._names) if names is None else [names] if isinstance(names, str) else list(names)
        unknown = [name for name in chosen if name not in self._names]
        if unknown:
            raise ValueError(f"no {self._noun()} named " + ", ".join(map(repr, unknown)))
        try:
            import matplotlib.pyplot as plt
        except ImportError as error:
            raise ImportError("plot() needs matplotlib: pip install 'kinovel[plot]'") from error
        own_figure = ax is None
        if ax is None:
            _, ax = plt.subplots(figsize=(10, 5), layout="constrained")
        position = {name: i for i, name in enumerate(self._names)}
        units = list(dict.fromkeys(self._column_units[position[name]] for name in chosen))
        axes = {unit: ax if i == 0 else _twin_axis(ax, i) for i, unit in enumerate(units)}
        quantity = "position" if self._kind == "markers" else "value"
        for unit, unit_axes in axes.items():
            unit_axes.set_ylabel(f"{quantity} ({unit})" if unit else f"{quantity} (unit unknown)")
        colours = distinct_colours(len(chosen))
        lines = []
        for name, colour in zip(chosen, colours):
            column = self._values[:, position[name]]
            unit = self._column_units[position[name]]
            # With several axes the legend says which one a line is read on.
            suffix = f" ({unit or '?'})" if len(units) > 1 else ""
            if self._kind == "markers":
                for axis, values, style in zip(_AXES, column.T, ("-", "--", ":")):
                    lines += axes[unit].plot(self._time, values, color=colour, linestyle=style,
                                             label=f"{name} {axis}{suffix}")
            else:
                lines += axes[unit].plot(self._time, column, color=colour, label=name + suffix)
        ax.set_xlabel("time (s)" if self._time_unit == "s" else "movement (%)")
        ax.set_title(title if title is not None else self._title())
        if lines and own_figure:
            # Beside the axes, where the layout makes room for it, in as many
            # columns as it takes to stay within their height.
            ax.figure.legend(handles=lines, loc="outside right upper", ncols=1 + (len(lines) - 1) // 24,
                             fontsize="small", frameon=False)
        elif lines:
            # Below given axes: their right holds the other units' axes, and
            # the caller's layout decides the room around them.
            ax.legend(handles=lines, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncols=min(len(lines), 6),
                      fontsize="small", frameon=False)
        return ax

    def _title(self) -> str:
        labels = [label for label in (self._activity, self._subject) if label]
        return " · ".join(labels) if labels else ("Marker positions" if self._kind == "markers" else "Kinematics")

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
                             f"read_motion takes {', '.join(_FORMAT_OF_TYPE)}")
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


def _twin_axis(ax: Axes, index: int) -> Axes:
    # The second unit's axis on the right spine, further ones moved out.
    twin = ax.twinx()
    if index > 1:
        # Clear of the previous spine's tick labels and label, in points so
        # that it holds for any size of axes.
        twin.spines.right.set_position(("outward", 60 * (index - 1)))
    return twin


def distinct_colours(count: int) -> list[Any]:
    """``count`` colours no two alike: matplotlib's tab10, then tab20 (its
    strong shades first), then as many hues of its turbo map, neighbours
    far apart."""
    from matplotlib import colormaps

    if count <= 10:
        return list(colormaps["tab10"].colors[:count])  # type: ignore[attr-defined]
    if count <= 20:
        tab20 = colormaps["tab20"].colors  # type: ignore[attr-defined]
        return list((tab20[0::2] + tab20[1::2])[:count])
    # Stepping by about 0.38 of the range puts consecutive lines far apart;
    # the step is coprime with count, so every hue is used once.
    step = max(1, round(0.382 * count))
    while math.gcd(step, count) != 1:
        step += 1
    return [colormaps["turbo"]((0.05 + 0.9 * ((i * step) % count) / (count - 1))) for i in range(count)]


def _column_units(kind: Kind, names: Sequence[str], units: str | None,
                  metadata: Mapping[str, str]) -> tuple[str | None, ...]:
    # A kinematics table with a header is a MOT's, whose translations are
    # metres; without one (the SDK's CSV) nothing is known.
    if kind == "markers" or not metadata:
        return (units,) * len(names)
    return tuple("m" if name.endswith(_TRANSLATION_SUFFIXES) else units for name in names)


def _label(value: object, what: str) -> str | None:
    if value is None or isinstance(value, str):
        return value
    name = getattr(value, "name", None)
    if isinstance(name, str) and name:
        return name
    # An activity without a name is known by its type, else its id.
    for attribute in ("activity_type", "id"):
        fallback = getattr(value, attribute, None)
        if fallback is not None:
            return str(fallback)
    raise TypeError(f"{what} is text, a record with a name, or None; not {type(value).__name__!r}")


def translational_coordinates(model: MotionData | bytes | str | os.PathLike[str]) -> frozenset[str]:
    """The coordinates an OpenSim model (``.osim``; the ``"model"`` motion
    data, bytes, or a path) declares translational, whose MOT values are in
    metres: those of a custom joint's ``translation`` axes, a slider joint,
    the translations of planar and free joints, and any with a
    ``motion_type`` of ``translational``. For :meth:`MotionTable.with_units`::

        moving = translational_coordinates(model) & set(table.names)
        table = table.with_units(dict.fromkeys(moving, "m"))

    Raises ValueError for text that is not XML."""
    from xml.etree import ElementTree

    if isinstance(model, MotionData):
        model = model.data
    if isinstance(model, (str, os.PathLike)):
        with open(model, "rb") as file:
            model = file.read()
    try:
        root = ElementTree.fromstring(model)
    except ElementTree.ParseError as error:
        raise ValueError(f"the model is not XML: {error}") from None
    names: set[str] = set()
    for coordinate in root.iter("Coordinate"):
        if (coordinate.findtext("motion_type") or "").strip() == "translational":
            names.add(coordinate.get("name", ""))
    for axis in root.iter("TransformAxis"):
        if axis.get("name", "").startswith("translation"):
            names.update((axis.findtext("coordinates") or "").split())
    # Joints of fixed axes: which of their coordinates, in order, translate.
    for joint_type, translating in _TRANSLATING_COORDINATES.items():
        for joint in root.iter(joint_type):
            names.update([coordinate.get("name", "") for coordinate in joint.iter("Coordinate")][translating])
    names.discard("")
    return frozenset(names)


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


def metrics_table(metrics: ActivityMetrics | Iterable[ActivityMetrics | None],
                  subjects: Mapping[str, Subject | int | None] | KinovelService | None = None) -> pandas.DataFrame:
    """One row per scalar metric and one per side of a bilateral one, in the
    order of the groups and metrics. Takes one
    :class:`kinovel.ActivityMetrics` or an iterable of them (None skipped).

    Columns: ``activity_id``, ``activity_type_id``, ``group``, ``metric``,
    ``side`` (``"left"``, ``"right"`` or None), ``value`` (float, NaN where
    missing), ``activity_type`` (the type's name, None for an id the SDK
    does not know), ``unit`` (read from the description, None unless it
    names a unit the SDK knows) and ``description`` (as the service gives it).

    With ``subjects`` two more: ``subject`` (id, nullable integer) and
    ``subject_name``. ``subjects`` maps an activity id to its
    :class:`kinovel.Subject` or subject id (None or a missing id: no
    subject), or is a :class:`kinovel.KinovelService` to ask: it then
    fetches each activity and lists the sessions and subjects once."""
    pd = _import_pandas("metrics_table()")
    activities = [metrics] if isinstance(metrics, ActivityMetrics) else [m for m in metrics if m is not None]
    for activity in activities:
        if not isinstance(activity, ActivityMetrics):
            raise TypeError(f"metrics_table() takes ActivityMetrics, not {type(activity).__name__!r}")
    names = ("activity_id", "activity_type_id", "group", "metric", "side", "value", "activity_type", "unit",
             "description")
    columns: dict[str, list[Any]] = {name: [] for name in names}

    def add(activity: ActivityMetrics, group: str, metric: Metric, side: str | None, value: float | None) -> None:
        for name, cell in zip(names, (activity.activity_id, activity.activity_type_id, group, metric.name, side,
                                      math.nan if value is None else float(value),
                                      ACTIVITY_TYPE_NAMES.get(activity.activity_type_id),
                                      metric_unit(metric.description), metric.description)):
            columns[name].append(cell)

    for activity in activities:
        for group in activity.groups:
            for metric in group.metrics:
                value = metric.value
                if isinstance(value, MetricValueBilateral):
                    add(activity, group.name, metric, "left", value.left)
                    add(activity, group.name, metric, "right", value.right)
                else:
                    add(activity, group.name, metric, None, value.value)
    table = pd.DataFrame({name: pd.Series(columns[name], dtype=dtype) for name, dtype in zip(
        names, (object, "int64", object, object, object, "float64", object, object, object))})
    if subjects is not None:
        of_activity = _subjects_of(sorted({a.activity_id for a in activities}), subjects)
        table["subject"] = pd.array([of_activity[i][0] for i in columns["activity_id"]], dtype="Int64")
        table["subject_name"] = pd.Series([of_activity[i][1] for i in columns["activity_id"]], dtype=object)
    return table


def _subjects_of(activity_ids: Sequence[str], subjects: Mapping[str, Subject | int | None] | KinovelService,
                 ) -> dict[str, tuple[int | None, str | None]]:
    # (id, name) of each activity's subject, (None, None) where it has none.
    if isinstance(subjects, KinovelService) and not activity_ids:
        return {}  # nothing to ask
    if isinstance(subjects, KinovelService):
        service = subjects
        session_subject = {session.id: session.subject for session in service.session_list()}
        given: dict[str, Subject | int | None] = {}
        for activity_id in activity_ids:
            session_id = service.fetch_activity(activity_id).session
            if session_id not in session_subject:
                session_subject[session_id] = service.get_session(session_id).subject
            given[activity_id] = session_subject[session_id]
        known = {subject.id: subject for subject in service.subject_list()}
    elif isinstance(subjects, Mapping):
        given, known = dict(subjects), {}
    else:
        raise TypeError("subjects is a mapping of activity id to subject, or a KinovelService; "
                        f"not {type(subjects).__name__!r}")
    result: dict[str, tuple[int | None, str | None]] = {}
    for activity_id in activity_ids:
        subject = given.get(activity_id)
        if isinstance(subject, int) and not isinstance(subject, bool):
            subject = known.get(subject, subject)
        if subject is None:
            result[activity_id] = (None, None)
        elif isinstance(subject, Subject):
            result[activity_id] = (subject.id, subject.name)
        elif isinstance(subject, int) and not isinstance(subject, bool):
            result[activity_id] = (subject, None)
        else:
            raise TypeError(f"the subject of activity {activity_id!r} is a Subject, a subject id or None; "
                            f"not {type(subject).__name__!r}")
    return result


def metric_unit(description: str | None) -> str | None:
    """The unit a metric's description names, in the spelling the SDK uses
    (``"degrees"``, ``"cm"``, ``"%"``, ...): the whole description, its
    part before a comma, a closing ``(unit)`` or a closing ``in unit``.
    None when no such part is a unit the SDK knows: never a guess."""
    if not description:
        return None
    text = " ".join(description.split()).lower()
    candidates = [text, text.split(",")[0].strip(), text.split(";")[0].strip()]
    if text.endswith(")") and "(" in text:
        candidates.append(text[text.rindex("(") + 1:-1].strip())
    if " in " in text:
        candidates.append(text[text.rindex(" in ") + 4:].strip(" ."))
    for candidate in candidates:
        unit = _METRIC_UNITS.get(candidate)
        if unit is not None:
            return unit
    return None


def _import_pandas(what: str) -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError(f"{what} needs pandas: pip install 'kinovel[pandas]'") from error
    return pandas
