#!/usr/bin/env python3
"""Session import: import_session of 4 activities with 4 videos of 32 MiB each.

A local nginx serves the service's answers and the videos, and takes the
video uploads (it reads each whole body before it answers 201). Every
connection to the video host is limited to --rate-mib MiB/s, as a remote
media host limits each download; 0 lifts the limit. Variants, each in a
fresh process per round:
  together   the import as asked: 4 activities of 4 videos, so the 4
             transfers (download, then upload) of an activity run at once
  one-by-one the same 16 videos as 16 activities of one video each, so that
             every transfer runs alone

A transfer phase is the time from an activity's "uploaded 0" status report to
its last one. The figure of interest is the sum of the 4 phases of "together"
against the sum of the 16 single transfers of "one-by-one"; the wall times
also hold the fixed one-second pause after each activity's transfers.
"""

from __future__ import annotations

import json
import random
import sys
import time
from pathlib import Path

import harness as h

ACTIVITIES = 4
VIDEOS = 4
VIDEO_MIB = 32
RATE_MIB = 64
SESSION_ID = "7d3e5f10-import-bench-session"
TRIAL_ID = "0b6c3a52-import-bench-trial"

# The video uploads are read whole before the 201: a proxied request's body
# is read completely before it is passed on (here without its body) to a
# location that answers.
UPLOAD_LOCATION = """\
        location = /api/v2/videos/ {{
            client_max_body_size 0;
            client_body_buffer_size 64m;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_set_header Content-Type "";
            proxy_method GET;
            proxy_pass http://127.0.0.1:{port}/_created;
        }}
        location = /_created {{
            return 201 '{{"id":"v"}}';
        }}
"""
MEDIA_LOCATION = """\
        location /media/ {{
            limit_rate {rate};
        }}
"""
# The PATCH requests to a trial get the trial's static answer.
WRITES_AS_READS = "            error_page 405 =200 $uri;\n"


def media_location(rate_mib: int) -> str:
    return MEDIA_LOCATION.replace("{rate}", f"{rate_mib}m" if rate_mib > 0 else "0")


def activities_document(urls: list[str], per_activity: int) -> str:
    groups = [urls[i:i + per_activity] for i in range(0, len(urls), per_activity)]
    return h.compact_json([
        {"name": f"walk-{index + 1}", "activity_type": "gait", "meta": {"source": "bench"},
         "videos": [{"video": url, "device_id": f"cam-{camera}", "parameters": {"rotation": 0}}
                    for camera, url in enumerate(group)]}
        for index, group in enumerate(groups)])


def child(variant: str, config: dict) -> None:
    import kinovel

    service = kinovel.KinovelService(h.API_KEY)
    (subject,) = service.subject_list()
    marks: list[tuple[str, int, int, float]] = []

    def on_status(status) -> None:
        if isinstance(status, kinovel.ImportStatusUploadingVideo):
            marks.append((status.trial, status.uploaded, status.total, time.perf_counter()))

    start = time.perf_counter()
    session = service.import_session(config["documents"][variant], subject, status_callback=on_status)
    seconds = time.perf_counter() - start
    if session.id != SESSION_ID:
        raise SystemExit(f"unexpected session {session.id!r}")
    started: dict[str, float] = {}
    phases: list[float] = []
    videos = 0
    for trial, uploaded, total, at in marks:
        if uploaded == 0:
            started[trial] = at
        elif uploaded == total:
            phases.append(at - started[trial])
            videos += total
    h.emit({"seconds": seconds, "transfer_seconds": sum(phases), "phases": len(phases), "videos": videos})


def describe(name: str, figures: dict) -> str:
    return f"{name} {figures['seconds']:.2f} s (transfers {figures['transfer_seconds']:.2f} s)"


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=3)
    parser.add_argument("--activities", type=int, default=ACTIVITIES)
    parser.add_argument("--videos", type=int, default=VIDEOS)
    parser.add_argument("--video-mib", type=int, default=VIDEO_MIB)
    parser.add_argument("--rate-mib", type=int, default=RATE_MIB, help="per-connection MiB/s of the video host; 0: none")
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_import", "subject_list", "import_session"):
        return 2
    rounds = max(1, args.rounds)
    script = str(Path(__file__).resolve())
    total_videos = args.activities * args.videos

    with h.NginxServer(locations=UPLOAD_LOCATION + media_location(args.rate_mib),
                       files_extra=WRITES_AS_READS) as server:
        rng = random.Random(11)
        session = h.session_answer(rng, session_id=SESSION_ID, trials=0)
        trial = h.trial_answer(rng, SESSION_ID, videos=0, results=0)
        trial["id"] = TRIAL_ID
        server.put_json("/api/v2/sessions/new/", [session])
        for path in ("", "set_metadata/", "set_subject/", "record/"):
            server.put_json(f"/api/v2/sessions/{SESSION_ID}/{path}", trial if path == "record/" else session)
        server.put_json(f"/api/v2/activities/{TRIAL_ID}/", trial)
        server.put_json("/api/v2/subjects/", {"subjects": [{
            "id": 7, "name": "Ana Lima", "weight": 61.5, "height": 168.0, "age": 30, "birth_year": 1996,
            "gender": "woman", "sex_at_birth": "woman", "characteristics": ""}]})
        urls = []
        for index in range(total_videos):
            path = f"/media/import/video-{index}.mov"
            server.put_sized(path, args.video_mib * h.MIB, sparse=True)
            urls.append(server.url(path))
        config = {"documents": {"together": activities_document(urls, args.videos),
                                "one-by-one": activities_document(urls, 1)}}
        rate = f"{args.rate_mib} MiB/s per connection" if args.rate_mib > 0 else "no rate limit"
        h.header("Session import: import_session",
                 f"{args.activities} activities x {args.videos} videos x {args.video_mib} MiB, video host "
                 f"{rate}, {rounds} rounds")
        results = h.interleave({
            name: (lambda name=name: h.expect(h.python_child(script, name, config, base_url=server.base_url),
                                              "videos", total_videos))
            for name in ("together", "one-by-one")
        }, rounds, label="bench_import", verbose=args.verbose, describe=describe)

    together = [r["transfer_seconds"] for r in results["together"]]
    alone = [r["transfer_seconds"] for r in results["one-by-one"]]
    h.row("import wall time (4 activities)", h.spread([r["seconds"] for r in results["together"]], unit=" s"),
          f"{args.activities} s of it the pauses after the transfers")
    h.row(f"transfers together ({args.activities} phases)", h.spread(together, unit=" s"))
    h.row(f"transfers one by one ({total_videos} phases)", h.spread(alone, unit=" s"))
    h.row("together / one by one", h.spread(h.per_round(results, lambda i: together[i] / alone[i]), unit="x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
