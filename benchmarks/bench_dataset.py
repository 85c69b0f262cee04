#!/usr/bin/env python3
"""Study dataset: build_dataset over a rate-limited host, locally and on a dask cluster.

A study of 64 activities, each with a 4 MB MOT and an 8 MB TRC of realistic
text, is served by a local nginx that limits every connection to 64 MiB/s.
Each round, in fresh processes:
  local    build_dataset(jobs=4) into a fresh folder: every file fetched,
           parsed, written as Parquet, listed
  alone    the same conversion without the service: read_motion and
           pyarrow.parquet.write_table of the same tables, from files in memory
  cluster  build_dataset(client=...) on a LocalCluster of 2 worker processes

Figures: local wall against bytes / (jobs x 64 MiB/s); CPU per source MB of
local against alone (user + system, all threads of the process); peak resident
memory (VmHWM, interpreter included) against jobs x (largest activity x 3) +
100 MiB; the cluster's wall beside the local one and the bytes that crossed
the scheduler for the client (the pickled tasks sent and summaries received)
against the source bytes; the Parquet files' size against the source text.
The cluster's CPU is spread over its worker processes and not compared.
"""

from __future__ import annotations

import json
import math
import os
import pickle
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

import harness as h

ACTIVITIES = 64
MOT_BYTES = 4_000_000
TRC_BYTES = 8_000_000
RATE_MIB_S = 64
JOBS = 4
WORKERS = 2
TARGET_WALL_RATIO = 1.3
TARGET_CPU_RATIO = 1.2
TARGET_SCHEDULER_SHARE = 0.01
MEMORY_ALLOWANCE_MIB = 100
SUBJECT = 7

COORDINATES = ["pelvis_tilt", "pelvis_list", "pelvis_rotation", "pelvis_tx", "pelvis_ty", "pelvis_tz"] + [
    f"{joint}_{side}" for side in "rl" for joint in (
        "hip_flexion", "hip_adduction", "hip_rotation", "knee_angle", "ankle_angle", "subtalar_angle", "mtp_angle",
        "arm_flex", "arm_add", "arm_rot", "elbow_flex", "pro_sup", "wrist_flex", "wrist_dev")] + [
    "lumbar_extension", "lumbar_bending", "lumbar_rotation"]
MARKERS = [f"M{i:02d}" for i in range(22)]


# --- the study's files -----------------------------------------------------------------------

def _signal(rng: random.Random, rows: int, scale: float) -> list[float]:
    phase, period = rng.random() * 6.28, rng.uniform(80, 160)
    return [scale * math.sin(phase + 6.283 * i / period) + rng.gauss(0, scale / 50) for i in range(rows)]


def mot_text(size: int) -> bytes:
    rng = random.Random(3)
    header = ("Coordinates\nversion=1\nnRows={rows}\nnColumns={columns}\ninDegrees=yes\n\nendheader\n"
              + "\t".join(["time", *COORDINATES]) + "\n")
    rows = size // 10 // len(COORDINATES)  # more than enough; cut to size below
    columns = [_signal(rng, rows, 0.5 if name.endswith(("_tx", "_ty", "_tz")) else 40.0) for name in COORDINATES]
    lines = []
    for i in range(rows):
        lines.append("\t".join([f"{i / 100:.2f}", *(f"{column[i]:.6f}" for column in columns)]) + "\n")
    body = "".join(lines).encode()
    head = header.format(rows=0, columns=len(COORDINATES) + 1).encode()
    body = body[:size - len(head)].rsplit(b"\n", 1)[0] + b"\n"
    return header.format(rows=body.count(b"\n"), columns=len(COORDINATES) + 1).encode() + body


def trc_text(size: int) -> bytes:
    rng = random.Random(4)
    row_bytes = 14 + 3 * 85 * len(MARKERS) // 10  # a cell is "-0.12345" and a tab, or shorter
    rows = size // row_bytes
    columns = [_signal(rng, rows, 1.0) for _ in range(3 * len(MARKERS))]
    lines = ["PathFileType\t4\t(X/Y/Z)\tmarkers.trc\n",
             "DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\tOrigDataRate\tOrigDataStartFrame\tOrigNumFrames\n",
             f"100.00\t100.00\t{rows}\t{len(MARKERS)}\tm\t100.00\t1\t{rows}\n",
             "\t".join(["Frame#", "Time"] + [f"{m}\t\t" for m in MARKERS]).rstrip("\t") + "\n",
             "\t".join(["", ""] + [f"X{i}\tY{i}\tZ{i}" for i in range(1, len(MARKERS) + 1)]) + "\n", "\n"]
    for i in range(rows):
        lines.append("\t".join([str(i + 1), f"{i / 100:.5f}", *(f"{column[i]:.5f}" for column in columns)]) + "\n")
    return "".join(lines).encode()


