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
"""

from __future__ import annotations

import gc
import json
import random
import sys
import time
from pathlib import Path

import harness as h

ARCHIVE_MIB = 1024
TARGET_PEAK = 1.15
TASK_ID = "3f7c2a9e-archive-task"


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
    start = time.perf_counter()
    data = download()
    seconds = time.perf_counter() - start
    peak = h.peak_rss_bytes()
    if len(data) != config["archive_bytes"]:
        raise SystemExit(f"unexpected archive of {len(data)} bytes")
    h.emit({"seconds": seconds, "peak_above_idle": peak - before, "payload": len(data)})


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=5)
    parser.add_argument("--archive-mib", type=int, default=ARCHIVE_MIB)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    missing = h.missing_kinovel_methods("get_session", "prepare_archive", "archive_data")
    if missing:
        print(f"bench_archive: skipped, kinovel lacks {', '.join(missing)}", file=sys.stderr)
        return 2
    rounds = max(5, args.rounds)
    script = str(Path(__file__).resolve())
    archive_bytes = args.archive_mib * h.MIB

    with h.NginxServer() as server:  # removes the archive with its directory
        session = h.session_answer(random.Random(9), trials=2)
        server.put_json(f"/api/v2/sessions/{session['id']}/", session)
        server.put_json(f"/api/v2/sessions/{session['id']}/async-download/", {"task_id": TASK_ID})
        archive_path = f"/media/archives/{session['id']}.zip"
        server.put_sized(archive_path, archive_bytes, sparse=True)
        ready_path = f"/api/v2/logs/{TASK_ID}/on-ready/"
        server.put_json(ready_path, {"url": server.url(archive_path)})
        config = {"session_id": session["id"], "ready_url": server.url(ready_path), "archive_bytes": archive_bytes}
        h.header("Archive download: archive_data", f"{args.archive_mib} MiB archive, {rounds} rounds")
        results = h.interleave(
            {name: (lambda name=name: h.python_child(script, name, config, base_url=server.base_url))
             for name in ("kinovel", "requests")},
            rounds, label="bench_archive", verbose=args.verbose,
            describe=lambda name, r: f"{name} {r['seconds']:.2f} s {r['peak_above_idle'] / h.MIB:.0f} MiB")

    peak = {name: [r["peak_above_idle"] / r["payload"] for r in runs] for name, runs in results.items()}
    for name in ("kinovel", "requests"):
        h.row(f"{name} seconds", h.spread([r["seconds"] for r in results[name]], unit=" s"))
    h.row("kinovel peak above idle / archive", h.spread(peak["kinovel"], unit="x"),
          h.verdict(peak["kinovel"], at_most=TARGET_PEAK))
    h.row("requests peak above idle / archive", h.spread(peak["requests"], unit="x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
