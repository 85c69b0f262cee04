#!/usr/bin/env python3
"""Calls from several Python threads: the interpreter lock is given up while a
call waits on the network.

Two measurements, each in a fresh process per round, against a small asyncio
server (its own process) that answers get_session after a fixed delay:
  parallel   THREADS threads, each with its own KinovelService, CALLS calls
             each against a 20 ms answer, over the same THREADS x CALLS calls
             made from one thread: calls/s ratio (target >= 6x)
  cpu        a CPU-bound pure-Python loop in one thread, alone and while
             another thread waits on a 2 s answer: its speed kept (target >= 80 %)
"""

from __future__ import annotations

import asyncio
import json
import random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import harness as h

THREADS = 8
CALLS = 200
FAST_MS = 20
SLOW_MS = 2000
TARGET_PARALLEL = 6.0
TARGET_CPU_KEPT = 0.80


# --- the delayed server (its own process) ------------------------------------------

def serve(port_file: str, body: bytes) -> None:
    """HTTP/1.1 with keep-alive: every request is answered with `body`, after
    SLOW_MS for a path containing "slow", FAST_MS otherwise."""
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                request = await reader.readuntil(b"\r\n\r\n")
                slow = b"slow" in request.split(b"\r\n", 1)[0]
                await asyncio.sleep((SLOW_MS if slow else FAST_MS) / 1000)
                writer.write(head + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main() -> None:
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=256)
        Path(port_file).write_text(str(server.sockets[0].getsockname()[1]))
        async with server:
            await server.serve_forever()

    asyncio.run(main())


class DelayedServer:
    def __init__(self, body: bytes, scratch: Path) -> None:
        self.body_file = scratch / "body.json"
        self.body_file.write_bytes(body)
        self.port_file = scratch / "port"
        self.process: subprocess.Popen | None = None
        self.port = 0

    def __enter__(self) -> "DelayedServer":
        command = [sys.executable, str(Path(__file__).resolve()), "--serve", str(self.port_file),
                   "--config", str(self.body_file)]
        self.process = subprocess.Popen(h.pinned(command, h.SERVER_CPU))
        deadline = time.monotonic() + 10
        while not self.port_file.exists() or not self.port_file.read_text():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise h.ChildFailed("the delayed server did not start")
            time.sleep(0.02)
        self.port = int(self.port_file.read_text())
        return self

    def __exit__(self, *exc: object) -> None:
        assert self.process is not None
        self.process.terminate()
        self.process.wait(timeout=10)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/api/v2"


# --- inside a measured child --------------------------------------------------------

def parallel_child(variant: str, config: dict) -> None:
    import kinovel

    session_id, threads, calls = config["session_id"], config["threads"], config["calls"]
    wrong = []

    def run(service: kinovel.KinovelService, count: int) -> None:
        for _ in range(count):
            if service.get_session(session_id).id != session_id:
                wrong.append(1)

    if variant == "threads":
        services = [kinovel.KinovelService(h.API_KEY) for _ in range(threads)]
        for service in services:  # connections opened before timing
            run(service, 1)
        workers = [threading.Thread(target=run, args=(service, calls)) for service in services]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        seconds = time.perf_counter() - start
    else:
        service = kinovel.KinovelService(h.API_KEY)
        run(service, 1)
        start = time.perf_counter()
        run(service, threads * calls)
        seconds = time.perf_counter() - start
    if wrong:
        raise SystemExit(f"{len(wrong)} wrong answers")
    h.emit({"seconds": seconds, "calls": threads * calls})


def spin(seconds: float) -> float:
    """Loop iterations per second of a CPU-bound pure-Python loop."""
    count = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for _ in range(1000):
            count += 1
    return count / seconds


def cpu_child(config: dict) -> None:
    import kinovel

    service = kinovel.KinovelService(h.API_KEY)
    service.get_session(config["session_id"])  # connection opened, module warm
    window = config["window"]
    alone = spin(window)
    waiter = threading.Thread(target=service.get_session, args=("slow",))
    waiter.start()
    time.sleep(0.05)  # the call is now waiting on its answer
    loaded = spin(window)
    waiter.join()
    h.emit({"alone": alone, "loaded": loaded})


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=5)
    parser.add_argument("--threads", type=int, default=THREADS)
    parser.add_argument("--calls", type=int, default=CALLS)
    parser.add_argument("--serve", help="run the delayed server, writing its port to this file")
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, Path(args.config).read_bytes())
        return 0
    if args.child:
        config = json.loads(args.config)
        if args.child == "cpu":
            cpu_child(config)
        else:
            parallel_child(args.child, config)
        return 0

    if h.skipped_without("bench_threads", "get_session"):
        return 2
    script = str(Path(__file__).resolve())
    rng = random.Random(17)
    answer = h.session_answer(rng, trials=1, videos=1, results=1)
    session_id = answer["id"]
    body = h.compact_json(answer).encode()

    with tempfile.TemporaryDirectory(prefix="kinovel-bench-") as scratch, \
            DelayedServer(body, Path(scratch)) as server:
        config = {"session_id": session_id, "threads": args.threads, "calls": args.calls}
        h.header("Calls from several threads: get_session against a 20 ms answer",
                 f"{args.threads} threads x {args.calls} calls, each thread its own object, over the same "
                 f"{args.threads * args.calls} calls from one thread; {args.rounds} rounds")
        results = h.interleave({
            "threads": lambda: h.python_child(script, "threads", config, base_url=server.base_url),
            "one": lambda: h.python_child(script, "one", config, base_url=server.base_url),
        }, args.rounds, label="bench_threads parallel", verbose=args.verbose,
            describe=lambda name, r: f"{name} {r['calls'] / r['seconds']:.0f}/s")
        rate = {name: [r["calls"] / r["seconds"] for r in runs] for name, runs in results.items()}
        ratio = h.per_round(results, lambda i: rate["threads"][i] / rate["one"][i])
        h.row(f"{args.threads} threads calls/s", h.spread(rate["threads"], digits=0))
        h.row("one thread calls/s", h.spread(rate["one"], digits=0))
        h.row(f"{args.threads} threads / one thread", h.spread(ratio, unit="x"),
              h.verdict(ratio, at_least=TARGET_PARALLEL))

        cpu_config = {"session_id": session_id, "window": 1.5}
        h.header("A CPU-bound thread while another waits on a 2 s answer",
                 f"pure-Python loop for 1.5 s alone, then 1.5 s during the wait; {args.rounds} rounds")
        cpu = h.interleave({"cpu": lambda: h.python_child(script, "cpu", cpu_config, base_url=server.base_url)},
                           args.rounds, label="bench_threads cpu", verbose=args.verbose,
                           describe=lambda name, r: f"kept {r['loaded'] / r['alone']:.0%}")
        kept = [r["loaded"] / r["alone"] for r in cpu["cpu"]]
        h.row("loop speed kept while the call waits", h.spread([k * 100 for k in kept], digits=0, unit=" %"),
              h.verdict([k * 100 for k in kept], at_least=TARGET_CPU_KEPT * 100, unit=" %"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
