#!/usr/bin/env python3
"""Throughput of the TRC and MOT to CSV converters against pandas and memcpy.

Generates a realistic TRC marker file (40 markers, 60,000 frames) and MOT
motion file (40 columns, 250,000 rows), about 100 MB each, then times in
interleaved rounds, each variant in a fresh process:

  converter    kinovel_convert_bench trc|mot (the C++ converter)
  pandas       read_csv then to_csv, in memory
  memcpy       copying the same bytes into a new buffer (the floor)
  memchr-copy  (TRC only) a bare loop that finds cells with memchr and copies
               them with commas, with none of the converter's rules

Ratios are formed within each round and reported as median and min-max over
the rounds, so that machine noise shared by a round cancels out. The
converter's time against memcpy's is printed with its target (TRC at most
1.5 times, MOT at most 3 times). Without pandas installed, its variant is left
out and said so.

Build the driver first:
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DKINOVEL_BUILD_BENCHMARKS=ON -DKINOVEL_BUILD_PYTHON=OFF
  cmake --build build-bench --target kinovel_convert_bench
  python3 benchmarks/bench_convert.py --build-dir build-bench

Needs numpy and pandas.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import harness as h

REPO = Path(__file__).resolve().parent.parent

TRC_MARKERS = 40
TRC_FRAMES = 60_000
MOT_COLUMNS = 40
MOT_ROWS = 250_000
# Converter time / memcpy time, at most.
TARGET_MEMCPY_RATIO = {"trc": 1.5, "mot": 3.0}

# Run inside a fresh interpreter: argv = kind, path, runs. Prints the median
# wall and CPU seconds of read_csv + to_csv over the runs, the file already
# in memory.
PANDAS_CODE = r"""
import io, statistics, sys, time
import pandas as pd

kind, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()

def trc():
    lines = data.split(b"\n", 5)
    markers = [m.strip() for m in lines[3].decode().split("\t")[2:] if m.strip()]
    names = ["frame", "time"] + [f"{m}_{a}" for m in markers for a in "XYZ"]
    frame = pd.read_csv(io.BytesIO(data), sep="\t", skiprows=5, header=None)
    frame = frame.iloc[:, : len(names)]
    frame.columns = names
    return frame.to_csv(index=False)

def mot():
    end = data.index(b"endheader\n") + len(b"endheader\n")
    skip = data[:end].count(b"\n")
    frame = pd.read_csv(io.BytesIO(data), sep=r"\s+", skiprows=skip)
    return frame.to_csv(index=False)

convert = trc if kind == "trc" else mot
seconds, cpu_seconds = [], []
for _ in range(runs):
    start, cpu_start = time.perf_counter(), time.process_time()
    out = convert()
    seconds.append(time.perf_counter() - start)
    cpu_seconds.append(time.process_time() - cpu_start)
print(f"seconds={statistics.median(seconds):.6f} cpu_seconds={statistics.median(cpu_seconds):.6f} "
      f"output_bytes={len(out)}")
"""


def write_trc(path: Path, rng: np.random.Generator) -> None:
    # Marker trajectories in millimetres: a smooth random walk per coordinate.
    steps = rng.normal(0.0, 1.5, size=(TRC_FRAMES, TRC_MARKERS * 3))
    start = rng.uniform(-1500.0, 1500.0, size=TRC_MARKERS * 3)
    positions = start + np.cumsum(steps, axis=0)
    names = [f"M{m:02d}" for m in range(TRC_MARKERS)]
    header = [
        f"PathFileType\t4\t(X/Y/Z)\t{path.stem}.trc",
        "DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\tOrigDataRate\tOrigDataStartFrame\tOrigNumFrames",
        f"60.00\t60.00\t{TRC_FRAMES}\t{TRC_MARKERS}\tmm\t60.00\t1\t{TRC_FRAMES}",
        "Frame#\tTime\t" + "".join(f"{n}\t\t\t" for n in names).rstrip("\t"),
        "\t\t" + "\t".join(f"{a}{m + 1}" for m in range(TRC_MARKERS) for a in "XYZ"),
    ]
    row_format = "%d\t%.6f\t" + "\t".join(["%.6f"] * (TRC_MARKERS * 3)) + "\n"
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(header) + "\n")
        for frame in range(TRC_FRAMES):
            out.write(row_format % (frame + 1, frame / 60.0, *positions[frame]))


def write_mot(path: Path, rng: np.random.Generator) -> None:
    # Joint angles in degrees and a few translations, as inverse kinematics
    # writes them.
    steps = rng.normal(0.0, 0.2, size=(MOT_ROWS, MOT_COLUMNS - 1))
    values = rng.uniform(-90.0, 90.0, size=MOT_COLUMNS - 1) + np.cumsum(steps, axis=0)
    labels = ["time"] + [f"coordinate_{c:02d}" for c in range(1, MOT_COLUMNS)]
    header = (
        f"Coordinates\nversion=1\nnRows={MOT_ROWS}\nnColumns={MOT_COLUMNS}\ninDegrees=yes\n\n"
        "Units are S.I. units (second, meters, Newtons, ...)\n"
        "If the header above contains a line with 'inDegrees', this indicates whether "
        "rotational values are in degrees (yes) or radians (no).\n\nendheader\n"
    )
    row_format = "\t".join(["%.6f"] * MOT_COLUMNS) + "\n"
    with open(path, "w", newline="\n") as out:
        out.write(header + "\t".join(labels) + "\n")
        for row in range(MOT_ROWS):
            out.write(row_format % (row / 240.0, *values[row]))


def ensure_files(data_dir: Path) -> dict[str, Path]:
    data_dir.mkdir(parents=True, exist_ok=True)
    files = {"trc": data_dir / "bench_markers.trc", "mot": data_dir / "bench_motion.mot"}
    rng = np.random.default_rng(7)
    for kind, writer in (("trc", write_trc), ("mot", write_mot)):
        if not files[kind].exists():
            print(f"generating {files[kind]} ...", flush=True)
            partial = files[kind].with_suffix(".partial")
            writer(partial, rng)
            partial.replace(files[kind])
    return files


def measure(command: list[str]) -> tuple[float, float]:
    """Wall and CPU seconds of one variant's run."""
    done = subprocess.run(h.pinned(command, h.CLIENT_CPU), check=True, capture_output=True, text=True)
    fields = dict(item.split("=") for item in done.stdout.split())
    return float(fields["seconds"]), float(fields["cpu_seconds"])


