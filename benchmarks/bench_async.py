#!/usr/bin/env python3
"""asyncio: many get_session calls in flight on one object, and large downloads.

Calls: CALLS get_session calls with IN_FLIGHT of them at any time, against
nginx on loopback, over plain HTTP/1.1 and over TLS with HTTP/2, each variant
in a fresh process per round:
  kinovel.aio  AsyncKinovelService.get_session on one object, answer decoded
               into Session; a 1 ms ticker task measures the loop's lag
  aiohttp      ClientSession.get(url) and .json(), a connection per call in
               flight (HTTP/1.1 over TLS too: aiohttp has no HTTP/2)
  httpx        httpx.AsyncClient.get(url) and .json() (HTTP/2 over TLS);
               fewer calls (it is far slower), reported per call
  to_thread    the blocking KinovelService through asyncio.to_thread, a
               worker thread (with its own object) per call in flight
  libcurl      floor_libcurl inflight: a bare multi loop with the same
               number of transfers in flight that parses nothing (the floor)
A peer that fails is reported as failed. Each reports wall and CPU time.

Downloads: videos_for_activity of 8 x 64 MiB over plain HTTP, the
asynchronous object against the blocking one: speed, CPU and peak memory
over the payload.
"""

from __future__ import annotations

import asyncio
import json
import random
import resource
import statistics
import sys
import tempfile
from pathlib import Path
from typing import Any

import harness as h
from harness import nginx_process

CALLS = 20_000
HTTPX_CALLS = 2_000
IN_FLIGHT = (64, 256)
VIDEOS = 8
VIDEO_MIB = 64
TARGET_OVER_AIOHTTP = 3.0
TARGET_OVER_TO_THREAD = 2.0
TARGET_OVER_FLOOR = 0.6
TARGET_CPU_OVER_FLOOR_US = 20.0
TARGET_LAG_MS = 5.0
TARGET_DOWNLOAD_SPEED = 0.9
TARGET_PEAK_OVER_PAYLOAD = 1.15


# --- children ---------------------------------------------------------------------------------

async def in_flight(fetch: Any, calls: int, width: int) -> Any:
    """Runs `calls` fetches, `width` at any time; returns the last answer."""
    share, extra = divmod(calls, width)
    last: list[Any] = [None]

    async def worker(count: int) -> None:
        for _ in range(count):
            last[0] = await fetch()

    await asyncio.gather(*(worker(share + (i < extra)) for i in range(width)))
    return last[0]


async def lag_ticker(worst: list[float]) -> None:
    loop = asyncio.get_running_loop()
    while True:
        before = loop.time()
        await asyncio.sleep(0.001)
        worst[0] = max(worst[0], loop.time() - before - 0.001)


async def calls_child(variant: str, config: dict) -> dict:
    calls, width, session_id, url = config["calls"], config["width"], config["session_id"], config["url"]
    headers = {"x-api-key": h.API_KEY}
    closers: list[Any] = []
    if variant == "aio":
        from kinovel.aio import AsyncKinovelService

        service = AsyncKinovelService(h.API_KEY)
        closers.append(service.aclose)

        async def fetch() -> str:
            return (await service.get_session(session_id)).id
    elif variant == "aiohttp":
        import ssl

        import aiohttp

        context = ssl.create_default_context(cafile=config["ca_file"]) if config.get("ca_file") else None
        client = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=width, ssl=context or True))
        closers.append(client.close)

        async def fetch() -> str:
            async with client.get(url, headers=headers) as answer:
                return (await answer.json())["id"]
    elif variant == "httpx":
        import httpx

        client = httpx.AsyncClient(http2=bool(config.get("ca_file")), verify=config.get("ca_file") or True,
                                   limits=httpx.Limits(max_connections=width, max_keepalive_connections=width))
        closers.append(client.aclose)

        async def fetch() -> str:
            return (await client.get(url, headers=headers)).json()["id"]
    else:
        import threading
        from concurrent.futures import ThreadPoolExecutor

        import kinovel

        asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(max_workers=width))
        local = threading.local()

        def blocking() -> str:
            if not hasattr(local, "service"):
                local.service = kinovel.KinovelService(h.API_KEY)
            return local.service.get_session(session_id).id

        async def fetch() -> str:
            return await asyncio.to_thread(blocking)

    await in_flight(fetch, width, width)  # warm-up: the connections are opened
    worst = [0.0]
    ticker = asyncio.create_task(lag_ticker(worst))
    await asyncio.sleep(0.01)
    worst[0] = 0.0
    with h.Stopwatch() as clock:
        last = await in_flight(fetch, calls, width)
    ticker.cancel()
    for close in closers:
        await close()
    if last != session_id:
        raise SystemExit(f"unexpected answer: {last!r}")
    return {**clock.figures, "requests": calls, "lag_seconds": worst[0]}


