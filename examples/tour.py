"""A tour of the kinovel SDK, offline, against the local sandbox service.

Starts the sandbox (python -m kinovel.sandbox) in a child process, points the
SDK at it and walks through a whole capture: subject and session, camera and
subject calibration, a recording followed to the end of its processing,
kinematics as CSV with a plot of one joint angle, an analysis and its metrics,
a session archive, an import of activities, an external file, and last an
export of the session to a folder, file by file.

    python3 examples/tour.py [--speed F] [--out DIR]

--speed (or KINOVEL_TOUR_SPEED) makes the sandbox's clock run faster; the
calibrations still poll once a second, as the SDK does with the real service.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import tempfile
import time
import zipfile
from typing import Callable

import kinovel
from kinovel.data import metrics_table, read_motion
from kinovel.export import ExportEvent, FileFinished, export_study
from kinovel.sandbox import Sandbox
from kinovel.waiters import MIN_INTERVAL_S, wait_for_activity, wait_for_analysis, wait_for_archive

JOINT = "knee_angle_r"


def show_status(prefix: str) -> Callable[[object], None]:
    """A status callback that prints each progress report once it changes."""
    last: list[str | None] = [None]

    def callback(status: object) -> None:
        fields = {name: getattr(status, name) for name in ("uploaded", "total", "percent", "trial", "session_id")
                  if hasattr(status, name)}
        text = type(status).__name__ + (" " + ", ".join(f"{k}={v}" for k, v in fields.items()) if fields else "")
        if text != last[0]:
            print(f"  {prefix}: {text}", flush=True)
            last[0] = text

    return callback


def show_export(event: ExportEvent) -> None:
    """Prints each file of an export once it is written (or why it failed)."""
    if isinstance(event, FileFinished) and event.outcome in ("written", "failed"):
        what = ", ".join(event.paths) or f"{event.file.type} of {event.file.activity}"
        detail = f"{event.bytes / 1024:.1f} KiB" if event.outcome == "written" else f"failed: {event.error}"
        print(f"  {what} ({detail})", flush=True)


def plot_joint(kinematics: kinovel.MotionData, joint: str, png: pathlib.Path) -> bool:
    """Plots one joint angle over time; False when pandas or matplotlib is not installed."""
    try:
        angles = read_motion(kinematics).to_pandas()[joint]
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, axes = plt.subplots(figsize=(7, 3.5))
    angles.plot(ax=axes)
    axes.set(xlabel="time (s)", ylabel=f"{joint} (degrees)", title=f"{joint} over time")
    figure.tight_layout()
    figure.savefig(png, dpi=100)
    plt.close(figure)
    return True


def tour(service: kinovel.KinovelService, speed: float, out: pathlib.Path,
         api_key: str | None = None) -> dict[str, pathlib.Path | None]:
    pause = max(MIN_INTERVAL_S, 0.5 / speed)  # the waiters poll no faster

    print("== Subject and session")
    subject = service.create_subject(kinovel.SubjectParameters(
        "Ana Lima", 61.5, 168, birth_year=1996, sex_at_birth="woman", gender="woman"))
    print(f"  subject #{subject.id} {subject.name}, {subject.height:.0f} cm")
    session = service.create_session()
    service.configure_session(session, "fps_60", "lai_uhlrich_2022", "upright_standing_pose", "v1_0",
                              kinovel.FilterFrequencyHz(12), "share_processed_data")
    print(f"  session {session.id} configured: 60 fps, filter 12 Hz")

    print("== Calibration")
    service.calibrate_camera(session, kinovel.CheckerboardDetails(5, 4, 35, "perpendicular"),
                             show_status("cameras"))
    service.calibrate_subject(subject, session, show_status("subject"))

    print("== Recording")
    activity = service.start_recording("Counter-movement jump 1", session, activity_type="counter_movement_jump",
                                       framerate="fps_60", tags=["baseline"])
    print(f"  recording {activity.name!r} ({activity.id})")
    time.sleep(min(1.5, 1.5 / speed))
    service.stop_recording(session)
    activity = wait_for_activity(service, activity, timeout=60, interval=pause, on_status=show_status("processing"))
    print(f"  {len(activity.videos)} videos, results: {sorted({r.tag for r in activity.results if r.tag})}")

    print("== Kinematics")
    (kinematics,) = service.motion_data_for_activity(activity, [kinovel.MotionDataType.KINEMATICS_CSV])
    csv_path = out / "kinematics.csv"
    csv_path.write_bytes(kinematics.data)
    header, rows = kinematics.data.split(b"\n", 1)[0].decode(), kinematics.data.count(b"\n") - 1
    print(f"  {csv_path.name}: {rows} rows of {header[:60]}...")
    png: pathlib.Path | None = out / f"{JOINT}.png"
    if not plot_joint(kinematics, JOINT, out / f"{JOINT}.png"):
        png = None
        print("  (pandas or matplotlib is not installed: pip install 'kinovel[pandas,plot]' for the plot)")

    print("== Analysis")
    task = service.start_analysis("counter_movement_jump", activity, session)
    wait_for_analysis(service, task, timeout=60, interval=pause, on_status=show_status("analysis"))
    metrics = service.activity_metrics(activity.id)
    if metrics is None:
        raise RuntimeError("the analysis completed without metrics")
    try:
        table = metrics_table(metrics)
    except ImportError:
        print("  (pandas is not installed: pip install 'kinovel[pandas]' for the metrics table)")
    else:
        for line in table[["group", "metric", "side", "value"]].to_string(index=False).splitlines():
            print(f"  {line}")

    print("== Archive")
    archive = service.prepare_archive(session, True)
    wait_for_archive(service, archive, timeout=60, interval=pause, on_status=show_status("archive"))
    archive_path = out / "session-archive.zip"
    archive_path.write_bytes(service.archive_data(archive))
    with zipfile.ZipFile(archive_path) as packed:
        names = packed.namelist()
    print(f"  {archive_path.name}: {len(names)} files")
    for name in names[:8]:
        print(f"    {name}")
    if len(names) > 8:
        print(f"    ... and {len(names) - 8} more")

    print("== Import")
    # The recorded videos stand in for files recorded elsewhere.
    videos = [{"video": v.video, "device_id": f"imported-{i}", "parameters": {"fps": 60}}
              for i, v in enumerate(activity.videos) if v.video]
    activities = [{"name": "neutral", "videos": videos},
                  {"name": "Squat 1", "activity_type": "squats", "meta": {"set": 1}, "videos": videos}]
    imported = service.import_session(json.dumps(activities), subject, status_callback=show_status("import"))
    print(f"  new session {imported.id}: " + ", ".join(f"{a.name!r} ({a.status})" for a in imported.activities))

    print("== External file")
    samples = "time,ax,ay,az\n" + "".join(f"{i / 100:.2f},0.0,9.81,{0.1 * (i % 7):.1f}\n" for i in range(50))
    updated = service.add_motion_data_to_activity(activity, [
        kinovel.ExternalResultFile.tagged("imu_accelerometer", "csv", samples.encode())])
    (attached,) = [r for r in updated.results if r.tag == "imu_accelerometer"]
    print(f"  attached under tag {attached.tag!r}")
    (back,) = service.motion_data_for_activity(updated, [kinovel.MotionDataType.tagged("imu_accelerometer")])
    print(f"  read back: {len(back.data)} bytes, same as sent: {back.data == samples.encode()}")

    print("== Export")
    export_folder = out / "export"
    summary = export_study(service, export_folder, sessions=[session],
                           include=["kinematics_csv", "markers_trc", "metrics", "report"],
                           api_key=api_key, progress=show_export)
    print(f"  {len(summary.written)} files written, {len(summary.skipped)} already there (an earlier run), "
          f"{len(summary.unavailable)} types the other activities lack; listed in {export_folder / 'manifest.json'}")

    print("== Written")
    if png is not None:
        print(f"  plot:    {png}")
    print(f"  archive: {archive_path}")
    print(f"  export:  {export_folder}")
    return {"png": png, "archive": archive_path, "csv": csv_path, "export": export_folder}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", type=float, default=float(os.environ.get("KINOVEL_TOUR_SPEED", "1")),
                        help="how fast the sandbox's clock runs (default 1, or KINOVEL_TOUR_SPEED)")
    parser.add_argument("--out", type=pathlib.Path,
                        help="folder for the CSV, the plot and the archive (default: a new temporary folder)")
    options = parser.parse_args(argv)
    if options.out is None:
        options.out = pathlib.Path(tempfile.mkdtemp(prefix="kinovel-tour-"))
    options.out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    with Sandbox(speed=options.speed, seed=7) as sandbox:
        print(f"Sandbox at {sandbox.base_url} (key {sandbox.api_key[:6]}...)")
        tour(kinovel.KinovelService(sandbox.api_key), options.speed, options.out.resolve(), sandbox.api_key)
    print(f"Done in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
