#!/usr/bin/env python3
"""kinovel.data.read_motion against memcpy, pandas.read_csv and numpy.loadtxt.

On the files bench_convert.py generates (a TRC of 40 markers x 60,000 frames,
a MOT of 40 columns x 250,000 rows) and the SDK's CSV of each (written by
the converter driver), times in interleaved rounds, each variant in a fresh
process pinned to one CPU, the file already in memory:

  read_motion      read_motion(bytes, "trc" or "mot") into arrays
  memcpy           bytearray(bytes): the same bytes copied into a new buffer
  read_motion_csv  read_motion(csv_bytes, "csv") on the SDK's CSV
  pandas_csv       pandas.read_csv(io.BytesIO(csv_bytes)), C engine
  loadtxt_csv      numpy.loadtxt on the same CSV

Each child reports the median wall and CPU time of its runs, and the peak
resident memory of its first run over what it held before reading the file.
Ratios are formed within each round and printed as median (min-max) with
their targets: read_motion at most 2x memcpy; at least 4x pandas and 6x
loadtxt on the CSV; peak memory at most input + arrays + 16 MiB.

    python3 benchmarks/bench_data.py --build-dir build/bench

Needs kinovel installed (or on PYTHONPATH), numpy and pandas, and the
kinovel_convert_bench driver built in --build-dir.

--only timebase (also run after the formats) times MotionTable.normalize and
resample on a kinematics table of 40 columns x 250,000 frames at 100 Hz with
gaps, against the same numpy.interp calls over every column of the whole
arrays (what the methods compute, bit for bit):

  normalize        table.normalize(101)
  interp_101       numpy.interp per column at the same 101 times
  resample         table.resample(50)
  interp_50hz      numpy.interp per column at the same 50 Hz times
  plot             table.plot() of all columns to a PNG (Agg), for scale

    python3 benchmarks/bench_data.py --only timebase
"""

from __future__ import annotations

import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Callable

import harness as h

MIB = h.MIB
TARGET_MEMCPY = 2.0
TARGET_PANDAS = 4.0
TARGET_LOADTXT = 6.0
MEMORY_MARGIN = 16 * MIB


# --- inside a measured child ---------------------------------------------------------

def time_base_child(variant: str, config: dict[str, Any]) -> None:
    import numpy as np

    from kinovel.data import MotionTable

    frames, columns, runs = int(config["frames"]), int(config["columns"]), int(config["runs"])
    time = np.arange(frames) / 100.0
    rng = np.random.default_rng(5)
    values = np.cumsum(rng.standard_normal((frames, columns)), axis=0)
    for column in range(0, columns, 4):  # a gap of 0.3 s in every fourth column
        start = int(rng.integers(0, frames - 30))
        values[start:start + 30, column] = np.nan
    table = MotionTable("kinematics", time, [f"c{i}_angle" for i in range(columns)], values, 100.0, "degrees",
                        {"inDegrees": "yes"})
    at_101 = np.linspace(time[0], time[-1], 101)
    at_50hz = time[0] + np.arange(len(table.resample(50))) / 50.0

    def interp(times: Any) -> Any:
        result = np.empty((len(times), columns))
        for column in range(columns):
            result[:, column] = np.interp(times, time, values[:, column])
        return result

    def plot() -> Any:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        ax = table.plot()
        with tempfile.TemporaryDirectory() as folder:
            ax.figure.savefig(os.path.join(folder, "plot.png"), dpi=80)
        plt.close("all")

    computed: dict[str, Callable[[], Any]] = {
        "normalize": lambda: table.normalize(101).values,
        "interp_101": lambda: interp(at_101),
        "resample": lambda: table.resample(50).values,
        "interp_50hz": lambda: interp(at_50hz),
    }
    work = plot if variant == "plot" else computed[variant]
    # The method and its floor give the same bytes, or the figures mean nothing.
    partner = {"normalize": "interp_101", "interp_101": "normalize", "resample": "interp_50hz",
               "interp_50hz": "resample"}.get(variant)
    if partner is not None and work().tobytes() != computed[partner]().tobytes():
        raise SystemExit(f"{variant} and {partner} differ")
    walls, cpus = [], []
    for _ in range(runs):
        with h.Stopwatch() as clock:
            work()
        walls.append(clock.seconds)
        cpus.append(clock.cpu_seconds)
    h.emit({"seconds": statistics.median(walls), "cpu_seconds": statistics.median(cpus)})


