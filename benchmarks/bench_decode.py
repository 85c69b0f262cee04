#!/usr/bin/env python3
"""Decoding a large answer: session_list of about 10 MB into Python objects.

The answer holds 5,000 sessions with their activities, videos and results,
generated deterministically. Variants, each in a fresh process per round,
against a local nginx:
  kinovel       KinovelService.session_list() into Session objects
  json          requests GET + json.loads into plain dicts
  json-nogc     the same with the garbage collector disabled (for information)

Every process makes one warm-up call, then times REPEATS calls (the median
counts); the garbage collector is left at its defaults except in json-nogc.
The time covers the whole call, transfer included. The kinovel child also
times a walk that reads every nested list (activities, videos, results) of
the returned sessions, in case the objects build anything lazily.
"""

from __future__ import annotations

import gc
import json
import random
import statistics
import sys
import time
from pathlib import Path

import harness as h

SESSIONS = 5000
REPEATS = 3
TARGET_TIME_RATIO = 0.20


def walk_kinovel(sessions) -> int:
    count = 0
    for session in sessions:
        for activity in session.activities:
            count += len(activity.videos) + len(activity.results) + len(activity.tags)
    return count


def walk_json(sessions) -> int:
    count = 0
    for session in sessions:
        for activity in session["trials"]:
            count += len(activity["videos"]) + len(activity["results"]) + len(activity["tags"])
    return count


def child(variant: str, config: dict) -> None:
    if variant == "kinovel":
        import kinovel

        service = kinovel.KinovelService(h.API_KEY)
        fetch, walk = service.session_list, walk_kinovel
    else:
        import requests

        http = requests.Session()
        http.headers["x-api-key"] = h.API_KEY
        url = config["url"]
        fetch, walk = (lambda: json.loads(http.get(url).content)), walk_json  # noqa: E731
        if variant == "json-nogc":
            gc.disable()
    sessions = fetch()
    if len(sessions) != config["sessions"] or walk(sessions) != config["items"]:
        raise SystemExit(f"unexpected answer: {len(sessions)} sessions, {walk(sessions)} items")
    del sessions
    seconds, walk_seconds = [], []
    for _ in range(config["repeats"]):
        start = time.perf_counter()
        sessions = fetch()
        middle = time.perf_counter()
        walk(sessions)
        walk_seconds.append(time.perf_counter() - middle)
        seconds.append(middle - start)
        del sessions
    h.emit({"seconds": statistics.median(seconds), "walk_seconds": statistics.median(walk_seconds)})


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=7)
    parser.add_argument("--sessions", type=int, default=SESSIONS)
    parser.add_argument("--repeats", type=int, default=REPEATS)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_decode", "session_list"):
        return 2
    rounds = max(7, args.rounds)
    script = str(Path(__file__).resolve())

    rng = random.Random(5)
    answer = [h.session_answer(rng) for _ in range(args.sessions)]
    items = walk_json(answer)
    trials = sum(len(s["trials"]) for s in answer)
    with h.NginxServer() as server:
        path = "/api/v2/sessions/valid/"
        size = server.put_json(path, answer)
        del answer
        config = {"url": server.url(path), "sessions": args.sessions, "items": items, "repeats": args.repeats}
        h.header("Decoding a large answer: session_list",
                 f"{size / 1e6:.1f} MB, {args.sessions} sessions, {trials} activities, "
                 f"{items} videos+results+tags; median of {args.repeats} calls per process, {rounds} rounds")
        results = h.interleave(
            {name: (lambda name=name: h.python_child(script, name, config, base_url=server.base_url))
             for name in ("kinovel", "json", "json-nogc")},
            rounds, label="bench_decode", verbose=args.verbose,
            describe=lambda name, r: f"{name} {r['seconds'] * 1000:.0f} ms")

    ms = {name: [r["seconds"] * 1000 for r in runs] for name, runs in results.items()}
    walked = [(r["seconds"] + r["walk_seconds"]) * 1000 for r in results["kinovel"]]
    ratio = h.per_round(results, lambda i: ms["kinovel"][i] / ms["json"][i])
    for name in ("kinovel", "json", "json-nogc"):
        h.row(f"{name} ms per call", h.spread(ms[name], digits=0))
    h.row("kinovel ms, call + walk of nested lists", h.spread(walked, digits=0))
    h.row("kinovel / json (time)", h.spread(ratio, unit="x"), h.verdict(ratio, at_most=TARGET_TIME_RATIO))
    h.row("kinovel / json-nogc (time)",
          h.spread(h.per_round(results, lambda i: ms["kinovel"][i] / ms["json-nogc"][i]), unit="x"))
    h.row("kinovel call + walk / json (time)",
          h.spread(h.per_round(results, lambda i: walked[i] / ms["json"][i]), unit="x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
