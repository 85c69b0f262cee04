#!/usr/bin/env python3
"""The study report: write_report over an export folder of 100 activities,
and one chart drawn as the report draws it against matplotlib's SVG.

The study is made once with the sandbox (10 subjects, 100 recorded and
analysed activities of five types) and exported with its MOT, CSV and
metrics; it is kept in --data-dir between runs. Each round, in fresh
processes:
  report       write_report(export, file): reading every MOT and metrics
               file, the curves, the page; time per activity (wall and CPU)
               and the file's size per activity, against 5 MB for all 100
  chart_svg    one angle chart of the report (10 subjects' normalised
               curves, their mean and ± 1 SD band) as the report's inline SVG
  chart_mpl    the same chart through matplotlib's SVG backend
The two chart variants draw the same arrays; their bytes and times per
chart say what writing the SVG directly saves.
"""

from __future__ import annotations

import io
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import harness as h

SUBJECTS = 10
TYPES = ("counter_movement_jump", "gait", "squats", "sit_to_stand", "drop_jump")
PER_SUBJECT_AND_TYPE = 2  # 10 subjects x 5 types x 2 = 100 activities
TARGET_BYTES = 5_000_000
CHARTS = 20  # charts drawn in one timed run of a chart variant


def make_study(dest: Path) -> int:
    """Records, analyses and exports the study into ``dest``; returns its activities."""
    import kinovel
    from kinovel.export import export_study
    from kinovel.sandbox import Sandbox
    from test_report import record_study  # the tests' study, at this size

    os.environ.setdefault("_KINOVEL_POLL_INTERVAL_MS", "50")
    names = [f"Subject {index + 1:02d}" for index in range(SUBJECTS)]
    plan = [(index, activity_type, PER_SUBJECT_AND_TYPE) for index in range(SUBJECTS) for activity_type in TYPES]
    with Sandbox(speed=50, seed=5) as sandbox:
        service = kinovel.KinovelService(sandbox.api_key)
        count = record_study(service, names, plan, timeout=300)
        summary = export_study(service, dest, include=["kinematics_mot", "kinematics_csv", "metrics"],
                               api_key=sandbox.api_key)
        if not summary.ok:
            raise h.ChildFailed(f"the export failed: {summary.failed[:3]}")
    return count


def study_folder(data_dir: Path) -> Path:
    dest = data_dir / "report-study-100"
    manifest = dest / "manifest.json"
    if manifest.exists():
        files = json.loads(manifest.read_text())["files"]
        if len({f["activity"] for f in files if f["type"] == "kinematics_mot"}) == SUBJECTS * len(TYPES) * \
                PER_SUBJECT_AND_TYPE:
            return dest
    started = time.monotonic()
    count = make_study(dest)
    print(f"  made the study: {count} activities in {time.monotonic() - started:.0f} s", flush=True)
    return dest


def chart_data(export: Path):
    """Ten subjects' knee angles normalised, from the study's gait MOT files."""
    import numpy as np

    from kinovel.data import read_motion
    from kinovel.plot import mean_and_sd, sample_curves

    files = json.loads((export / "manifest.json").read_text())["files"]
    paths = [export / f["path"] for f in files
             if f["type"] == "kinematics_mot" and f.get("activity_type") == "gait"][:SUBJECTS]
    sampled = sample_curves([read_motion(p) for p in paths], "knee_angle_r")
    mean, sd = mean_and_sd(sampled.values)
    return sampled.grid, sampled.values, mean, sd, np