def time_base(script: str, args: Any) -> None:
    config = {"frames": 250_000, "columns": 40, "runs": args.runs}
    variants = ["normalize", "interp_101", "resample", "interp_50hz", "plot"]
    rounds = max(5, args.rounds)
    h.header("Time base of a kinematics table",
             f"{config['columns']} columns x {config['frames']} frames at 100 Hz with gaps; {rounds} rounds, "
             f"{args.runs} runs a child")
    results = h.interleave({name: (lambda name=name: h.python_child(script, f"timebase:{name}", config))
                            for name in variants}, rounds, label="time base", verbose=args.verbose,
                           describe=lambda name, r: f"{name} {r['seconds'] * 1e3:.2f}ms")
    for name in variants:
        wall = [r["seconds"] * 1e3 for r in results[name]]
        cpu = [r["cpu_seconds"] * 1e3 for r in results[name]]
        h.row(name, f"wall {h.spread(wall, 2, ' ms')}  cpu {h.spread(cpu, 2, ' ms')}")
    for method, floor in (("normalize", "interp_101"), ("resample", "interp_50hz")):
        for key, label in (("seconds", "wall"), ("cpu_seconds", "cpu")):
            values = h.per_round(results, lambda i: results[floor][i][key] / results[method][i][key])
            h.row(f"{floor} / {method}, {label}", h.spread(values) + "x")


def child(variant: str, config: dict[str, Any]) -> None:
    import numpy as np

    runs = int(config["runs"])
    work: Callable[[bytes], Any]
    if variant in ("read_motion", "read_motion_csv"):
        from kinovel.data import read_motion

        file_format = "csv" if variant == "read_motion_csv" else config["format"]

        def work(data: bytes) -> Any:
            return read_motion(data, file_format)
    elif variant == "memcpy":
        def work(data: bytes) -> Any:
            return bytearray(data)
    elif variant == "pandas_csv":
        import pandas as pd

        def work(data: bytes) -> Any:
            return pd.read_csv(io.BytesIO(data), engine="c")
    elif variant == "loadtxt_csv":
        def work(data: bytes) -> Any:
            return np.loadtxt(io.BytesIO(data), delimiter=",", skiprows=1)
    else:
        raise SystemExit(f"unknown variant {variant}")

    # Memory is counted from here: the libraries are loaded, the file not read.
    baseline = h.rss_bytes()
    with open(config["csv"] if variant.endswith("_csv") else config["path"], "rb") as file:
        data = file.read()

    walls, cpus = [], []
    output_bytes = 0
    peak = 0
    for index in range(runs):
        with h.Stopwatch() as clock:
            result = work(data)
        walls.append(clock.seconds)
        cpus.append(clock.cpu_seconds)
        if index == 0:
            peak = h.peak_rss_bytes() - baseline
            if variant.startswith("read_motion"):
                output_bytes = result.time.nbytes + result.values.nbytes
                frames = len(result)
            elif variant == "memcpy":
                output_bytes, frames = len(result), 0
            else:
                output_bytes, frames = int(np.asarray(result).nbytes), len(result)
        del result
    h.emit({"seconds": statistics.median(walls), "cpu_seconds": statistics.median(cpus), "peak_bytes": peak,
            "input_bytes": len(data), "output_bytes": output_bytes, "frames": frames})


# --- the parent ------------------------------------------------------------------------

def sdk_csv(driver: Path, source: Path, kind: str) -> Path:
    """The SDK's CSV of `source`, written once by the converter driver."""
    target = source.with_suffix(".sdk.csv")
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        partial = target.with_suffix(".partial")
        subprocess.run([str(driver), kind, str(source), "1", str(partial)], check=True, capture_output=True)
        partial.replace(target)
    return target


