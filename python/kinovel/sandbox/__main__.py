"""python -m kinovel.sandbox: a local, stateful stand-in for the Kinovel service.

Prints KINOVEL_BASE_URL=... and KINOVEL_API_KEY=... on its first two lines,
then serves until Ctrl-C or SIGTERM. A database or an address it cannot use
is reported on one line of standard error: exit status 2 for a database
that cannot be read or written or an address it must not listen on, 1 for
one that is busy (in use by another sandbox, a port taken) or unknown.
"""
from __future__ import annotations

import argparse
import math
import sys
from typing import Callable

from .server import Limits, StartError, serve


def _number(kind: Callable[[str], float], check: Callable[[float], bool], requirement: str) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a {requirement}") from None
        if not check(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not a {requirement}")
        return value
    return parse


_positive = _number(float, lambda v: 0 < v < math.inf, "positive number")
_whole = _number(int, lambda v: True, "whole number")
_port = _number(int, lambda v: 0 <= v <= 65535, "port number (0 to 65535)")
_cameras = _number(int, lambda v: 0 <= v <= 64, "number of cameras (0 to 64)")
_connections = _number(int, lambda v: v >= 1, "positive whole number")


def build_parser(prog: str = "python -m kinovel.sandbox") -> argparse.ArgumentParser:
    """The sandbox's options; building it starts nothing (the command-line
    reference is generated from it)."""
    parser = argparse.ArgumentParser(prog=prog,
                                     description="A local sandbox of the Kinovel service, for trying the SDK "
                                                 "and for tests.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="loopback address to listen on (default: 127.0.0.1)")
    parser.add_argument("--allow-remote", action="store_true",
                        help="allow --host to be an address other machines can reach")
    parser.add_argument("--port", type=_port, default=7357,
                        help="port to listen on (default: %(default)s); 0 picks a free one")
    parser.add_argument("--speed", type=_positive, default=1.0,
                        help="how much faster than the default pace recordings and analyses move on")
    parser.add_argument("--seed", type=_whole, default=0, help="seed of the generated ids and result files")
    parser.add_argument("--cameras", type=_cameras, default=3, help="cameras connected to every session")
    parser.add_argument("--db", help="SQLite file that keeps the sandbox's data across restarts; "
                                     "one sandbox at a time uses it")
    parser.add_argument("--watch-stdin", action="store_true", help=argparse.SUPPRESS)
    # Tests shorten the limits on slow and surplus connections.
    parser.add_argument("--head-timeout", type=_positive, default=Limits.head_timeout_s, help=argparse.SUPPRESS)
    parser.add_argument("--max-connections", type=_connections, default=Limits.max_connections,
                        help=argparse.SUPPRESS)
    return parser


def main(argv: list[str] | None = None, prog: str = "python -m kinovel.sandbox") -> int:
    parser = build_parser(prog)
    options = parser.parse_args(argv)
    limits = Limits(head_timeout_s=options.head_timeout, max_connections=options.max_connections)
    try:
        return serve(host=options.host, port=options.port, speed=options.speed, seed=options.seed,
                     cameras=options.cameras, db=options.db, allow_remote=options.allow_remote, limits=limits,
                     watch_stdin=options.watch_stdin)
    except StartError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr, flush=True)
        return error.status


if __name__ == "__main__":
    sys.exit(main())
