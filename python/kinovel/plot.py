"""One coordinate across many motion tables, on a common time base.

::

    from kinovel.data import read_motion
    from kinovel.plot import curves

    tables = {name: read_motion(path) for name, path in files.items()}
    ax = curves(tables, "knee_angle_r")                     # 0-100 % of each movement
    ax = curves(tables, "knee_angle_r", by=["pre", "pre", "post", "post"])
    ax.figure.savefig("knee.png")

Each table is a thin line; each group gets its mean as a thick line and the
band of one standard deviation either side of it. Needs matplotlib
(``pip install 'kinovel[plot]'``).
"""
from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Union

import numpy as np
import numpy.typing as npt

from .data import MotionTable

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["curves"]

Tables = Union[Mapping[str, MotionTable], Iterable[MotionTable]]
Grouping = Union[Sequence[Hashable], Callable[[MotionTable], Hashable], None]


@dataclass(frozen=True)
class SampledCurves:
    """One coordinate of several tables. ``raw`` holds each table's own
    (time, values); ``grid`` and ``values`` (tables x points) the same on one
    common time base, from which groups are averaged."""

    name: str
    unit: str | None
    normalized: bool
    raw: list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]
    grid: npt.NDArray[np.float64]
    values: npt.NDArray[np.float64]


def sample_curves(tables: Sequence[MotionTable], name: str, normalize: bool = True,
                  points: int = 101) -> SampledCurves:
    """Column ``name`` of each table, normalised to 0-100 % of its movement
    (``normalize``) or over the times all tables share.

    Raises ValueError for no tables, a table that is not kinematics, has
    no such column or fewer than two frames, tables that disagree on the
    column's unit, and (not normalised) tables whose times do not overlap."""
    if not tables:
        raise ValueError("no tables to draw")
    columns = []
    for index, table in enumerate(tables):
        if not isinstance(table, MotionTable):
            raise TypeError(f"tables hold MotionTable objects, not {type(table).__name__!r}")
        if table.kind != "kinematics":
            raise ValueError(f"table {index} holds markers; curves are drawn of kinematics coordinates")
        if name not in table.names:
            raise ValueError(f"table {index} has no coordinate named {name!r}")
        if len(table) < 2:
            raise ValueError(f"table {index} has {len(table)} frames; a curve needs at least two")
        columns.append(table.names.index(name))
    units = {table.column_units[column] for table, column in zip(tables, columns)}
    if len(units) > 1:
        raise ValueError(f"the tables disagree on the unit of {name!r}: "
                         + ", ".join(sorted(map(repr, units), key=str)))
    span: tuple[float | None, float | None] = (None, None)  # each table's own first to last time
    if normalize:
        grid = np.linspace(0.0, 100.0, points, dtype=np.float64)
    else:
        start = max(float(table.time[0]) for table in tables)
        end = min(float(table.time[-1]) for table in tables)
        if not start < end:
            raise ValueError("the tables' times do not overlap: nothing to average over")
        grid = np.linspace(start, end, points, dtype=np.float64)
        span = (start, end)
    raw, values = [], np.empty((len(tables), points), dtype=np.float64)
    for row, (table, column) in enumerate(zip(tables, columns)):
        values[row] = table.normalize(points, *span).values[:, column]
        raw.append((grid, values[row]) if normalize else (table.time, table.values[:, column]))
    return SampledCurves(name, units.pop(), normalize, raw, grid, values)


