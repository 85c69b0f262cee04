#!/usr/bin/env python3
"""Calls per second against the local sandbox and against the tests' fake.

Variants, each in a fresh process per round, one client looping over
KinovelService.get_session(id) on one kept-alive connection:
  sandbox    python -m kinovel.sandbox, the session created through its API
  fake       tests/fake_service with the same session scripted as an answer

Both servers are the standard library's threaded HTTP server; the target is
1,000 calls/s or more from one client against the sandbox. Beside the rate
(wall time), the CPU time per call of the client and of the server process,
over the timed calls only.
"""

from __future__ import annotations

import json
import os
import sys
import time
import urllib.request
from pathlib import Path

import harness as h

sys.path.insert(0, str(h.REPO / "tests"))
from fake_service import FakeService, load_sandbox_module  # noqa: E402

ChildServer = load_sandbox_module("launcher").ChildServer

CALLS = 2000
WARMUP = 200
TARGET_CALLS_PER_S = 1000.0


def process_cpu_s(pid: int) -> float:
    """User plus system CPU time of a whole process, all its threads."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def child(config: dict) -> None:
    import kinovel

    service = kinovel.KinovelService(config["api_key"])
    session_id = config["session_id"]
    for _ in range(config["warmup"]):
        service.get_session(session_id)
    server_cpu, client_cpu, start = process_cpu_s(config["server_pid"]), time.process_time(), time.perf_counter()
    for _ in range(config["calls"]):
        answer = service.get_session(session_id)
    seconds = time.perf_counter() - start
    client_cpu, server_cpu = time.process_time() - client_cpu, process_cpu_s(config["server_pid"]) - server_cpu
    if answer.id != session_id:
        raise SystemExit(f"unexpected answer: {answer.id!r}")
    h.emit({"seconds": seconds, "calls": config["calls"], "client_cpu_s": client_cpu, "server_cpu_s": server_cpu})


class SandboxProcess:
    """python -m kinovel.sandbox on a free port, importing the installed
    package (this process never loads the extension). Like the fake, it is
    not pinned to a CPU, so the two servers are measured alike."""

    def __enter__(self) -> "SandboxProcess":
        self._child = ChildServer([sys.executable, "-m", "kinovel.sandbox", "--port", "0", "--watch-stdin"],
                                  banner_lines=2, name="sandbox", env={**os.environ, **h.minimal_env()}, cwd="/")
        values = dict(line.partition("=")[::2] for line in self._child.start())
        self.base_url, self.api_key = values["KINOVEL_BASE_URL"], values["KINOVEL_API_KEY"]
        self.pid = self._child.pid
        return self

    def __exit__(self, *exc_info) -> None:
        self._child.stop()

    def new_session(self) -> dict:
        request = urllib.request.Request(self.base_url + "/sessions/new/", headers={"x-api-key": self.api_key})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())[0]


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=5)
    parser.add_argument("--calls", type=int, default=CALLS)
    parser.add_argument("--warmup", type=int, default=WARMUP)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.config))
        return 0

    if h.skipped_without("bench_sandbox", "get_session"):
        return 2
    script = str(Path(__file__).resolve())
    with SandboxProcess() as sandbox, FakeService() as fake:
        session = sandbox.new_session()
        fake.route("GET", f"/api/v2/sessions/{session['id']}/", body_json=session)
        common = {"session_id": session["id"], "calls": args.calls, "warmup": args.warmup}
        h.header("Calls per second from one client: get_session",
                 f"{args.calls} sequential calls after {args.warmup} warm-up, {args.rounds} rounds")
        results = h.interleave({
            "sandbox": lambda: h.python_child(script, "sandbox", {
                **common, "api_key": sandbox.api_key, "server_pid": sandbox.pid}, base_url=sandbox.base_url),
            "fake": lambda: h.python_child(script, "fake", {**common, "api_key": h.API_KEY, "server_pid": fake.pid},
                                           base_url=fake.base_url),
        }, args.rounds, label="bench_sandbox", verbose=args.verbose,
            describe=lambda name, r: f"{name} {args.calls / r['seconds']:.0f}/s")

    rate = {name: [args.calls / r["seconds"] for r in runs] for name, runs in results.items()}
    h.row("sandbox calls/s", h.spread(rate["sandbox"], digits=0),
          h.verdict(rate["sandbox"], at_least=TARGET_CALLS_PER_S, unit="/s"))
    h.row("fake calls/s", h.spread(rate["fake"], digits=0))
    for name, runs in results.items():
        for side in ("client", "server"):
            per_call = [1e6 * r[f"{side}_cpu_s"] / args.calls for r in runs]
            h.row(f"{name} {side} CPU per call", h.spread(per_call, digits=0, unit=" us"))
    wall = {name: [1e6 * r["seconds"] / args.calls for r in runs] for name, runs in results.items()}
    for name, values in wall.items():
        h.row(f"{name} wall per call", h.spread(values, digits=0, unit=" us"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