def downloads_child(variant: str, config: dict) -> dict:
    import kinovel
    from kinovel.aio import AsyncKinovelService

    service = kinovel.KinovelService(h.API_KEY)
    (activity,) = service.get_session(config["session_id"]).activities
    base = h.rss_bytes()
    if variant == "aio":
        received: list[list[bytes]] = []

        # Kept out of the main task's result: Python 3.11's asyncio.run formats
        # the main task when it puts the SIGINT handler back, and with it the
        # repr of every byte of a bytes result.
        async def run() -> None:
            async with AsyncKinovelService(h.API_KEY) as aservice:
                received.append(await aservice.videos_for_activity(activity, "raw"))

        with h.Stopwatch() as clock:
            asyncio.run(run())
        videos = received[0]
    else:
        with h.Stopwatch() as clock:
            videos = service.videos_for_activity(activity, "raw")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    sizes = [len(video) for video in videos]
    if sizes != [config["video_bytes"]] * config["videos"]:
        raise SystemExit(f"unexpected videos: sizes {sizes}")
    return {**clock.figures, "bytes": sum(sizes), "peak_over_base": peak - base}


# --- parent -----------------------------------------------------------------------------------

def attempt(run: Any) -> dict:
    """A variant's figures, or {"failed": reason} for a peer that failed."""
    try:
        return run()
    except h.ChildFailed as failure:
        return {"failed": str(failure).splitlines()[-1][:160]}


def median_of(runs: list[dict], key: str) -> float | None:
    values = [run[key] for run in runs if "failed" not in run]
    return statistics.median(values) if values else None