def child(variant: str, config: dict) -> None:
    export = Path(config["export"])
    if variant == "report":
        from kinovel.report import write_report

        out = Path(config["out"])
        with h.Stopwatch() as clock:
            write_report(export, out)
        h.emit({**clock.figures, "bytes": out.stat().st_size})
        return
    grid, curves, mean, sd, np = chart_data(export)
    if variant == "chart_svg":
        from kinovel._report_svg import Band, Chart, Line, palette, render

        colours = palette(len(curves))

        def draw() -> str:
            lines = [Line(grid, row, colour, 0.9, 0.85) for row, colour in zip(curves, colours)]
            lines.append(Line(grid, mean, "#000", 2.2))
            return render(Chart("knee_angle_r", "movement (%)", "degrees", lines,
                                [Band(grid, mean - sd, mean + sd, "#000", 0.15)], width=340, height=220,
                                x_range=(0.0, 100.0)))
    else:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        from kinovel.data import distinct_colours

        colours = distinct_colours(len(curves))

        def draw() -> str:
            figure, ax = plt.subplots(figsize=(3.4, 2.2), dpi=100)
            for row, colour in zip(curves, colours):
                ax.plot(grid, row, color=colour, linewidth=0.9, alpha=0.85)
            ax.fill_between(grid, mean - sd, mean + sd, color="black", alpha=0.15, linewidth=0)
            ax.plot(grid, mean, color="black", linewidth=2.2)
            ax.set(title="knee_angle_r", xlabel="movement (%)", ylabel="degrees", xlim=(0, 100))
            ax.grid(True, color="#e4e4e4")
            out = io.StringIO()
            figure.savefig(out, format="svg")
            plt.close(figure)
            return out.getvalue()

    draw()  # the first draw loads fonts and caches; each variant pays it outside the clock
    with h.Stopwatch() as clock:
        sizes = [len(draw().encode("utf-8")) for _ in range(CHARTS)]
    h.emit({**clock.figures, "bytes": statistics.median(sizes), "charts": CHARTS})


def main() -> int:
    parser = h.common_arguments(__doc__ or "", rounds=3)
    parser.add_argument("--data-dir", default=str(Path(tempfile.gettempdir()) / "kinovel-bench"),
                        help="where the study is kept between runs")
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0
    script = str(Path(__file__).resolve())
    export = study_folder(Path(args.data_dir))
    activities = len({f["activity"] for f in json.loads((export / "manifest.json").read_text())["files"]})
    scratch = Path(tempfile.mkdtemp(prefix="kinovel-bench-report-"))
    config = {"export": str(export), "out": str(scratch / "report.html")}
    h.header("Study report", f"an export folder of {activities} activities (MOT, CSV, metrics); "
                             f"{args.rounds} rounds, each variant in a fresh process")
    results = h.interleave({name: (lambda name=name: h.python_child(script, name, config))
                            for name in ("report", "chart_svg", "chart_mpl")},
                           args.rounds, label="report", verbose=args.verbose,
                           describe=lambda name, r: f"{name} {r['seconds']:.3f}s")
    report = results["report"]
    h.row("write_report per activity, wall", h.spread([r["seconds"] / activities * 1000 for r in report], 2, " ms"))
    h.row("write_report per activity, CPU", h.spread([r["cpu_seconds"] / activities * 1000 for r in report], 2,
                                                    " ms"))
    sizes = [r["bytes"] for r in report]
    h.row("HTML per activity", h.spread([s / activities / 1024 for s in sizes], 1, " KiB"))
    h.row(f"HTML for {activities} activities", h.spread([s / 1e6 for s in sizes], 2, " MB"),
          h.verdict([s / 1e6 for s in sizes], at_most=TARGET_BYTES / 1e6, unit=" MB"))
    for name, label in (("chart_svg", "chart, the report's SVG"), ("chart_mpl", "chart, matplotlib's SVG")):
        runs = results[name]
        h.row(f"{label}, wall", h.spread([r["seconds"] / r["charts"] * 1000 for r in runs], 2, " ms"))
        h.row(f"{label}, CPU", h.spread([r["cpu_seconds"] / r["charts"] * 1000 for r in runs], 2, " ms"))
        h.row(f"{label}, size", h.spread([r["bytes"] / 1024 for r in runs], 1, " KiB"))
    ratio = h.per_round(results, lambda i: results["chart_mpl"][i]["bytes"] / results["chart_svg"][i]["bytes"])
    h.row("matplotlib's bytes / the report's", h.spread(ratio, 1, "x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
