"""python -m kinovel.sandbox: a local, stateful stand-in for the Kinovel service.

Prints KINOVEL_BASE_URL=... and KINOVEL_API_KEY=... on its first two lines,
then serves until Ctrl-C or SIGTERM.
"""
from __future__ import annotations

import argparse
import os
import sys

from .server import serve


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a positive number")
    return value


def _count(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 64:
        raise argparse.ArgumentTypeError("must be between 0 and 64")
    return value


def _port(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be between 0 and 65535")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kinovel.sandbox",
                                     description="A local sandbox of the Kinovel service, for trying the SDK "
                                                 "and for tests.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default: loopback only)")
    parser.add_argument("--port", type=_port, default=7357, help="port to listen on; 0 picks a free one")
    parser.add_argument("--speed", type=_positive, default=1.0,
                        help="how much faster than the default pace recordings and analyses move on")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated ids and result files")
    parser.add_argument("--cameras", type=_count, default=3, help="cameras connected to every session")
    parser.add_argument("--db", help="SQLite file that keeps the sandbox's data across restarts")
    parser.add_argument("--watch-stdin", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.db is not None and os.path.isdir(options.db):
        parser.error(f"--db {options.db}: is a directory")
    return serve(host=options.host, port=options.port, speed=options.speed, seed=options.seed,
                 cameras=options.cameras, db=options.db, watch_stdin=options.watch_stdin)


if __name__ == "__main__":
    sys.exit(main())