def report_calls(title: str, results: dict[str, list[dict]]) -> None:
    print(f"  -- {title}")
    rates: dict[str, float | None] = {}
    cpu: dict[str, float | None] = {}
    for name, runs in results.items():
        failures = [run["failed"] for run in runs if "failed" in run]
        good = [run for run in runs if "failed" not in run]
        if not good:
            h.row(name, "FAILED", failures[0])
            rates[name] = cpu[name] = None
            continue
        per_second = [run["requests"] / run["seconds"] for run in good]
        per_call = [1e6 * run["cpu_seconds"] / run["requests"] for run in good]
        rates[name], cpu[name] = statistics.median(per_second), statistics.median(per_call)
        note = f"{len(failures)} of {len(runs)} rounds failed: {failures[0]}" if failures else ""
        h.row(name, f"{h.spread([r / 1000 for r in per_second], unit=' k/s')}, "
                    f"CPU {h.spread(per_call, digits=0, unit=' us')}/call", note)
    aio = rates.get("kinovel.aio")
    for peer, target in (("aiohttp", TARGET_OVER_AIOHTTP), ("to_thread", TARGET_OVER_TO_THREAD),
                         ("libcurl", TARGET_OVER_FLOOR)):
        if aio is None or rates.get(peer) is None:
            h.row(f"kinovel.aio / {peer} (calls/s)", "n/a", f"target >= {target:g}x: MISSED (a side failed)")
            continue
        ratio = aio / rates[peer]
        h.row(f"kinovel.aio / {peer} (calls/s)", f"{ratio:.2f}x",
              f"target >= {target:g}x: {'met' if ratio >= target else 'MISSED'}")
    if cpu.get("kinovel.aio") is not None and cpu.get("libcurl") is not None:
        over = cpu["kinovel.aio"] - cpu["libcurl"]
        h.row("kinovel.aio CPU - libcurl CPU, per call", f"{over:.0f} us",
              f"target <= {TARGET_CPU_OVER_FLOOR_US:g} us: {'met' if over <= TARGET_CPU_OVER_FLOOR_US else 'MISSED'}")
    lag = median_of(results["kinovel.aio"], "lag_seconds")
    if lag is not None:
        h.row("kinovel.aio loop lag (worst 1 ms tick)", f"{1e3 * lag:.2f} ms",
              f"target <= {TARGET_LAG_MS:g} ms" + (" (at 256 in flight)" if "256" in title else ""))


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=3)
    parser.add_argument("--calls", type=int, default=CALLS)
    parser.add_argument("--httpx-calls", type=int, default=HTTPX_CALLS)
    parser.add_argument("--in-flight", type=int, nargs="+", default=list(IN_FLIGHT))
    parser.add_argument("--videos", type=int, default=VIDEOS)
    parser.add_argument("--video-mib", type=int, default=VIDEO_MIB)
    parser.add_argument("--skip-downloads", action="store_true")
    args = parser.parse_args()
    if args.child:
        config = json.loads(args.config)
        kind, variant = args.child.split(":")
        figures = (asyncio.run(calls_child(variant, config)) if kind == "calls"
                   else downloads_child(variant, config))
        h.emit(figures)
        return 0

    unavailable = nginx_process.missing_tools()
    if unavailable:
        print(f"bench_async: skipped, {unavailable}", file=sys.stderr)
        return 2
    script = str(Path(__file__).resolve())
    rounds = max(1, args.rounds)

    with tempfile.TemporaryDirectory(prefix="kinovel-bench-async-") as scratch:
        floor = h.floor_binary(args.build_dir, scratch)
        certificates = nginx_process.TestCertificates(Path(scratch) / "certificates")
        tls_env = {"SSL_CERT_FILE": str(certificates.ca_file)}
        small = h.session_answer(random.Random(5), trials=1, videos=1, results=1)
        small_path = f"/api/v2/sessions/{small['id']}/"
        video_bytes = args.video_mib * h.MIB
        with h.NginxServer() as plain, nginx_process.TlsNginx(
                [nginx_process.Site("h2", certificates.good)],
                wrap=lambda command: h.pinned(command, h.SERVER_CPU)) as tls:
            size = plain.put_json(small_path, small)
            tls.put_json(small_path, small)
            transports = [("plain HTTP/1.1", plain.base_url, plain.url(small_path), {}, None),
                          ("TLS, HTTP/2", tls.base_url("h2"), tls.origin("h2") + small_path, tls_env,
                           str(certificates.ca_file))]
            h.header("asyncio calls: get_session with many in flight on one object",
                     f"{args.calls} calls ({args.httpx_calls} for httpx), {size}-byte answer, {rounds} rounds")
            for label, base_url, url, env, ca_file in transports:
                for width in args.in_flight:
                    config = {"calls": args.calls, "width": width, "session_id": small["id"], "url": url,
                              "ca_file": ca_file}
                    httpx_config = {**config, "calls": args.httpx_calls}
                    http1 = ["--http1.1"] if ca_file is None else []

                    def child(variant: str, cfg: dict = config, base: str = base_url, e: dict = env) -> Any:
                        return lambda: attempt(lambda: h.python_child(script, f"calls:{variant}", cfg,
                                                                      base_url=base, env=e))

                    results = h.interleave({
                        "kinovel.aio": child("aio"),
                        "aiohttp": child("aiohttp"),
                        "httpx": child("httpx", httpx_config),
                        "to_thread": child("to_thread"),
                        "libcurl": lambda u=url, w=width, e=env, f=http1: attempt(lambda: h.expect(h.run_child(
                            [floor, *f, "inflight", u, h.API_KEY, str(args.calls), str(w)], env=e),
                            "requests", args.calls)),
                    }, rounds, label=f"bench_async {label} {width}", verbose=args.verbose,
                        describe=lambda name, r: f"{name} {r.get('seconds', 0):.2f} s")
                    report_calls(f"{label}, {width} in flight", results)

            if not args.skip_downloads:
                paths = [f"/media/videos/camera-{camera}.mov" for camera in range(args.videos)]
                for path in paths:
                    plain.put_sized(path, video_bytes)
                answer = h.session_answer(random.Random(3), trials=1, videos=args.videos, results=2,
                                          video_urls=[plain.url(path) for path in paths])
                plain.put_json(f"/api/v2/sessions/{answer['id']}/", answer)
                config = {"session_id": answer["id"], "videos": args.videos, "video_bytes": video_bytes}
                payload = args.videos * video_bytes
                h.header("asyncio downloads: videos_for_activity",
                         f"{args.videos} x {args.video_mib} MiB over plain HTTP, {rounds} rounds")
                h.python_child(script, "downloads:blocking", config, base_url=plain.base_url)  # page cache
                downloads = h.interleave({
                    variant: (lambda v=variant: h.python_child(script, f"downloads:{v}", config,
                                                               base_url=plain.base_url))
                    for variant in ("aio", "blocking")}, rounds, label="bench_async downloads")
                for name, runs in downloads.items():
                    h.row(f"{name} MB/s", h.spread([payload / r["seconds"] / 1e6 for r in runs], digits=0),
                          f"CPU {h.spread([r['cpu_seconds'] for r in runs], unit=' s')}")
                speed = h.per_round(downloads, lambda i: downloads["blocking"][i]["seconds"]
                                    / downloads["aio"][i]["seconds"])
                h.row("kinovel.aio / blocking (speed)", h.spread(speed, unit="x"),
                      h.verdict(speed, at_least=TARGET_DOWNLOAD_SPEED))
                peak = [r["peak_over_base"] / payload for r in downloads["aio"]]
                h.row("kinovel.aio peak memory / payload", h.spread(peak, unit="x"),
                      h.verdict(peak, at_most=TARGET_PEAK_OVER_PAYLOAD))
    return 0


if __name__ == "__main__":
    sys.exit(main())
