#!/usr/bin/env python3
"""Archive download: archive_data of a 1 GiB archive.

The archive is a sparse file served by a local nginx; the on-ready answer
points at it. Variants, each in a fresh process per round:
  kinovel    get_session, prepare_archive(session, False), then
             archive_data(archive): the on-ready request and the download
  requests   the same download with requests.get(url).content (for
             information)

Peak memory is the resident-set high-water mark (VmHWM) after the download
minus the resident set just before it (imports done, archive handle in hand),
reported as a ratio to the archive size.

Then the same with a 256 MiB archive sent at 64 MiB/s in 8 KiB pieces 122 us
apart (as from a fast network, not loopback): the client's CPU/wall while a
body streams in at the network's pace (target <= 0.10).
"""

from __future__ import annotations

import gc
import json
import random
import sys
from pathlib import Path

import harness as h

ARCHIVE_MIB = 1024
PACED_MIB = 256
TARGET_PEAK = 1.15
PACED_RATE = 64 * h.MIB
PACED_PIECE = 8 * 1024
TARGET_PACED_CPU = 0.10
TASK_ID = "3f7c2a9e-archive-task"
PACED_TASK_ID = "5d1e0b7c-paced-task"


def child(variant: str, config: dict) -> None:
    if variant == "kinovel":
        import kinovel

        service = kinovel.KinovelService(h.API_KEY)
        archive = service.prepare_archive(service.get_session(config["session_id"]), False)
        download = lambda: service.archive_data(archive)  # noqa: E731
    else:
        import requests

        http = requests.Session()
        http.headers["x-api-key"] = h.API_KEY
        url = http.get(config["ready_url"]).json()["url"]
        download = lambda: http.get(url).content  # noqa: E731
    gc.collect()
    before = h.rss_bytes()
    with h.Stopwatch() as clock:
        data = download()
    peak = h.peak_rss_bytes()
    if len(data) != config["archive_bytes"]:
        raise SystemExit(f"unexpected archive of {len(data)} bytes")
    h.emit({**clock.figures, "peak_above_idle": peak - before, "payload": len(data)})


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=5)
    parser.add_argument("--archive-mib", type=int, default=ARCHIVE_MIB)
    parser.add_argument("--paced-mib", type=int, default=PACED_MIB)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_archive", "get_session", "prepare_archive", "archive_data"):
        return 2
    rounds = max(5, args.rounds)
    script = str(Path(__file__).resolve())
    archive_bytes = args.archive_mib * h.MIB

    paced_bytes = args.paced_mib * h.MIB
    # nginx removes the archive with its directory.
    with h.NginxServer() as server, h.PacedServer(paced_bytes, PACED_RATE, PACED_PIECE) as paced_server:
        def publish(seed: int, task_id: str, archive_url: str, size: int) -> dict:
            session = h.session_answer(random.Random(seed), trials=2)
            server.put_json(f"/api/v2/sessions/{session['id']}/", session)
            server.put_json(f"/api/v2/sessions/{session['id']}/async-download/", {"task_id": task_id})
            ready_path = f"/api/v2/logs/{task_id}/on-ready/"
            server.put_json(ready_path, {"url": archive_url})
            return {"session_id": session["id"], "ready_url": server.url(ready_path), "archive_bytes": size}

        archive_path = "/media/archives/archive.zip"
        server.put_sized(archive_path, archive_bytes, sparse=True)
        config = publish(9, TASK_ID, server.url(archive_path), archive_bytes)
        paced_config = publish(10, PACED_TASK_ID, paced_server.url, paced_bytes)
        h.header("Archive download: archive_data", f"{args.archive_mib} MiB archive, {rounds} rounds")
        results = h.interleave(
            {name: (lambda name=name: h.python_child(script, name, config, base_url=server.base_url))
             for name in ("kinovel", "requests")},
            rounds, label="bench_archive", verbose=args.verbose,
            describe=lambda name, r: f"{name} {r['seconds']:.2f} s {r['peak_above_idle'] / h.MIB:.0f} MiB")
        paced = h.interleave(
            {name: (lambda name=name: h.python_child(script, name, paced_config, base_url=server.base_url))
             for name in ("kinovel", "requests")},
            rounds, label="bench_archive paced", verbose=args.verbose,
            describe=lambda name, r: f"{name} {r['seconds']:.2f} s cpu {r['cpu_seconds']:.2f} s")

    peak = {name: [r["peak_above_idle"] / r["payload"] for r in runs] for name, runs in results.items()}
    for name in ("kinovel", "requests"):
        h.row(f"{name} seconds", h.spread([r["seconds"] for r in results[name]], unit=" s"))
    for name in ("kinovel", "requests"):
        h.row(f"{name} CPU/wall", h.spread([r["cpu_seconds"] / r["seconds"] for r in results[name]]))
    h.row("kinovel peak above idle / archive", h.spread(peak["kinovel"], unit="x"),
          h.verdict(peak["kinovel"], at_most=TARGET_PEAK))
    h.row("requests peak above idle / archive", h.spread(peak["requests"], unit="x"))

    print(f"  -- {args.paced_mib} MiB sent at {PACED_RATE // h.MIB} MiB/s in {PACED_PIECE // 1024} KiB pieces",
          flush=True)
    paced_cpu = {name: [r["cpu_seconds"] / r["seconds"] for r in runs] for name, runs in paced.items()}
    for name in ("kinovel", "requests"):
        h.row(f"{name} seconds", h.spread([r["seconds"] for r in paced[name]], unit=" s"))
    h.row("kinovel CPU/wall", h.spread(paced_cpu["kinovel"]),
          h.verdict(paced_cpu["kinovel"], at_most=TARGET_PACED_CPU, unit=""))
    h.row("requests CPU/wall", h.spread(paced_cpu["requests"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
