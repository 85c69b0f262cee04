#!/usr/bin/env python3
"""Per-call overhead: sequential get_session calls on a small session.

Variants, each in a fresh process per round, against a local nginx:
  kinovel    KinovelService.get_session(id), answer decoded into Session
  requests   requests.Session().get(url).json() with the same header
  libcurl    floor_libcurl: a bare loop over one reused easy handle (the floor)

Each does a warm-up, then CALLS timed calls on one kept-alive connection.
Ratios are calls/s over requests' calls/s, formed within each round.

The libcurl floor is the benchmarks' CMake target floor_libcurl (configure
with -DKINOVEL_BUILD_BENCHMARKS=ON, pass --build-dir); without that build it
is compiled into a temporary directory.
"""

from __future__ import annotations

import json
import random
import sys
import tempfile
import time
from pathlib import Path

import harness as h

CALLS = 3000
WARMUP = 200
TARGET_OVER_REQUESTS = 5.0
TARGET_OVER_FLOOR = 0.95


def child(variant: str, config: dict) -> None:
    session_id, calls, warmup = config["session_id"], config["calls"], config["warmup"]
    if variant == "kinovel":
        import kinovel

        service = kinovel.KinovelService(h.API_KEY)
        fetch = lambda: service.get_session(session_id)  # noqa: E731
        check = lambda answer: answer.id  # noqa: E731
    else:
        import requests

        http = requests.Session()
        http.headers["x-api-key"] = h.API_KEY
        url = config["url"]
        fetch = lambda: http.get(url).json()  # noqa: E731
        check = lambda answer: answer["id"]  # noqa: E731
    for _ in range(warmup):
        fetch()
    start = time.perf_counter()
    for _ in range(calls):
        answer = fetch()
    seconds = time.perf_counter() - start
    if check(answer) != session_id:
        raise SystemExit(f"unexpected answer: {check(answer)!r}")
    h.emit({"seconds": seconds, "calls": calls})


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=7)
    parser.add_argument("--calls", type=int, default=CALLS)
    parser.add_argument("--warmup", type=int, default=WARMUP)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    missing = h.missing_kinovel_methods("get_session")
    if missing:
        print(f"bench_calls: skipped, kinovel lacks {', '.join(missing)}", file=sys.stderr)
        return 2
    rounds = max(7, args.rounds)
    script = str(Path(__file__).resolve())

    with h.NginxServer() as server, tempfile.TemporaryDirectory(prefix="kinovel-bench-") as scratch:
        floor = h.floor_binary(args.build_dir, scratch)
        rng = random.Random(11)
        answer = h.session_answer(rng, trials=1, videos=1, results=1)
        session_id = answer["id"]
        path = f"/api/v2/sessions/{session_id}/"
        size = server.put_json(path, answer)
        config = {"session_id": session_id, "url": server.url(path), "calls": args.calls, "warmup": args.warmup}

        h.header("Per-call overhead: get_session",
                 f"{args.calls} sequential calls after {args.warmup} warm-up, {size}-byte answer, {rounds} rounds")
        results = h.interleave({
            "kinovel": lambda: h.python_child(script, "kinovel", config, base_url=server.base_url),
            "requests": lambda: h.python_child(script, "requests", config, base_url=server.base_url),
            "libcurl": lambda: h.expect(h.run_child([floor, "calls", config["url"], h.API_KEY, str(args.calls),
                                                      str(args.warmup)]), "bytes", args.calls * size),
        }, rounds, label="bench_calls", verbose=args.verbose,
            describe=lambda name, r: f"{name} {args.calls / r['seconds']:.0f}/s")

    rate = {name: [args.calls / r["seconds"] for r in runs] for name, runs in results.items()}
    kinovel_ratio = h.per_round(results, lambda i: rate["kinovel"][i] / rate["requests"][i])
    floor_ratio = h.per_round(results, lambda i: rate["libcurl"][i] / rate["requests"][i])
    for name in ("kinovel", "requests", "libcurl"):
        h.row(f"{name} calls/s", h.spread(rate[name], digits=0))
    h.row("kinovel / requests (calls/s)", h.spread(kinovel_ratio, unit="x"),
          h.verdict(kinovel_ratio, at_least=TARGET_OVER_REQUESTS))
    h.row("libcurl floor / requests (calls/s)", h.spread(floor_ratio, unit="x"))
    over_floor = h.per_round(results, lambda i: rate["kinovel"][i] / rate["libcurl"][i])
    h.row("kinovel / libcurl floor (calls/s)", h.spread(over_floor, unit="x"),
          h.verdict(over_floor, at_least=TARGET_OVER_FLOOR))
    return 0


if __name__ == "__main__":
    sys.exit(main())
