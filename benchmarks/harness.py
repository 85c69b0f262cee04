"""Shared parts of the SDK benchmarks.

- NginxServer: a real, fast HTTP server on 127.0.0.1 (nginx, one worker)
  serving canned service answers and media as static files from a temporary
  directory, started and stopped by the benchmark.
- run_child / python_child: one variant in a fresh process, pinned to the
  client CPU, with a fixed minimal environment; the child prints one JSON line
  of figures (emit) that the parent reads back.
- interleave: rounds in which every variant runs once, in rotating order, so
  that ratios can be formed inside each round.
- spread / verdict: median and min-max of per-round ratios, and whether a
  target is met.
- Generators of realistic service answers (sessions, activities, videos,
  results), deterministic for a given seed.

Benchmarks only print. They never fail on a figure.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
import uuid
from pathlib import Path
from typing import Any, Callable

REPO = Path(__file__).resolve().parent.parent
BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(REPO / "tests"))
import nginx_process  # noqa: E402  (the tests' nginx, shared)
API_KEY = "kv_bench_key"
MIB = 1024 * 1024


# --- CPUs ---------------------------------------------------------------------
# The server gets one CPU and the clients the other, so that neither steals
# from the process being measured. With a single CPU nothing is pinned.

def _pick_cpus() -> tuple[int | None, int | None]:
    available = sorted(os.sched_getaffinity(0))
    if len(available) >= 2 and shutil.which("taskset"):
        return available[0], available[1]
    return None, None


CLIENT_CPU, SERVER_CPU = _pick_cpus()


# Other work on the machine (builds) is kept from delaying the measured
# processes by a higher scheduling priority, where allowed.
PRIORITY = ["nice", "-n", "-10"] if os.geteuid() == 0 and shutil.which("nice") else []


def pinned(command: list[str], cpu: int | None) -> list[str]:
    return PRIORITY + (command if cpu is None else ["taskset", "-c", str(cpu), *command])


# --- nginx ----------------------------------------------------------------------

NGINX_SERVER = """\
    server {{
        listen 127.0.0.1:{port};
        root {root};
{locations}        # An API path ending in "/" is answered by the index.json beneath it;
        # any other path by the file of that name. Query strings are ignored.
        location / {{
            try_files $uri ${{uri}}index.json =404;
{files_extra}        }}
    }}
