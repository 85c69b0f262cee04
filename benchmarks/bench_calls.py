#!/usr/bin/env python3
"""Per-call overhead: sequential get_session calls on a small session.

Variants, each in a fresh process per round, against a local nginx:
  kinovel    KinovelService.get_session(id), answer decoded into Session
  requests   requests.Session().get(url).json() with the same header
  libcurl    floor_libcurl: a bare loop over one reused easy handle, each
             call asleep in libcurl's poll until its answer comes, as the
             SDK's calls wait (the floor, like for like)

Each does a warm-up, then CALLS timed calls on one kept-alive connection;
each reports its wall time and its CPU time (user + system). Ratios are
formed within each round.

The libcurl floor is the benchmarks' CMake target floor_libcurl (configure
with -DKINOVEL_BUILD_BENCHMARKS=ON, pass --build-dir); without that build it
is compiled into a temporary directory.
"""

from __future__ import annotations

import json
import random
import sys
import tempfile
from pathlib import Path

import harness as h

CALLS = 3000
WARMUP = 200
TARGET_OVER_REQUESTS = 5.0
TARGET_OVER_FLOOR = 0.90
TARGET_CPU_OVER_FLOOR = 1.5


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
        http.verify = config.get("ca_file", True)  # HTTPS (bench_tls) verifies against the test authority
        url = config["url"]
        fetch = lambda: http.get(url).json()  # noqa: E731
        check = lambda answer: answer["id"]  # noqa: E731
    for _ in range(warmup):
        fetch()
    with h.Stopwatch() as clock:
        for _ in range(calls):
            answer = fetch()
    if check(answer) != session_id:
        raise SystemExit(f"unexpected answer: {check(answer)!r}")
    h.emit({**clock.figures, "calls": calls})


def measure(script: str, floor: str, config: dict, size: int, *, base_url: str, rounds: int, verbose: bool,
            env: dict[str, str] | None = None, label: str = "bench_calls",
            variants: tuple[str, ...] = ("kinovel", "requests", "libcurl")) -> dict[str, list[dict]]:
    """Interleaved rounds of the variants (all three by default) against the
    server at `base_url` (config["url"] is the session's URL there)."""
    calls, warmup = config["calls"], config["warmup"]
    floor_command = ["calls", config["url"], h.API_KEY, str(calls), str(warmup)]
    children = {
        "kinovel": lambda: h.python_child(script, "kinovel", config, base_url=base_url, env=env),
        "requests": lambda: h.python_child(script, "requests", config, env=env),
        "libcurl": lambda: h.expect(h.run_child([floor, *floor_command], env=env), "bytes", calls * size),
    }
    return h.interleave({name: children[name] for name in variants}, rounds, label=label, verbose=verbose,
                        describe=lambda name, r: f"{name} {calls / r['seconds']:.0f}/s")


def report(results: dict[str, list[dict]], calls: int, *, cpu_target: float = TARGET_CPU_OVER_FLOOR) -> None:
    """calls/s and CPU per call of each variant, then kinovel's per round over
    requests' (when measured) and over the floor's, the medians against their
    targets (`cpu_target` for the CPU per call over the floor's)."""
    rate = {name: [calls / r["seconds"] for r in runs] for name, runs in results.items()}
    cpu_us = {name: [1e6 * r["cpu_seconds"] / calls for r in runs] for name, runs in results.items()}
    for name in results:
        h.row(f"{name} calls/s", h.spread(rate[name], digits=0))
    for name in results:
        h.row(f"{name} CPU per call", h.spread(cpu_us[name], digits=1, unit=" us"))
    if "requests" in results:
        kinovel_ratio = h.per_round(results, lambda i: rate["kinovel"][i] / rate["requests"][i])
        h.row("kinovel / requests (calls/s)", h.spread(kinovel_ratio, unit="x"),
              h.verdict(kinovel_ratio, at_least=TARGET_OVER_REQUESTS))
        h.row("libcurl floor / requests (calls/s)",
              h.spread(h.per_round(results, lambda i: rate["libcurl"][i] / rate["requests"][i]), unit="x"))
    over_floor = h.per_round(results, lambda i: rate["kinovel"][i] / rate["libcurl"][i])
    cpu_over_floor = h.per_round(results, lambda i: cpu_us["kinovel"][i] / cpu_us["libcurl"][i])
    h.row("kinovel / libcurl floor (calls/s)", h.spread(over_floor, unit="x"),
          h.verdict(over_floor, at_least=TARGET_OVER_FLOOR))
    h.row("kinovel / libcurl floor (CPU per call)", h.spread(cpu_over_floor, unit="x"),
          h.verdict(cpu_over_floor, at_most=cpu_target))


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=7)
    parser.add_argument("--calls", type=int, default=CALLS)
    parser.add_argument("--warmup", type=int, default=WARMUP)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_calls", "get_session"):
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
        results = measure(script, floor, config, size, base_url=server.base_url, rounds=rounds,
                          verbose=args.verbose)
    report(results, args.calls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
