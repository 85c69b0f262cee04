#!/usr/bin/env python3
"""Video downloads: videos_for_activity with 8 videos of 64 MiB each.

An activity with 8 camera videos is served as static files by a local nginx.
Variants, each in a fresh process per round:
  kinovel    get_session, then videos_for_activity(activity, "raw"), which
             downloads every video concurrently
  requests   the session with requests, then each video with
             requests.Session().get(url).content, one after another

Wall time covers the downloads only. Peak memory is the resident-set
high-water mark (VmHWM) after the downloads minus the resident set just
before them (imports done, session fetched), so it is what the downloads
added, result list included; it is reported as a ratio to the payload.
"""

from __future__ import annotations

import gc
import json
import random
import sys
import time
from pathlib import Path

import harness as h

VIDEOS = 8
VIDEO_MIB = 64
TARGET_SPEEDUP = 2.5
TARGET_PEAK = 1.15


def child(variant: str, config: dict) -> None:
    session_id = config["session_id"]
    if variant == "kinovel":
        import kinovel

        service = kinovel.KinovelService(h.API_KEY)
        (activity,) = service.get_session(session_id).activities
        download = lambda: service.videos_for_activity(activity, "raw")  # noqa: E731
    else:
        import requests

        http = requests.Session()
        http.headers["x-api-key"] = h.API_KEY
        (activity,) = http.get(config["session_url"]).json()["trials"]
        urls = [video["video"] for video in activity["videos"]]
        download = lambda: [http.get(url).content for url in urls]  # noqa: E731
    gc.collect()
    before = h.rss_bytes()
    start = time.perf_counter()
    videos = download()
    seconds = time.perf_counter() - start
    peak = h.peak_rss_bytes()
    sizes = [len(video) for video in videos]
    if sizes != [config["video_bytes"]] * config["videos"] or any(v[:8] != bytes(range(8)) for v in videos):
        raise SystemExit(f"unexpected videos: sizes {sizes}")
    h.emit({"seconds": seconds, "peak_above_idle": peak - before, "payload": sum(sizes)})


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=7)
    parser.add_argument("--videos", type=int, default=VIDEOS)
    parser.add_argument("--video-mib", type=int, default=VIDEO_MIB)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    missing = h.missing_kinovel_methods("get_session", "videos_for_activity")
    if missing:
        print(f"bench_videos: skipped, kinovel lacks {', '.join(missing)}", file=sys.stderr)
        return 2
    rounds = max(7, args.rounds)
    script = str(Path(__file__).resolve())
    video_bytes = args.video_mib * h.MIB

    with h.NginxServer() as server:
        video_paths = [f"/media/videos/camera-{camera}.mov" for camera in range(args.videos)]
        for path in video_paths:
            server.put_sized(path, video_bytes)
        answer = h.session_answer(random.Random(3), trials=1, videos=args.videos, results=2,
                                  video_urls=[server.url(path) for path in video_paths])
        session_path = f"/api/v2/sessions/{answer['id']}/"
        server.put_json(session_path, answer)
        config = {"session_id": answer["id"], "session_url": server.url(session_path),
                  "videos": args.videos, "video_bytes": video_bytes}
        h.header("Video downloads: videos_for_activity",
                 f"{args.videos} videos x {args.video_mib} MiB = {args.videos * args.video_mib} MiB, {rounds} rounds")
        results = h.interleave(
            {name: (lambda name=name: h.python_child(script, name, config, base_url=server.base_url))
             for name in ("kinovel", "requests")},
            rounds, label="bench_videos", verbose=args.verbose,
            describe=lambda name, r: f"{name} {r['seconds']:.2f} s {r['peak_above_idle'] / h.MIB:.0f} MiB")

    seconds = {name: [r["seconds"] for r in runs] for name, runs in results.items()}
    peak = {name: [r["peak_above_idle"] / r["payload"] for r in runs] for name, runs in results.items()}
    speedup = h.per_round(results, lambda i: seconds["requests"][i] / seconds["kinovel"][i])
    for name in ("kinovel", "requests"):
        h.row(f"{name} seconds", h.spread(seconds[name], unit=" s"))
    h.row("kinovel speed / requests speed", h.spread(speedup, unit="x"), h.verdict(speedup, at_least=TARGET_SPEEDUP))
    h.row("kinovel peak above idle / payload", h.spread(peak["kinovel"], unit="x"),
          h.verdict(peak["kinovel"], at_most=TARGET_PEAK))
    h.row("requests peak above idle / payload", h.spread(peak["requests"], unit="x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