def serve_study(server: h.NginxServer, scratch: Path) -> tuple[int, int]:
    rng = random.Random(29)
    mot, trc = mot_text(MOT_BYTES), trc_text(TRC_BYTES)
    (scratch / "source.mot").write_bytes(mot)
    (scratch / "source.trc").write_bytes(trc)
    sources = {"ik_results": server.put("/media/source.mot", mot) and server.file_for("/media/source.mot"),
               "marker_data": server.put("/media/source.trc", trc) and server.file_for("/media/source.trc")}
    session_id = h.uid(rng)
    trials = []
    for index in range(ACTIVITIES):
        trial_id = h.uid(rng)
        results = []
        for number, (tag, source) in enumerate(sources.items()):
            path = f"/media/{trial_id}/{tag}"
            link = server.file_for(path)
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(source)  # one file in the page cache behind every URL
            results.append({"id": index * 10 + number, "trial": trial_id, "tag": tag, "media": server.url(path)})
        trial = {"id": trial_id, "session": session_id, "name": f"walk-{index + 1}", "status": "done",
                 "videos": [], "results": results, "tags": ["baseline"], "activity_type": {"id": 2},
                 "created_at": "2026-01-01T00:00:00Z"}
        server.put_json(f"/api/v2/activities/{trial_id}/", trial)
        server.put_json(f"/api/v2/activities/{trial_id}/metrics/", {
            "activity_id": trial_id, "activity_type_id": 2, "groups": [{"name": "Kinematics", "description": None,
            "metrics": [{"name": "Peak knee flexion", "description": "degrees", "bilateral": True,
                         "value_left": 61.5, "value_right": 60.1}]}]})
        trials.append(trial)
    session = {"id": session_id, "user": 1, "public": False, "name": "Dataset study", "sessionName": "ses-0001",
               "qrcode": None, "trials": trials, "subject": SUBJECT, "trials_count": len(trials)}
    server.put_json(f"/api/v2/sessions/{session_id}/", session)
    server.put_json("/api/v2/sessions/valid/", [session])
    server.put_json("/api/v2/subjects/", {"subjects": [{
        "id": SUBJECT, "name": "Ana Lima", "weight": 61.5, "height": 168.0, "age": 30, "birth_year": 1996,
        "gender": "woman", "sex_at_birth": "woman", "characteristics": ""}]})
    return len(mot), len(trc)


# --- the measured children -------------------------------------------------------------------

def _written(dest: str) -> dict:
    files = json.loads((Path(dest) / "manifest.json").read_text())["files"]
    motion = [entry for path, entry in files.items() if "/" in path]
    return {"files": len(motion), "source_bytes": sum(e["source_bytes"] for e in motion),
            "parquet_bytes": sum(e["bytes"] for e in motion)}