def mean_and_sd(values: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Per point, the mean of the rows' finite values and their sample
    standard deviation (n - 1); NaN where there is no value, and the SD
    NaN where there is only one."""
    finite = np.isfinite(values)
    count = finite.sum(axis=0)
    filled = np.where(finite, values, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, filled.sum(axis=0) / count, np.nan)
        squares = np.where(finite, (values - mean) ** 2, 0.0).sum(axis=0)
        sd = np.where(count > 1, np.sqrt(squares / (count - 1)), np.nan)
    return mean, sd


def _labelled(tables: Tables) -> tuple[list[str], list[MotionTable]]:
    if isinstance(tables, MotionTable):
        raise TypeError("curves() takes several tables: a mapping of label to table, or an iterable of tables")
    if isinstance(tables, Mapping):
        return [str(label) for label in tables], list(tables.values())
    listed = list(tables)
    labels = [table.subject or table.activity or f"table {i + 1}" if isinstance(table, MotionTable) else ""
              for i, table in enumerate(listed)]
    return labels, listed


def _groups(tables: list[MotionTable], by: Grouping) -> list[Hashable]:
    if by is None:
        return [None] * len(tables)
    if callable(by):
        return [by(table) for table in tables]
    if isinstance(by, (str, bytes)) or not isinstance(by, Sequence):
        raise TypeError("by is a sequence of group keys, one per table, or a function of a table")
    if len(by) != len(tables):
        raise ValueError(f"by has {len(by)} group keys for {len(tables)} tables")
    return list(by)


def curves(tables: Tables, name: str, normalize: bool = True, by: Grouping = None, *, points: int = 101,
           ax: Axes | None = None, title: str | None = None) -> Axes:
    """Draws coordinate ``name`` of every table on ``ax`` (or new axes) and
    returns the axes.

    :param tables: A mapping of label to :class:`kinovel.data.MotionTable`,
        or tables (labelled by their subject, else activity).
    :param normalize: Time as 0-100 % of each table's movement (first to
        last time); else seconds, the groups averaged over the times every
        table has.
    :param by: Group keys, one per table, or a function of a table giving
        its key. Without groups each table has a colour of its own and the
        legend names them; with groups each group has one colour.
    :param points: Points of the common time base.
    :raises ValueError: As :func:`sample_curves`, and for ``by`` of another
        length than ``tables``.
    :raises ImportError: Without matplotlib.
    """
    labels, listed = _labelled(tables)
    groups = _groups(listed, by)
    sampled = sample_curves(listed, name, normalize, points)
    try:
        import matplotlib.pyplot as plt

        from .data import distinct_colours
    except ImportError as error:
        raise ImportError("curves() needs matplotlib: pip install 'kinovel[plot]'") from error
    if ax is None:
        _, ax = plt.subplots(figsize=(9, 5), layout="constrained")
    keys = list(dict.fromkeys(groups))
    grouped = by is not None
    colours = distinct_colours(len(keys) if grouped else len(listed))
    for index, ((x, y), label, group) in enumerate(zip(sampled.raw, labels, groups)):
        colour = colours[keys.index(group)] if grouped else colours[index]
        ax.plot(x, y, color=colour, linewidth=0.8, alpha=0.6 if grouped else 0.9,
                label="_" + label if grouped else label)
    for key in keys:
        rows = [i for i, group in enumerate(groups) if group == key]
        mean, sd = mean_and_sd(sampled.values[rows])
        colour = colours[keys.index(key)] if grouped else "black"
        what = f"{key} " if grouped else ""
        ax.fill_between(sampled.grid, mean - sd, mean + sd, color=colour, alpha=0.18, linewidth=0,
                        label=f"{what}± 1 SD")
        ax.plot(sampled.grid, mean, color=colour, linewidth=2.2, label=f"{what}mean (n={len(rows)})")
    ax.set_xlabel("movement (%)" if normalize else "time (s)")
    if normalize:
        ax.set_xlim(0, 100)
    ax.set_ylabel(f"{name} ({sampled.unit})" if sampled.unit else f"{name} (unit unknown)")
    ax.set_title(title if title is not None else
                 f"{name}, {'0–100 % of the movement' if normalize else 'over time'}, {len(listed)} tables")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize="small", frameon=False,
              ncols=1 + (len(ax.get_legend_handles_labels()[1]) - 1) // 24)
    return ax
