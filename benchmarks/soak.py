"""Soak: many sequential calls mixing successes and every kind of failure, then
checks that the process does not grow.

The calls go to the raw-socket hostile server of the tests (its own process,
loopback only). After a warm-up the script takes a snapshot, runs the rest of
the calls, takes another, and compares:

- the reference count of every object the module exports (each live instance
  holds a reference to its class, so a leaked record, status or exception
  shows up on its class);
- the interpreter's allocated memory blocks and the number of objects the
  garbage collector tracks;
- the resident set size and the number of open file descriptors.

Usage: python3 benchmarks/soak.py [--calls N] [--slow-every N]
Exits 1 when a figure is not flat. Failures that are retried (5xx answers,
refused connections, unusable heads) wait 3.5 s each, so they come once every
--slow-every calls.
"""
from __future__ import annotations

import argparse
import gc
import os
import socket
import sys
import time
from typing import Callable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import kinovel  # noqa: E402
from hostile_server import HostileServer  # noqa: E402

# Allowed growth between the snapshot after warm-up and the end.
RSS_SLACK_BYTES = 4 * 1024 * 1024
BLOCKS_SLACK = 500
GC_OBJECTS_SLACK = 100


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def expect(error: type[BaseException], call: Callable[[], object]) -> Callable[[], None]:
    def step() -> None:
        try:
            call()
        except error:
            return
        except BaseException as e:
            raise AssertionError(f"expected {error.__name__}, got {type(e).__name__}: {e}") from e
        raise AssertionError(f"expected {error.__name__}, got a result")
    return step


def archive(service: kinovel.KinovelService, task: str) -> kinovel.Archive:
    return service.prepare_archive(service.get_session("as-" + task), False)


def steps(service: kinovel.KinovelService, unreachable: kinovel.KinovelService
          ) -> tuple[list[Callable[[], None]], list[Callable[[], None]]]:
    """The quick steps, run in turn, and the slow ones (retried failures)."""
    def download_ok() -> None:
        assert service.archive_data(archive(service, "dl-ok")) == bytes(range(256)) * 4

    quick = [
        lambda: None if service.get_session("ok").id == "ok" else 1 / 0,
        download_ok,
        lambda: service.session_list(),
        expect(kinovel.NotFoundError, lambda: service.get_session("http-404")),
        expect(kinovel.AuthenticationError, lambda: service.get_session("http-401")),
        expect(kinovel.KinovelError, lambda: service.get_session("http-409")),
        expect(kinovel.KinovelError, lambda: service.get_session("http-304")),
        expect(kinovel.KinovelError, lambda: service.get_session("not-json")),
        expect(kinovel.KinovelError, lambda: service.get_session("cut-short")),
        expect(kinovel.KinovelError, lambda: service.get_session("length-30000000000")),
        expect(kinovel.NetworkError, lambda: service.archive_status(archive(service, "broken-chunks"))),
        expect(kinovel.NetworkError, lambda: service.archive_data(archive(service, "dl-reset-mid-body"))),
        expect(kinovel.NetworkError, lambda: service.archive_data(archive(service, "dl-headers-100k"))),
        expect(TypeError, lambda: service.get_session(5)),
        expect(kinovel.AuthenticationError, lambda: kinovel.KinovelService("")),
    ]
    slow = [
        expect(kinovel.KinovelError, lambda: service.get_session("http-503")),
        expect(kinovel.NetworkError, lambda: service.get_session("http09")),
        expect(kinovel.NetworkError, lambda: unreachable.get_session("ok")),
    ]
    return quick, slow


def snapshot() -> dict[str, int]:
    gc.collect()
    figures = {f"refcount {name}": sys.getrefcount(getattr(kinovel, name)) for name in kinovel.__all__}
    figures["refcount module"] = sys.getrefcount(kinovel)
    figures["allocated blocks"] = sys.getallocatedblocks()
    figures["gc objects"] = len(gc.get_objects())
    with open("/proc/self/statm") as statm:
        figures["rss bytes"] = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    figures["open fds"] = len(os.listdir("/proc/self/fd"))
    return figures


def growth_allowed(name: str) -> int:
    if name == "rss bytes":
        return RSS_SLACK_BYTES
    if name == "allocated blocks":
        return BLOCKS_SLACK
    if name == "gc objects":
        return GC_OBJECTS_SLACK
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10_000, help="number of calls in all")
    parser.add_argument("--slow-every", type=int, default=200, help="one retried failure per this many calls")
    parser.add_argument("--warm-up", type=int, default=1_000, help="calls before the first snapshot")
    options = parser.parse_args()

    with HostileServer(list_mb=1) as server:
        os.environ["KINOVEL_BASE_URL"] = f"http://127.0.0.1:{free_port()}/api/v2"
        unreachable = kinovel.KinovelService("kv_soak_key")
        os.environ["KINOVEL_BASE_URL"] = server.base_url
        service = kinovel.KinovelService("kv_soak_key")
        quick, slow = steps(service, unreachable)
        # Every step once first, so that what is made once (each object's
        # multi handle and its wake-up pipe, the thread's parser) is in place
        # before the warm-up ends.
        for step in quick + slow:
            step()

        started = time.monotonic()
        before: dict[str, int] = {}
        for n in range(options.calls):
            if n == options.warm_up:
                before = snapshot()
            if n % options.slow_every == options.slow_every - 1:
                slow[(n // options.slow_every) % len(slow)]()
            else:
                quick[n % len(quick)]()
            if (n + 1) % 1000 == 0:
                print(f"{n + 1:>6} calls  {time.monotonic() - started:7.1f} s", flush=True)
        after = snapshot()

    grown = {name: after[name] - before[name] for name in after
             if after[name] - before[name] > growth_allowed(name)}
    print(f"\n{'figure':<40} {'after warm-up':>14} {'at the end':>14}")
    for name in after:
        if not name.startswith("refcount ") or name in grown:
            print(f"{name:<40} {before[name]:>14} {after[name]:>14}")
    print(f"reference counts of {sum(n.startswith('refcount ') for n in after)} module objects:",
          "unchanged" if not any(n.startswith("refcount ") for n in grown) else "CHANGED")
    if grown:
        print("NOT FLAT: " + ", ".join(f"{name} +{value}" for name, value in grown.items()))
        return 1
    print("flat")
    return 0


if __name__ == "__main__":
    sys.exit(main())