def child(variant: str, config: dict) -> None:
    import kinovel
    from kinovel.dataset import build_dataset

    os.environ["KINOVEL_API_KEY"] = h.API_KEY
    if variant == "alone":
        child_alone(config)
        return
    service = kinovel.KinovelService(h.API_KEY)
    if variant == "fetch":
        child_fetch(service, config)
        return
    if variant == "local":
        with h.Stopwatch() as clock:
            summary = build_dataset(service, config["dest"], api_key=h.API_KEY, jobs=config["jobs"])
        if not summary.ok:
            raise SystemExit(f"build failed: {summary.failed[:2]}")
        h.emit({**clock.figures, "peak": h.peak_rss_bytes(), **_written(config["dest"])})
        return
    from dask import distributed

    with distributed.LocalCluster(n_workers=0, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        for count in range(1, WORKERS + 1):  # one at a time: see tests/test_dask.py
            cluster.scale(count)
            client.wait_for_workers(count, timeout=120)
        traffic = _count_client_traffic(client)
        with h.Stopwatch() as clock:
            summary = build_dataset(service, config["dest"], client=client)
    if not summary.ok:
        raise SystemExit(f"build failed: {summary.failed[:2]}")
    h.emit({**clock.figures, "scheduler_bytes": traffic["bytes"], **_written(config["dest"])})


def _count_client_traffic(client) -> dict:
    """Counts the pickled size of every task the client submits and every result it gathers."""
    from kinovel import _dataset_work

    traffic = {"bytes": 0}
    original_map = client.map

    def counted_map(function, *iterables, **kwargs):
        for job in iterables[0]:
            traffic["bytes"] += len(pickle.dumps((function, job, kwargs)))
        futures = original_map(function, *iterables, **kwargs)
        for future in futures:
            future.add_done_callback(lambda f: traffic.__setitem__(
                "bytes", traffic["bytes"] + len(pickle.dumps(f.result()))) if f.status == "finished" else None)
        return futures

    client.map = counted_map
    assert _dataset_work.dask_task  # the function the build maps
    return traffic


def child_fetch(service, config: dict) -> None:
    """The build's downloads alone: the same files on as many threads, each with its own service."""
    import queue
    import threading

    import kinovel

    activities = queue.SimpleQueue()
    for session in service.session_list():
        for activity in service.get_session(session.id).activities:
            activities.put(activity.id)
    fetched = []

    def work() -> None:
        own = kinovel.KinovelService(h.API_KEY)
        while True:
            try:
                activity_id = activities.get_nowait()
            except queue.Empty:
                return
            activity = own.fetch_activity(activity_id)
            for source in ("kinematics_mot", "markers_trc"):
                fetched.append(sum(len(item.data) for item in own.motion_data_for_activity(activity, [source])))

    with h.Stopwatch() as clock:
        threads = [threading.Thread(target=work) for _ in range(config["jobs"])]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    h.emit({**clock.figures, "source_bytes": sum(fetched)})


def child_alone(config: dict) -> None:
    from kinovel._dataset_tables import motion_arrow, parquet_bytes
    from kinovel.data import read_motion

    sources = [(Path(config["mot"]).read_bytes(), "mot"), (Path(config["trc"]).read_bytes(), "trc")]
    with h.Stopwatch() as clock:
        for index in range(ACTIVITIES):
            for data, source in sources:
                table = read_motion(data, format=source)
                parquet_bytes(motion_arrow(table, f"activity-{index}", "session", source, "0" * 64))
    h.emit(clock.figures)


# --- the driver --------------------------------------------------------------------------------

def main() -> int:
    parser = h.common_arguments(__doc__, rounds=3)
    parser.add_argument("--jobs", type=int, default=JOBS)
    parser.add_argument("--no-cluster", action="store_true", help="leave out the dask cluster")
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0
    if h.skipped_without("bench_dataset", "session_list", "get_session", "fetch_activity", "motion_data_for_activity"):
        return 2
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        print("bench_dataset: skipped, pyarrow is not installed (kinovel[dataset])", file=sys.stderr)
        return 2

    script = str(Path(__file__).resolve())
    rows: dict[str, list[float]] = {}

    def add(name: str, value: float) -> None:
        rows.setdefault(name, []).append(value)

    with h.NginxServer(limit_rate=f"{RATE_MIB_S}m") as server, \
            tempfile.TemporaryDirectory(prefix="kinovel-bench-dataset-") as scratch_name:
        scratch = Path(scratch_name)
        mot_bytes, trc_bytes = serve_study(server, scratch)
        total = ACTIVITIES * (mot_bytes + trc_bytes)
        h.header(f"Study dataset: build_dataset --jobs {args.jobs}",
                 f"{ACTIVITIES} activities x (MOT {mot_bytes / 1e6:.1f} MB + TRC {trc_bytes / 1e6:.1f} MB) = "
                 f"{total / h.MIB:.0f} MiB, {RATE_MIB_S} MiB/s per connection, {args.rounds} rounds")
        bound = total / (args.jobs * RATE_MIB_S * h.MIB)
        allowance = args.jobs * 3 * (mot_bytes + trc_bytes) + MEMORY_ALLOWANCE_MIB * h.MIB
        source_mb = total / 1e6
        variants = {
            "local": lambda: h.expect(h.python_child(script, "local", {"dest": str(scratch / "local"), "jobs": args.jobs},
                                                     base_url=server.base_url), "source_bytes", total),
            "alone": lambda: h.python_child(script, "alone", {"mot": str(scratch / "source.mot"),
                                                              "trc": str(scratch / "source.trc")}),
            "fetch": lambda: h.expect(h.python_child(script, "fetch", {"jobs": args.jobs}, base_url=server.base_url),
                                      "source_bytes", total),
        }
        if not args.no_cluster:
            variants["cluster"] = lambda: h.expect(h.python_child(script, "cluster", {"dest": str(scratch / "cluster")},
                                                                  base_url=server.base_url), "source_bytes", total)
        for round_index in range(args.rounds):
            results = h.interleave(variants, 1, label="dataset")
            local, alone = results["local"][0], results["alone"][0]
            add("local s", local["seconds"])
            add("local cpu s", local["cpu_seconds"])
            add("wall / bound", local["seconds"] / bound)
            add("local cpu ms / MB", 1000 * local["cpu_seconds"] / source_mb)
            add("alone s", alone["seconds"])
            add("alone cpu ms / MB", 1000 * alone["cpu_seconds"] / source_mb)
            add("cpu ratio", local["cpu_seconds"] / alone["cpu_seconds"])
            fetch = results["fetch"][0]
            add("fetch s", fetch["seconds"])
            add("fetch cpu ms / MB", 1000 * fetch["cpu_seconds"] / source_mb)
            add("cpu ratio with fetch", local["cpu_seconds"] / (alone["cpu_seconds"] + fetch["cpu_seconds"]))
            add("peak MiB", local["peak"] / h.MIB)
            add("peak / allowance", local["peak"] / allowance)
            add("parquet / source", local["parquet_bytes"] / local["source_bytes"])
            if "cluster" in results:
                cluster = results["cluster"][0]
                add("cluster s", cluster["seconds"])
                add("cluster / local", cluster["seconds"] / local["seconds"])
                add("scheduler share", cluster["scheduler_bytes"] / total)
                add("scheduler KiB", cluster["scheduler_bytes"] / 1024)
            for folder in ("local", "cluster"):
                shutil.rmtree(scratch / folder, ignore_errors=True)
            if args.verbose:
                print(f"    round {round_index + 1}: " + "  ".join(f"{k} {v[-1]:.3f}" for k, v in rows.items()),
                      flush=True)
            time.sleep(0.2)

    h.row("local build (wall)", h.spread(rows["local s"], unit=" s"), f"bound {bound:.2f} s")
    h.row("local build (CPU, all threads)", h.spread(rows["local cpu s"], unit=" s"))
    h.row("wall / (bytes / (jobs x rate))", h.spread(rows["wall / bound"], unit="x"),
          h.verdict(rows["wall / bound"], at_most=TARGET_WALL_RATIO))
    h.row("CPU per source MB: build", h.spread(rows["local cpu ms / MB"], unit=" ms"))
    h.row("CPU per source MB: read + write alone", h.spread(rows["alone cpu ms / MB"], unit=" ms"),
          f"wall {h.spread(rows['alone s'], unit=' s')}")
    h.row("CPU build / alone", h.spread(rows["cpu ratio"], unit="x"),
          h.verdict(rows["cpu ratio"], at_most=TARGET_CPU_RATIO))
    h.row("CPU per source MB: the downloads alone", h.spread(rows["fetch cpu ms / MB"], unit=" ms"),
          f"wall {h.spread(rows['fetch s'], unit=' s')}")
    h.row("CPU build / (downloads + read + write)", h.spread(rows["cpu ratio with fetch"], unit="x"))
    h.row("peak resident memory", h.spread(rows["peak MiB"], digits=0, unit=" MiB"))
    h.row("peak / (jobs x 3 x activity + 100 MiB)", h.spread(rows["peak / allowance"], unit="x"),
          h.verdict(rows["peak / allowance"], at_most=1.0))
    h.row("Parquet bytes / source text", h.spread(rows["parquet / source"], digits=3, unit="x"))
    if "cluster s" in rows:
        h.row(f"cluster of {WORKERS} processes (wall)", h.spread(rows["cluster s"], unit=" s"))
        h.row("cluster wall / local wall", h.spread(rows["cluster / local"], unit="x"))
        h.row("through the scheduler", h.spread(rows["scheduler KiB"], digits=0, unit=" KiB"))
        h.row("scheduler bytes / source bytes", h.spread([100 * v for v in rows["scheduler share"]], digits=3,
                                                          unit=" %"),
              h.verdict([100 * v for v in rows["scheduler share"]], at_most=100 * TARGET_SCHEDULER_SHARE, unit=" %"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
