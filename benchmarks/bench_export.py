#!/usr/bin/env python3
"""Study export: `kinovel export DEST --jobs 4` over a rate-limited host, then again to resume.

A study of 8 activities with 4 result files of 32 MiB each (1 GiB) is served
by a local nginx that limits every connection to 64 MiB/s, as a distant host
would. Each round, in a fresh process running the command's own code
(kinovel.cli.main):
  export   a fresh folder: every file fetched, hashed, written, listed
  resume   the same command again: the manifest and the disk agree, so
           nothing is fetched

Transfers in flight come from nginx's log (start and end of every file
request): the most at any moment, and the time-weighted mean over the
export. The bound is total bytes / (most in flight x 64 MiB/s): the time the
export would take if hashing, writing and the manifest all hid behind the
transfers. Peak memory is the process's resident high-water mark (VmHWM),
interpreter included, against in flight x largest file + 100 MiB. The peak
per transfer in flight (B10) is that mark less the one reached before the
export began (the interpreter with the package imported), divided by the
most transfers in flight: a file's size while each transfer is held whole,
a buffer's once transfers stream into their files. CPU time is the
process's user + system time, all threads.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

import harness as h

ACTIVITIES = 8
FILE_MIB = 32
RATE_MIB_S = 64
JOBS = 4
TYPES = {"markers_trc": "marker_data", "kinematics_mot": "ik_results", "model": "opensim_model",
         "animation": "visualizerTransforms-json"}
TARGET_BOUND_RATIO = 1.25
TARGET_RESUME_S = 2.0
MEMORY_ALLOWANCE_MIB = 100
# A transfer streamed into its file holds libcurl's largest receive buffer (10 MiB), whatever the file's size.
TARGET_PER_TRANSFER_MIB = 16


def child(variant: str, config: dict) -> None:
    from kinovel import cli

    os.environ["KINOVEL_API_KEY"] = h.API_KEY
    before = h.peak_rss_bytes()
    arguments = ["export", config["dest"], "--jobs", str(config["jobs"]), "--quiet"]
    for type_name in TYPES:
        arguments += ["--include", type_name]
    with h.Stopwatch() as clock:
        status = cli.main(arguments)
    if status != 0:
        raise SystemExit(f"kinovel export exited with {status}")
    manifest = json.loads((Path(config["dest"]) / "manifest.json").read_text())["files"]
    h.emit({**clock.figures, "peak": h.peak_rss_bytes(), "peak_before": before, "files": len(manifest),
            "bytes": sum(f["bytes"] for f in manifest)})


def transfers_since(log: Path, offset: int) -> tuple[list[tuple[float, float, int]], int]:
    """(start, end, bytes) of every media request logged after `offset`, and the new offset."""
    with open(log, "rb") as lines:
        lines.seek(offset)
        text = lines.read()
    spans = []
    for line in text.decode().splitlines():
        end, duration, size, uri = line.split()
        if uri.startswith("/media/"):
            spans.append((float(end) - float(duration), float(end), int(size)))
    return spans, offset + len(text)


def in_flight(spans: list[tuple[float, float, int]]) -> tuple[int, float]:
    """The most transfers at one moment, and the mean over the first start to the last end."""
    if not spans:
        return 0, 0.0
    edges = sorted([(start, 1) for start, _, _ in spans] + [(end, -1) for _, end, _ in spans])
    current = most = 0
    for _, step in edges:
        current += step
        most = max(most, current)
    window = max(end for _, end, _ in spans) - min(start for start, _, _ in spans)
    return most, sum(end - start for start, end, _ in spans) / window if window > 0 else float(most)


def serve_study(server: h.NginxServer, file_bytes: int) -> None:
    rng = random.Random(11)
    source = server.put_sized("/media/source.bin", file_bytes)
    session_id = h.uid(rng)
    trials = []
    for index in range(ACTIVITIES):
        trial_id = h.uid(rng)
        results = []
        for number, tag in enumerate(TYPES.values()):
            path = f"/media/{trial_id}/{tag}.bin"
            link = server.file_for(path)
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(source)  # one file in the page cache behind every URL
            results.append({"id": index * 10 + number, "trial": trial_id, "tag": tag, "media": server.url(path)})
        trial = {"id": trial_id, "session": session_id, "name": f"jump-{index + 1}", "status": "done",
                 "videos": [], "results": results, "tags": [], "created_at": "2026-01-01T00:00:00Z"}
        server.put_json(f"/api/v2/activities/{trial_id}/", trial)
        trials.append(trial)
    session = {"id": session_id, "user": 1, "public": False, "name": "Export study", "sessionName": "ses-0001",
               "qrcode": None, "trials": trials, "subject": 7, "trials_count": len(trials)}
    server.put_json(f"/api/v2/sessions/{session_id}/", session)
    server.put_json("/api/v2/sessions/valid/", [session])


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=3)
    parser.add_argument("--jobs", type=int, default=JOBS)
    parser.add_argument("--file-mib", type=int, default=FILE_MIB)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_export", "session_list", "get_session", "fetch_activity", "motion_data_for_activity"):
        return 2
    script = str(Path(__file__).resolve())
    file_bytes = args.file_mib * h.MIB
    total = ACTIVITIES * len(TYPES) * file_bytes
    rows: dict[str, list[float]] = {name: [] for name in (
        "export s", "export cpu s", "most in flight", "mean in flight", "wall / bound", "peak MiB",
        "peak / allowance", "peak per transfer MiB", "resume s", "resume cpu s", "resume bytes fetched")}

    with h.NginxServer(limit_rate=f"{RATE_MIB_S}m", transfer_log=True) as server, \
            tempfile.TemporaryDirectory(prefix="kinovel-bench-export-") as scratch:
        serve_study(server, file_bytes)
        h.header("Study export: kinovel export --jobs {}".format(args.jobs),
                 f"{ACTIVITIES} activities x {len(TYPES)} files x {args.file_mib} MiB = {total // h.MIB} MiB, "
                 f"{RATE_MIB_S} MiB/s per connection, {args.rounds} rounds")
        offset = 0
        for round_index in range(args.rounds):
            dest = Path(scratch) / f"round-{round_index}"
            config = {"dest": str(dest), "jobs": args.jobs}
            first = h.expect(h.python_child(script, "export", config, base_url=server.base_url), "bytes", total)
            time.sleep(0.2)  # nginx writes its log line after the last byte
            spans, offset = transfers_since(server.log_path, offset)
            most, mean = in_flight(spans)
            bound = total / (max(most, 1) * RATE_MIB_S * h.MIB)
            second = h.expect(h.python_child(script, "resume", config, base_url=server.base_url), "bytes", total)
            time.sleep(0.2)
            resumed, offset = transfers_since(server.log_path, offset)
            shutil.rmtree(dest)
            allowance = most * file_bytes + MEMORY_ALLOWANCE_MIB * h.MIB
            figures = {"export s": first["seconds"], "export cpu s": first["cpu_seconds"], "most in flight": most,
                       "mean in flight": mean, "wall / bound": first["seconds"] / bound,
                       "peak MiB": first["peak"] / h.MIB, "peak / allowance": first["peak"] / allowance,
                       "peak per transfer MiB": (first["peak"] - first["peak_before"]) / max(most, 1) / h.MIB,
                       "resume s": second["seconds"], "resume cpu s": second["cpu_seconds"],
                       "resume bytes fetched": sum(size for _, _, size in resumed)}
            for name, value in figures.items():
                rows[name].append(value)
            if args.verbose:
                print("    round {}: ".format(round_index + 1)
                      + "  ".join(f"{name} {value:.2f}" for name, value in figures.items()), flush=True)

    h.row("export seconds (wall)", h.spread(rows["export s"], unit=" s"))
    h.row("export seconds (CPU, all threads)", h.spread(rows["export cpu s"], unit=" s"))
    h.row("transfers in flight (most)", h.spread(rows["most in flight"], digits=0),
          f"jobs {args.jobs}")
    h.row("transfers in flight (mean)", h.spread(rows["mean in flight"]))
    h.row("wall / (bytes / (in flight x rate))", h.spread(rows["wall / bound"], unit="x"),
          h.verdict(rows["wall / bound"], at_most=TARGET_BOUND_RATIO))
    h.row("peak resident memory", h.spread(rows["peak MiB"], digits=0, unit=" MiB"))
    h.row("peak / (in flight x file + 100 MiB)", h.spread(rows["peak / allowance"], unit="x"),
          h.verdict(rows["peak / allowance"], at_most=1.0))
    h.row("B10 peak per transfer in flight", h.spread(rows["peak per transfer MiB"], digits=1, unit=" MiB"),
          f"file {args.file_mib} MiB; " + h.verdict(rows["peak per transfer MiB"], at_most=TARGET_PER_TRANSFER_MIB,
                                                     unit=" MiB"))
    h.row("resume seconds (wall)", h.spread(rows["resume s"], unit=" s"),
          h.verdict(rows["resume s"], at_most=TARGET_RESUME_S, unit=" s"))
    h.row("resume seconds (CPU)", h.spread(rows["resume cpu s"], unit=" s"))
    h.row("resume bytes fetched", h.spread(rows["resume bytes fetched"], digits=0),
          h.verdict(rows["resume bytes fetched"], at_most=0, unit=" B"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