def summary(values: list[float]) -> str:
    return f"{statistics.median(values):8.2f}  ({min(values):.2f} - {max(values):.2f})"


def convert_driver(build_dir: str) -> Path | None:
    """The kinovel_convert_bench driver of the build, or None (said why)."""
    driver = Path(build_dir) / "benchmarks" / "kinovel_convert_bench"
    if not driver.exists():
        print(f"missing {driver}; build the kinovel_convert_bench target first", file=sys.stderr)
        return None
    return driver


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"), help="CMake build with the driver")
    parser.add_argument("--data-dir", default=str(Path(tempfile.gettempdir()) / "kinovel-bench"),
                        help="where the generated files are kept between runs")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (at least 5)")
    parser.add_argument("--runs", type=int, default=3,
                        help="timed runs inside each driver process; the median counts")
    parser.add_argument("--pandas-runs", type=int, default=1,
                        help="timed runs inside each pandas process (each takes seconds)")
    parser.add_argument("--only", choices=["trc", "mot"], help="benchmark one format")
    args = parser.parse_args()

    driver = convert_driver(args.build_dir)
    if driver is None:
        return 1
    files = ensure_files(Path(args.data_dir))
    kinds = [args.only] if args.only else ["trc", "mot"]
    rounds = max(5, args.rounds)
    has_pandas = subprocess.run([sys.executable, "-c", "import pandas"], capture_output=True).returncode == 0
    if not has_pandas:
        print("pandas is not installed: its variant is left out", flush=True)

    for kind in kinds:
        path = files[kind]
        size_mb = os.path.getsize(path) / 1e6
        variants = {
            "converter": [str(driver), kind, str(path), str(args.runs)],
            "memcpy": [str(driver), "memcpy", str(path), str(args.runs)],
        }
        if has_pandas:
            variants["pandas"] = [sys.executable, "-c", PANDAS_CODE, kind, str(path), str(args.pandas_runs)]
        if kind == "trc":
            variants["memchr-copy"] = [str(driver), "memchr-copy", str(path), str(args.runs)]
        names = list(variants)
        times: dict[str, list[float]] = {name: [] for name in names}
        cpu_times: dict[str, list[float]] = {name: [] for name in names}
        h.header(f"{kind.upper()} to CSV", f"{path.name}: {size_mb:.1f} MB, {rounds} rounds")
        for round_index in range(rounds):
            # Rotate the order so that no variant always runs first.
            order = names[round_index % len(names):] + names[: round_index % len(names)]
            for name in order:
                wall, cpu = measure(variants[name])
                times[name].append(wall)
                cpu_times[name].append(cpu)
            line = "  ".join(f"{name} {times[name][-1]:.3f}s (cpu {cpu_times[name][-1]:.3f}s)" for name in names)
            print(f"  round {round_index + 1}: {line}", flush=True)

        per_round = range(rounds)
        print(f"  {'throughput, MB/s (median)':44s}", end="")
        print("  ".join(f"{name} {size_mb / statistics.median(times[name]):.0f}" for name in names))
        print(f"  {'CPU seconds (median)':44s}", end="")
        print("  ".join(f"{name} {statistics.median(cpu_times[name]):.3f}" for name in names))
        if "pandas" in times:
            print(f"  {'converter speed / pandas speed':44s}"
                  + summary([times["pandas"][r] / times["converter"][r] for r in per_round]))
        memcpy_ratio = [times["converter"][r] / times["memcpy"][r] for r in per_round]
        print(f"  {'converter time / memcpy time':44s}" + summary(memcpy_ratio)
              + "   " + h.verdict(memcpy_ratio, at_most=TARGET_MEMCPY_RATIO[kind]))
        print(f"  {'converter CPU / memcpy CPU':44s}"
              + summary([cpu_times["converter"][r] / cpu_times["memcpy"][r] for r in per_round]))
        if "memchr-copy" in times and "pandas" in times:
            print(f"  {'memchr-copy speed / pandas speed':44s}"
                  + summary([times["pandas"][r] / times["memchr-copy"][r] for r in per_round]))
            print(f"  {'converter speed / memchr-copy speed':44s}"
                  + summary([times["memchr-copy"][r] / times["converter"][r] for r in per_round]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