"""


class NginxServer(nginx_process.NginxProcess):
    """nginx serving files put under its root over plain HTTP, pinned to the
    server CPU; use as a context manager.

    `limit_rate` (e.g. "64m") caps each connection's bytes per second, as a
    distant host would; `transfer_log` writes one line per request to
    `self.log_path`: end time (s), duration (s), body bytes, URI.
    `locations` are further location blocks (a template: `{port}` is the
    server's, braces doubled), `files_extra` lines for the files' location.
    """

    def __init__(self, *, limit_rate: str | None = None, transfer_log: bool = False, locations: str = "",
                 files_extra: str = "") -> None:
        super().__init__("kinovel-bench-nginx-", wrap=lambda command: pinned(command, SERVER_CPU))
        self.port = 0
        self.locations = locations
        self.files_extra = files_extra
        self.log_path = self.dir / "transfers.log"
        extra = [] if transfer_log else ["    access_log off;"]
        extra.append("    keepalive_requests 10000000;")
        if limit_rate:
            extra.append(f"    limit_rate {limit_rate};")
        if transfer_log:
            extra.append("    log_format transfers '$msec $request_time $body_bytes_sent $uri';")
            extra.append(f"    access_log {self.log_path} transfers;")
        self.http_extra = "\n".join(extra)

    # URLs
    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        return f"{self.origin}/api/v2"

    def url(self, path: str) -> str:
        return self.origin + path

    # Content
    def put_sized(self, path: str, size: int, *, sparse: bool = False) -> Path:
        """A file of `size` bytes: a repeating pattern, or a sparse file of zeros."""
        target = self.file_for(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(target, "wb") as out:
            if sparse:
                out.truncate(size)
                out.flush()
                # Read it once so that the page cache holds it before any
                # round: the first round would pay for that otherwise.
                with open(target, "rb", buffering=0) as warm:
                    while warm.read(16 * MIB):
                        pass
            else:
                block = pattern_bytes(4 * MIB)
                written = 0
                while written < size:
                    written += out.write(block[: size - written])
        return target

    # Lifecycle
    def _assign_ports(self) -> None:
        (self.port,) = nginx_process.free_ports(1)

    def _config(self) -> str:
        return self.configuration(http=self.http_extra,
                                  servers=NGINX_SERVER.format(port=self.port, root=self.root,
                                                              locations=self.locations.format(port=self.port),
                                                              files_extra=self.files_extra))

    def _wait_ready(self) -> bool:
        self.put("/_ready", b"ok")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.url("/_ready"), timeout=1) as answer:
                    if answer.read() == b"ok":
                        return True
            except OSError:
                time.sleep(0.05)
        return False


# --- a paced sender ------------------------------------------------------------------
# A body as it arrives from a fast network: pieces at an even pace, not the
# bursts of a loopback server or of nginx's rate limit (1 ms timer steps).

class PacedServer:
    """Answers every GET on 127.0.0.1 with `size` bytes of zeros sent in
    `piece`-byte pieces at `rate` bytes/s, from a process of its own pinned to
    the server CPU (it polls the clock between pieces, so the pace holds to
    the microsecond). Use as a context manager; `url` is where to fetch."""

    def __init__(self, size: int, rate: int, piece: int) -> None:
        self.size, self.rate, self.piece = size, rate, piece
        self.process: subprocess.Popen | None = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/paced.bin"

    def __enter__(self) -> "PacedServer":
        self.process = subprocess.Popen(
            pinned([sys.executable, __file__, "serve-paced", str(self.size), str(self.rate), str(self.piece)],
                   SERVER_CPU), stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        return self

    def __exit__(self, *exc: Any) -> None:
        self.process.kill()
        self.process.wait()


def _serve_paced(size: int, rate: int, piece: int) -> None:
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    block = bytes(piece)
    interval = piece / rate
    while True:
        connection, _ = listener.accept()
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    data = connection.recv(65536)
                    if not data:
                        break
                    pending += data
                if b"\r\n\r\n" not in pending:
                    break
                pending = pending.split(b"\r\n\r\n", 1)[1]
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                                   b"Content-Length: %d\r\n\r\n" % size)
                sent, due = 0, time.perf_counter()
                while sent < size:
                    due += interval
                    while time.perf_counter() < due:
                        pass
                    count = min(piece, size - sent)
                    connection.sendall(block[:count])
                    sent += count


# --- running variants -------------------------------------------------------------

class ChildFailed(RuntimeError):
    pass


def minimal_env(base_url: str | None = None, extra: dict[str, str] | None = None) -> dict[str, str]:
    """The whole environment of a measured process (proxies and the like are
    left out on purpose: HTTP clients scan them on every call), plus `extra`
    (e.g. SSL_CERT_FILE)."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": os.environ.get("HOME", "/root")}
    if os.environ.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    if base_url:
        env["KINOVEL_BASE_URL"] = base_url
    return {**env, **(extra or {})}


def run_child(command: list[str], *, base_url: str | None = None, env: dict[str, str] | None = None,
              timeout: float = 1800) -> dict[str, Any]:
    """Runs `command` pinned to the client CPU under `env -i` and a minimal
    environment; returns the JSON object of its last output line."""
    env_args = [f"{key}={value}" for key, value in minimal_env(base_url, env).items()]
    full = pinned(["env", "-i", *env_args, *command], CLIENT_CPU)
    done = subprocess.run(full, capture_output=True, text=True, timeout=timeout)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        tail = (done.stderr or done.stdout).strip().splitlines()[-15:]
        raise ChildFailed(f"{' '.join(command[:4])} ... exited with {done.returncode}:\n  " + "\n  ".join(tail))
    return json.loads(lines[-1])


def expect(figures: dict[str, Any], key: str, value: Any) -> dict[str, Any]:
    """Stops the benchmark when a variant did not do the work asked of it."""
    if figures.get(key) != value:
        raise ChildFailed(f"variant reported {key}={figures.get(key)!r}, expected {value!r}")
    return figures


def python_child(script: str, variant: str, config: dict[str, Any], *, base_url: str | None = None,
                 env: dict[str, str] | None = None) -> dict[str, Any]:
    """Runs the benchmark script's own child mode for `variant`."""
    return run_child([sys.executable, script, "--child", variant, "--config", json.dumps(config)],
                     base_url=base_url, env=env)


def interleave(variants: dict[str, Callable[[], dict[str, Any]]], rounds: int, *,
               label: str = "", describe: Callable[[str, dict[str, Any]], str] | None = None,
               verbose: bool = False) -> dict[str, list[dict[str, Any]]]:
    """Every round runs each variant once, in an order rotated per round."""
    names = list(variants)
    results: dict[str, list[dict[str, Any]]] = {name: [] for name in names}
    progress = sys.stderr.isatty()  # a progress line only where it can be overwritten
    for index in range(rounds):
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            results[name].append(variants[name]())
        if verbose and describe:
            line = "  ".join(describe(name, results[name][-1]) for name in names)
            print(f"    round {index + 1}: {line}", flush=True)
        elif progress:
            print(f"\r  {label} round {index + 1}/{rounds}", end="", file=sys.stderr, flush=True)
    if progress and not verbose:
        print("\r" + " " * (len(label) + 24) + "\r", end="", file=sys.stderr, flush=True)
    return results


