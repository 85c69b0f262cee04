"""The dataset's tables as Arrow tables and Parquet files: motion tables with units, activities, metrics."""
from __future__ import annotations

import io
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ._dataset_store import require
from ._kinovel import ActivityMetrics, MetricValueBilateral
from .data import metric_unit

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    from .data import MotionTable

# The columns every frame of a motion table repeats: stored once per file as a dictionary.
_KEY_COLUMNS = ("activity", "session")
_AXES = ("x", "y", "z")


def arrow() -> tuple[Any, Any]:
    pa = require("pyarrow", "dataset", "a dataset")
    pq = require("pyarrow.parquet", "dataset", "a dataset")
    return pa, pq


def parquet_bytes(table: pa.Table) -> memoryview:
    """The table as one Parquet file in memory, written the same way for every table of the dataset.

    Float columns are stored byte stream split (the bytes of each significance
    together), which lets LZ4 shrink measured values: about 0.67 of a MOT's
    text and 0.8 of a TRC's, at a third of the CPU time of zstd, which shrinks
    them no further.
    """
    pa, pq = arrow()
    sink = io.BytesIO()
    dictionary = [name for name in _KEY_COLUMNS if name in table.column_names]
    floats = [f.name for f in table.schema if pa.types.is_floating(f.type)]
    # The file and the writer's buffers come from the C library's allocator, which gives
    # them back when freed: Arrow's own keeps them, as much again as the tables being
    # written hold.
    pq.write_table(table, sink, use_dictionary=dictionary or False, compression="lz4",
                   use_byte_stream_split=floats or False, memory_pool=pa.system_memory_pool())
    return sink.getbuffer()


def _numbers(pa: Any, column: np.ndarray[Any, Any], kind: Any) -> Any:
    # The array's own memory, without a copy (and without pa.array's detour through pandas).
    return pa.Array.from_buffers(kind, len(column), [None, pa.py_buffer(np.ascontiguousarray(column))])


def _repeated(pa: Any, text: str, rows: int) -> Any:
    """``text`` on every row, as a dictionary of one string."""
    encoded = text.encode("utf-8")
    offsets = np.array([0, len(encoded)], dtype=np.int32)
    dictionary = pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(offsets), pa.py_buffer(encoded)])
    return pa.DictionaryArray.from_arrays(_numbers(pa, np.zeros(rows, dtype=np.int32), pa.int32()), dictionary)


_TRANSPOSE_ROWS = 512


def _by_column(values: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The rows-by-columns ``values`` as one contiguous array per column (a transposing copy).

    Copied a band of rows at a time: the band's cache lines serve every column,
    where a column at a time through the whole table fetches each line once per column.
    """
    rows, width = values.shape
    columns = np.empty((width, rows), dtype=values.dtype)
    for start in range(0, rows, _TRANSPOSE_ROWS):
        columns[:, start:start + _TRANSPOSE_ROWS] = values[start:start + _TRANSPOSE_ROWS].T
    return columns


def motion_arrow(table: MotionTable, activity: str, session: str, source: str, source_sha256: str) -> pa.Table:
    """``activity``, ``session``, ``time``, then one float64 column per coordinate or marker axis.

    Each value column's field metadata holds its ``unit``; the schema's the rate,
    the source type and the source file's SHA-256.
    """
    pa, _ = arrow()
    rows = len(table)
    units = list(table.column_units)
    if table.kind == "markers":
        names = [f"{marker}_{axis}" for marker in table.names for axis in _AXES]
        units = [unit for unit in units for _ in _AXES]
    else:
        names = list(table.names)
    columns = _by_column(table.values.reshape(rows, len(names)))
    # No column has nulls (a missing value is NaN): declared so, the writer encodes no
    # definition levels, which took a third of its time.
    fields = [pa.field("activity", pa.dictionary(pa.int32(), pa.string()), nullable=False),
              pa.field("session", pa.dictionary(pa.int32(), pa.string()), nullable=False),
              pa.field("time", pa.float64(), nullable=False, metadata={"unit": "s"})]
    fields += [pa.field(name, pa.float64(), nullable=False, metadata={"unit": unit} if unit else None)
               for name, unit in zip(names, units)]
    metadata = {"rate": "" if table.rate is None else repr(table.rate), "source": source,
                "source_sha256": source_sha256, "kind": table.kind}
    arrays = [_repeated(pa, activity, rows), _repeated(pa, session, rows), _numbers(pa, table.time, pa.float64()),
              *(_numbers(pa, column, pa.float64()) for column in columns)]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields, metadata=metadata))


@dataclass(frozen=True)
class ActivityRow:
    """What ``activities.parquet`` says of one activity."""

    activity: str
    session: str
    subject: int | None
    subject_name: str | None
    name: str | None
    activity_type: str | None
    status: str
    tags: tuple[str, ...]
    frames: int | None = None
    rate: float | None = None


def activities_arrow(rows: Sequence[ActivityRow]) -> pa.Table:
    pa, _ = arrow()
    return pa.table({
        "activity": pa.array([r.activity for r in rows], pa.string()),
        "session": pa.array([r.session for r in rows], pa.string()),
        "subject": pa.array([r.subject for r in rows], pa.int64()),
        "subject_name": pa.array([r.subject_name for r in rows], pa.string()),
        "name": pa.array([r.name for r in rows], pa.string()),
        "activity_type": pa.array([r.activity_type for r in rows], pa.string()),
        "status": pa.array([r.status for r in rows], pa.string()),
        "frames": pa.array([r.frames for r in rows], pa.int64()),
        "rate": pa.array([r.rate for r in rows], pa.float64()),
        "tags": pa.array([list(r.tags) for r in rows], pa.list_(pa.string())),
    })


_METRIC_COLUMNS = ("activity", "session", "subject", "subject_name", "activity_type", "group", "metric", "side",
                   "value", "unit", "description")


def metric_rows(row: ActivityRow, metrics: ActivityMetrics) -> Iterable[tuple[Any, ...]]:
    """One row per scalar metric and one per side of a bilateral one, in the service's order;
    a value the service does not give is null. ``unit`` is what ``kinovel.data.metric_unit``
    reads from the description, ``description`` the description as the service gives it.
    """
    who = (row.activity, row.session, row.subject, row.subject_name, row.activity_type)
    for group in metrics.groups:
        for metric in group.metrics:
            value = metric.value
            sides = ((("left", value.left), ("right", value.right)) if isinstance(value, MetricValueBilateral)
                     else ((None, value.value),))
            unit = metric_unit(metric.description)
            for side, number in sides:
                yield (*who, group.name, metric.name, side, None if number is None else float(number),
                       unit, metric.description)


def metrics_arrow(rows: Iterable[tuple[Any, ...]]) -> pa.Table:
    pa, _ = arrow()
    columns = list(zip(*rows)) or [()] * len(_METRIC_COLUMNS)
    types: Mapping[str, Any] = {"subject": pa.int64(), "value": pa.float64()}
    return pa.table({name: pa.array(list(values), types.get(name, pa.string()))
                     for name, values in zip(_METRIC_COLUMNS, columns)})
