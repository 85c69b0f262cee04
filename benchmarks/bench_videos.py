#!/usr/bin/env python3
"""Video downloads: videos_for_activity with 8 videos of 64 MiB each.

An activity with 8 camera videos is served as static files by a local nginx.
Variants, each in a fresh process per round:
  kinovel    get_session, then videos_for_activity(activity, "raw"), which
             downloads every video concurrently
  requests   the session with requests, then each video with
             requests.Session().get(url).content, one after another
  libcurl    floor_libcurl downloads: the same URLs at once over one bare
             libcurl multi handle with its largest receive buffer, into
             reserved buffers (the floor; its memory is not measured)

Wall time and CPU time (user + system of the client process) cover the
downloads only. Peak memory is the resident-set
high-water mark (VmHWM) after the downloads minus the resident set just
before them (imports done, session fetched), so it is what the downloads
added, result list included; it is reported as a ratio to the payload.
"""

from __future__ import annotations

import gc
import json
import random
import sys
import tempfile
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
    with h.Stopwatch() as clock:
        videos = download()
    peak = h.peak_rss_bytes()
    sizes = [len(video) for video in videos]
    if sizes != [config["video_bytes"]] * config["videos"] or any(v[:8] != bytes(range(8)) for v in videos):
        raise SystemExit(f"unexpected videos: sizes {sizes}")
    h.emit({**clock.figures, "peak_above_idle": peak - before, "payload": sum(sizes)})


def describe(name: str, figures: dict) -> str:
    peak = f" {figures['peak_above_idle'] / h.MIB:.0f} MiB" if "peak_above_idle" in figures else ""
    return f"{name} {figures['seconds']:.2f} s{peak}"


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=7)
    parser.add_argument("--videos", type=int, default=VIDEOS)
    parser.add_argument("--video-mib", type=int, default=VIDEO_MIB)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_videos", "get_session", "videos_for_activity"):
        return 2
    rounds = max(7, args.rounds)
    script = str(Path(__file__).resolve())
    video_bytes = args.video_mib * h.MIB

    with h.NginxServer() as server, tempfile.TemporaryDirectory(prefix="kinovel-bench-") as scratch:
        floor = h.floor_binary(args.build_dir, scratch)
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
        urls = [server.url(path) for path in video_paths]
        results = h.interleave({
            "kinovel": lambda: h.python_child(script, "kinovel", config, base_url=server.base_url),
            "requests": lambda: h.python_child(script, "requests", config, base_url=server.base_url),
            "libcurl": lambda: h.expect(h.run_child([floor, "downloads", h.API_KEY, *urls]),
                                   "bytes", args.videos * video_bytes),
        }, rounds, label="bench_videos", verbose=args.verbose, describe=describe)

    seconds = {name: [r["seconds"] for r in runs] for name, runs in results.items()}
    peak = {name: [r["peak_above_idle"] / r["payload"] for r in results[name]] for name in ("kinovel", "requests")}
    speedup = h.per_round(results, lambda i: seconds["requests"][i] / seconds["kinovel"][i])
    for name in ("kinovel", "requests", "libcurl"):
        h.row(f"{name} seconds", h.spread(seconds[name], unit=" s"))
    for name in ("kinovel", "requests", "libcurl"):
        h.row(f"{name} CPU/wall", h.spread([r["cpu_seconds"] / r["seconds"] for r in results[name]]))
    h.row("kinovel speed / requests speed", h.spread(speedup, unit="x"), h.verdict(speedup, at_least=TARGET_SPEEDUP))
    h.row("libcurl floor speed / requests speed",
          h.spread(h.per_round(results, lambda i: seconds["requests"][i] / seconds["libcurl"][i]), unit="x"))
    h.row("kinovel speed / libcurl floor speed",
          h.spread(h.per_round(results, lambda i: seconds["libcurl"][i] / seconds["kinovel"][i]), unit="x"))
    h.row("kinovel peak above idle / payload", h.spread(peak["kinovel"], unit="x"),
          h.verdict(peak["kinovel"], at_most=TARGET_PEAK))
    h.row("requests peak above idle / payload", h.spread(peak["requests"], unit="x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