def per_round(results: dict[str, list[dict[str, Any]]], formula: Callable[[int], float]) -> list[float]:
    rounds = len(next(iter(results.values())))
    return [formula(index) for index in range(rounds)]


# --- output ---------------------------------------------------------------------------

def spread(values: list[float], digits: int = 2, unit: str = "") -> str:
    f = f"{{:.{digits}f}}"
    return f"{f.format(statistics.median(values))}{unit} ({f.format(min(values))}-{f.format(max(values))})"


def verdict(values: list[float], *, at_least: float | None = None, at_most: float | None = None,
            unit: str = "x") -> str:
    middle = statistics.median(values)
    if at_least is not None:
        met = middle >= at_least
        target = f">= {at_least:g}{unit}"
    else:
        met = middle <= at_most
        target = f"<= {at_most:g}{unit}"
    return f"target {target}: {'met' if met else 'MISSED'}"


def row(label: str, figures: str, note: str = "") -> None:
    print(f"  {label:<40s}{figures}" + (f"   {note}" if note else ""), flush=True)


def header(title: str, detail: str) -> None:
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    pins = (f"client cpu {CLIENT_CPU}, server cpu {SERVER_CPU}" if CLIENT_CPU is not None
            else "no cpu pinning")
    print(f"\n{title}\n  {detail}\n  {pins}; load average {load}", flush=True)


def common_arguments(description: str, rounds: int) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=rounds, help=f"interleaved rounds (default {rounds})")
    parser.add_argument("--verbose", action="store_true", help="print every round's raw figures")
    parser.add_argument("--build-dir", default=str(REPO / "build" / "bench"),
                        help="CMake build with the benchmark drivers (-DKINOVEL_BUILD_BENCHMARKS=ON)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--config", help=argparse.SUPPRESS)
    return parser


def floor_binary(build_dir: str | Path, scratch: str | Path) -> str:
    """The floor_libcurl driver: from the CMake build when there is one,
    otherwise compiled into `scratch`."""
    built = Path(build_dir) / "benchmarks" / "floor_libcurl"
    if built.exists():
        return str(built)
    compiler = shutil.which("c++") or shutil.which("g++")
    target = Path(scratch) / "floor_libcurl"
    subprocess.run([compiler, "-O2", "-std=c++20", str(BENCH_DIR / "floor_libcurl.cpp"), "-o", str(target), "-lcurl"],
                   check=True)
    return str(target)


def missing_kinovel_methods(*names: str) -> list[str]:
    """Methods the installed package lacks (checked in a child, not here, so
    that the parent never loads the extension)."""
    code = ("import json, sys, kinovel\n"
            "print(json.dumps([n for n in sys.argv[1:] if not hasattr(kinovel.KinovelService, n)]))")
    done = subprocess.run([sys.executable, "-c", code, *names], capture_output=True, text=True,
                          env=minimal_env(), cwd="/")
    if done.returncode != 0:
        return ["(kinovel does not import: " + done.stderr.strip().splitlines()[-1] + ")"]
    return json.loads(done.stdout)


def skipped_without(benchmark: str, *names: str) -> bool:
    """Whether `benchmark` cannot run for want of kinovel methods; if so, says
    which on stderr (the caller then exits with 2)."""
    missing = missing_kinovel_methods(*names)
    if missing:
        print(f"{benchmark}: skipped, kinovel lacks {', '.join(missing)}", file=sys.stderr)
    return bool(missing)


# --- inside a measured child -----------------------------------------------------------

def emit(figures: dict[str, Any]) -> None:
    print(json.dumps(figures), flush=True)