def main() -> int:
    parser = h.common_arguments(__doc__ or "", rounds=5)
    parser.add_argument("--data-dir", default=str(Path(tempfile.gettempdir()) / "kinovel-bench"),
                        help="where the generated files are kept between runs (shared with bench_convert.py)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs inside each child; the median counts")
    parser.add_argument("--only", choices=["trc", "mot", "timebase"], help="benchmark one format, or the time base")
    args = parser.parse_args()
    if args.child:
        if args.child.startswith("timebase:"):
            time_base_child(args.child.split(":", 1)[1], json.loads(args.config))
        else:
            child(args.child, json.loads(args.config))
        return 0
    script = str(Path(__file__).resolve())
    if args.only == "timebase":
        time_base(script, args)
        return 0

    import bench_convert

    driver = bench_convert.convert_driver(args.build_dir)
    if driver is None:
        return 1
    files = bench_convert.ensure_files(Path(args.data_dir))
    rounds = max(5, args.rounds)
    for kind in [args.only] if args.only else ["trc", "mot"]:
        path = files[kind]
        csv = sdk_csv(driver, path, kind)
        config = {"path": str(path), "csv": str(csv), "format": kind, "runs": args.runs}
        variants = ["read_motion", "memcpy", "read_motion_csv", "pandas_csv", "loadtxt_csv"]
        h.header(f"{kind.upper()} into arrays",
                 f"{path.name}: {os.path.getsize(path) / 1e6:.1f} MB, its CSV {os.path.getsize(csv) / 1e6:.1f} MB; "
                 f"{rounds} rounds, {args.runs} runs a child")
        results = h.interleave({name: (lambda name=name: h.python_child(script, name, config)) for name in variants},
                               rounds, label=kind, verbose=args.verbose,
                               describe=lambda name, r: f"{name} {r['seconds']:.3f}s")
        frames = {r["frames"] for name in ("read_motion", "read_motion_csv") for r in results[name]}
        if len(frames) != 1:
            raise h.ChildFailed(f"the source and its CSV gave different frame counts: {sorted(frames)}")

        for name in variants:
            wall = [r["seconds"] for r in results[name]]
            cpu = [r["cpu_seconds"] for r in results[name]]
            size = results[name][0]["input_bytes"] / 1e6
            h.row(name, f"wall {h.spread(wall, 3, 's')}  cpu {h.spread(cpu, 3, 's')}  "
                        f"{size / statistics.median(wall):.0f} MB/s")

        def ratio(top: str, bottom: str, key: str = "seconds") -> list[float]:
            return h.per_round(results, lambda i: results[top][i][key] / results[bottom][i][key])

        for label, values, target in (
            ("read_motion / memcpy, wall", ratio("read_motion", "memcpy"), {"at_most": TARGET_MEMCPY}),
            ("read_motion / memcpy, cpu", ratio("read_motion", "memcpy", "cpu_seconds"), {"at_most": TARGET_MEMCPY}),
            ("pandas / read_motion (CSV), wall", ratio("pandas_csv", "read_motion_csv"),
             {"at_least": TARGET_PANDAS}),
            ("pandas / read_motion (CSV), cpu", ratio("pandas_csv", "read_motion_csv", "cpu_seconds"),
             {"at_least": TARGET_PANDAS}),
            ("loadtxt / read_motion (CSV), wall", ratio("loadtxt_csv", "read_motion_csv"),
             {"at_least": TARGET_LOADTXT}),
            ("loadtxt / read_motion (CSV), cpu", ratio("loadtxt_csv", "read_motion_csv", "cpu_seconds"),
             {"at_least": TARGET_LOADTXT}),
        ):
            h.row(label, h.spread(values) + "x", h.verdict(values, **target))

        for name in ("read_motion", "read_motion_csv"):
            over = [(r["peak_bytes"] - r["input_bytes"] - r["output_bytes"]) / MIB for r in results[name]]
            h.row(f"{name}: peak-input-arrays", h.spread(over, 1, " MiB"),
                  h.verdict(over, at_most=MEMORY_MARGIN / MIB, unit=" MiB"))
    if not args.only:
        time_base(script, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