def cpu_seconds() -> float:
    """CPU time of this process so far, user plus system, all its threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Stopwatch:
    """Wall and CPU seconds of the block it wraps: `with Stopwatch() as clock:`,
    then clock.seconds and clock.cpu_seconds."""

    def __enter__(self) -> "Stopwatch":
        self._cpu = cpu_seconds()
        self._start = time.perf_counter()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.seconds = time.perf_counter() - self._start
        self.cpu_seconds = cpu_seconds() - self._cpu

    @property
    def figures(self) -> dict[str, float]:
        return {"seconds": self.seconds, "cpu_seconds": self.cpu_seconds}


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_bytes() -> int:
    return _status_kib("VmRSS") * 1024


def peak_rss_bytes() -> int:
    """The high-water mark of resident memory since the process started."""
    return _status_kib("VmHWM") * 1024


# --- data -----------------------------------------------------------------------------------

def compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


def pattern_bytes(size: int) -> bytes:
    block = bytes(range(256)) * 16
    return (block * (size // len(block) + 1))[:size]


def uid(rng: random.Random) -> str:
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


STATUSES = ["done", "done", "done", "done", "error", "processing", "stopped", "recording"]
TAG_SETS = [[], ["baseline"], ["left", "post-op"], ["week-6", "right"], ["pre-season"]]
RESULT_TAGS = ["video-sync", "marker_data", "ik_results", "opensim_model", "animation", "cmj_data", "cmj_report",
               "analysis_function_result:36"]


def video_answer(rng: random.Random, trial_id: str, session_id: str, camera: int, url: str | None = None) -> dict:
    video_id = uid(rng)
    if url is None:
        url = f"https://storage.example.com/media/videos/{session_id}/{trial_id}/{video_id}.mov"
    return {"id": video_id, "trial": trial_id, "device_id": f"CAM-{camera:02d}-{rng.getrandbits(24):06X}",
            "video": url,
            "video_thumb": f"https://storage.example.com/media/thumbs/{video_id}.jpg" if rng.random() < 0.8 else None}


def result_answer(rng: random.Random, trial_id: str, session_id: str) -> dict:
    tag = rng.choice(RESULT_TAGS)
    media = f"https://storage.example.com/media/results/{session_id}/{trial_id}/{tag}-{rng.getrandbits(32):08x}.zip"
    return {"id": rng.randrange(1, 2_000_000_000), "trial": trial_id, "tag": tag,
            "media": media if rng.random() < 0.9 else None}


def trial_answer(rng: random.Random, session_id: str, *, videos: int, results: int,
                 video_urls: list[str] | None = None) -> dict:
    trial_id = uid(rng)
    body: dict[str, Any] = {
        "id": trial_id, "session": session_id,
        "name": rng.choice(["cmj", "squat", "gait", "run", "hop", "neutral", "calibration"]) + f"-{rng.randrange(1, 20)}",
        "status": rng.choice(STATUSES),
        "videos": [video_answer(rng, trial_id, session_id, camera, video_urls[camera] if video_urls else None)
                   for camera in range(videos)],
        "results": [result_answer(rng, trial_id, session_id) for _ in range(results)],
        "tags": list(rng.choice(TAG_SETS)),
        "created_at": f"2025-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}T{rng.randrange(24):02d}:"
                      f"{rng.randrange(60):02d}:{rng.randrange(60):02d}Z",
    }
    if rng.random() < 0.9:
        body["activity_type"] = {"id": rng.randrange(1, 16)}
    return body


def session_answer(rng: random.Random, *, session_id: str | None = None, trials: int | None = None,
                   videos: int | None = None, results: int | None = None,
                   video_urls: list[str] | None = None) -> dict:
    """A session as the service answers it. Counts left as None are drawn
    from `rng`: 0-3 activities of 1-3 cameras and 0-2 results each."""
    session_id = session_id or uid(rng)
    count = rng.randrange(0, 4) if trials is None else trials
    trial_list = [trial_answer(rng, session_id,
                               videos=rng.randrange(1, 4) if videos is None else videos,
                               results=rng.randrange(0, 3) if results is None else results,
                               video_urls=video_urls)
                  for _ in range(count)]
    return {"id": session_id, "user": rng.randrange(1, 100_000), "public": rng.random() < 0.1,
            "name": rng.choice(["Monday lab", "Pre-season screening", "Return to sport", "Gait clinic"])
                    + f" {rng.randrange(1, 500)}",
            "sessionName": f"ses-{rng.randrange(1, 10_000):04d}",
            "qrcode": f"https://storage.example.com/media/qr/{session_id}.png",
            "trials": trial_list,
            "subject": rng.randrange(1, 1_000_000) if rng.random() < 0.85 else None,
            "trials_count": count,
            "created_at": "2025-03-01T09:30:00Z", "updated_at": "2025-03-01T10:05:12Z",
            "meta": {"settings": {"framerate": "60", "openSimModel": "LaiUhlrich2022"}}}


if __name__ == "__main__" and sys.argv[1:2] == ["serve-paced"]:
    _serve_paced(*(int(value) for value in sys.argv[2:5]))
