#!/usr/bin/env python3
"""HTTPS: calls, large downloads and handshakes against nginx over TLS.

nginx serves TLS 1.2/1.3 on loopback with a certificate made for the run
(ECDSA P-256, signed by a test authority that SSL_CERT_FILE points at), on
two HTTP/2 sites, one of which ends every connection after one answer
(without TLS's close_notify, as nginx does). Every variant runs in a fresh
process per round.

  calls      get_session over one kept-alive TLS connection: kinovel against
             the bare libcurl loop (floor_libcurl calls), in interleaved pairs
             of fresh processes; calls/s and CPU per call, each as kinovel's
             share of the floor's (the median of the pairs) against its target
  downloads  videos_for_activity of 8 x 64 MiB videos from the HTTP/2 site:
             kinovel (HTTP/1.1, a connection per video, its default for
             downloads), and floor_libcurl downloads both with a connection
             per video (HTTP/1.1) and as HTTP/2 streams on one connection;
             seconds, CPU/wall, and the throughput as a fraction of one
             core's AES-GCM speed (`openssl speed -evp`, measured in the same
             run, for the cipher nginx negotiated and for aes-128-gcm)
  handshakes the first call of a new object (new connection, full handshake),
             of a second object on the same thread (the thread's connection is
             reused), of an object on a new thread (a thread has its own
             connections: full handshake), and of a second object after the
             server closed the connection (new connection, TLS session resumed)
"""

from __future__ import annotations

import json
import random
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench_calls
import harness as h
from harness import nginx_process


CALLS = 2000
WARMUP = 200
VIDEOS = 8
VIDEO_MIB = 64
TARGET_OVER_FLOOR = 0.90
# Calls: kinovel's calls/s at least TARGET_OVER_FLOOR of the floor's, its CPU
# per call at most TARGET_CPU_OVER_FLOOR of the floor's, each the median of
# at least CALL_PAIRS interleaved pairs.
CALL_PAIRS = 12
TARGET_CPU_OVER_FLOOR = 1.3
SECTIONS = ("calls", "downloads", "handshakes")


# --- children ----------------------------------------------------------------------

def downloads_child(config: dict) -> None:
    import kinovel

    service = kinovel.KinovelService(h.API_KEY)
    (activity,) = service.get_session(config["session_id"]).activities
    with h.Stopwatch() as clock:
        videos = service.videos_for_activity(activity, "raw")
    sizes = [len(video) for video in videos]
    if sizes != [config["video_bytes"]] * config["videos"] or any(v[:8] != bytes(range(8)) for v in videos):
        raise SystemExit(f"unexpected videos: sizes {sizes}")
    h.emit({**clock.figures, "bytes": sum(sizes)})


def handshakes_child(config: dict) -> None:
    import os

    import kinovel

    session_id = config["session_id"]

    def timed_call(service: "kinovel.KinovelService") -> float:
        start = time.perf_counter()
        service.get_session(session_id)
        return time.perf_counter() - start

    def new_object(base_url: str) -> "kinovel.KinovelService":
        os.environ["KINOVEL_BASE_URL"] = base_url
        return kinovel.KinovelService(h.API_KEY)

    first = new_object(config["h2"])
    figures = {"new_connection": timed_call(first), "warm": timed_call(first),
               "second_object": timed_call(new_object(config["h2"]))}
    on_thread: list[float] = []
    service = new_object(config["h2"])
    worker = threading.Thread(target=lambda: on_thread.append(timed_call(service)))
    worker.start()
    worker.join()
    figures["new_thread"] = on_thread[0]
    timed_call(new_object(config["closing"]))  # a full handshake; the server then closes
    figures["resumed"] = timed_call(new_object(config["closing"]))
    h.emit(figures)


# --- the machine's cipher speed ----------------------------------------------------------

def cipher_speed(cipher: str) -> float:
    """Bytes/s of `cipher` (e.g. aes-128-gcm) on one pinned core, 16 KiB blocks
    (a full TLS record)."""
    done = subprocess.run(h.pinned(["openssl", "speed", "-evp", cipher, "-seconds", "2", "-bytes", "16384", "-mr"],
                                   h.CLIENT_CPU), capture_output=True, text=True, check=True)
    line = [line for line in done.stdout.splitlines() if line.startswith("+F:")][-1]
    return float(line.rsplit(":", 1)[1])


def evp_name(tls_cipher: str) -> str:
    """openssl speed's name for the bulk cipher of a TLS cipher suite."""
    match = re.search(r"AES[_-]?(128|256)[_-]GCM", tls_cipher)
    if match:
        return f"aes-{match.group(1)}-gcm"
    return "chacha20-poly1305" if "CHACHA20" in tls_cipher else "aes-128-gcm"


# --- parent ---------------------------------------------------------------------------------

def run_calls(args, floor: str, server, env: dict[str, str], path: str, session_id: str, size: int,
              ca_file: Path) -> None:
    """get_session over one kept-alive connection, kinovel against the floor."""
    calls_config = {"session_id": session_id, "url": server.origin("h2") + path,
                    "calls": args.calls, "warmup": args.warmup, "ca_file": str(ca_file)}
    pairs = max(CALL_PAIRS, args.rounds)
    h.header("HTTPS calls: get_session over one kept-alive TLS connection",
             f"{args.calls} sequential calls after {args.warmup} warm-up, {size}-byte answer, "
             f"{pairs} interleaved pairs")
    server.clear_log()
    calls = bench_calls.measure(str(h.BENCH_DIR / "bench_calls.py"), floor, calls_config, size,
                                base_url=server.base_url("h2"), rounds=pairs, verbose=args.verbose, env=env,
                                label="bench_tls calls", variants=("kinovel", "libcurl"))
    logged = server.requests("h2")
    protocols = sorted({entry["protocol"] for entry in logged})
    tls_versions = sorted({entry["tls"] for entry in logged})
    bench_calls.report(calls, args.calls, cpu_target=TARGET_CPU_OVER_FLOOR)
    h.row("negotiated (nginx's log, both clients)", f"{', '.join(protocols)} over {', '.join(tls_versions)}")


def run_downloads(args, rounds: int, floor: str, server, env: dict[str, str], urls: list[str],
                  downloads_config: dict, payload: int) -> tuple[dict[str, list[dict]], list[str], list[str]]:
    """8 x 64 MiB: kinovel against the floor over HTTP/1.1 and HTTP/2; the
    results, the protocols kinovel's downloads used and the ciphers."""
    script = str(Path(__file__).resolve())
    h.header("HTTPS downloads: videos_for_activity",
             f"{args.videos} videos x {args.video_mib} MiB = {args.videos * args.video_mib} MiB, {rounds} rounds")
    # Once first (the files into the page cache), for what kinovel negotiates.
    server.clear_log()
    h.python_child(script, "downloads", downloads_config, base_url=server.base_url("h2"), env=env)
    kinovel_protocols = sorted({entry["protocol"] for entry in server.requests("h2")
                                if entry["uri"].startswith("/media/")})
    downloads = h.interleave({
        "kinovel": lambda: h.python_child(script, "downloads", downloads_config,
                                          base_url=server.base_url("h2"), env=env),
        "libcurl h1.1": lambda: h.expect(h.run_child([floor, "--http1.1", "downloads", h.API_KEY, *urls],
                                                     env=env), "bytes", payload),
        "libcurl h2": lambda: h.expect(h.run_child([floor, "downloads", h.API_KEY, *urls], env=env),
                                       "bytes", payload),
    }, rounds, label="bench_tls downloads", verbose=args.verbose,
        describe=lambda name, r: f"{name} {r['seconds']:.2f} s")
    media = [entry for entry in server.requests("h2") if entry["uri"].startswith("/media/")]
    return downloads, kinovel_protocols, sorted({entry["cipher"] for entry in media})


def report_downloads(downloads: dict[str, list[dict]], payload: int, speeds: dict[str, float],
                     ciphers: list[str], kinovel_protocols: list[str]) -> None:
    seconds = {name: [r["seconds"] for r in runs] for name, runs in downloads.items()}
    for name, runs in downloads.items():
        h.row(f"{name} seconds", h.spread(seconds[name], unit=" s"))
    for name, runs in downloads.items():
        h.row(f"{name} MB/s", h.spread([payload / r["seconds"] / 1e6 for r in runs], digits=0))
    for name, runs in downloads.items():
        h.row(f"{name} CPU/wall", h.spread([r["cpu_seconds"] / r["seconds"] for r in runs]))
    over_floor = h.per_round(downloads, lambda i: seconds["libcurl h1.1"][i] / seconds["kinovel"][i])
    h.row("kinovel / libcurl floor h1.1 (speed)", h.spread(over_floor, unit="x"),
          h.verdict(over_floor, at_least=TARGET_OVER_FLOOR))
    h.row("libcurl h2 / libcurl h1.1 (speed)",
          h.spread(h.per_round(downloads, lambda i: seconds["libcurl h1.1"][i] / seconds["libcurl h2"][i]), unit="x"),
          "(one HTTP/2 connection against a connection per file)")
    for name, speed in speeds.items():
        fraction = [payload / s / speed for s in seconds["kinovel"]]
        h.row(f"kinovel / one core's {name}", h.spread(fraction, unit="x"),
              f"({name} {speed / 1e6:.0f} MB/s per core, openssl speed)")
    h.row("negotiated (nginx's log)", f"{', '.join(ciphers)}; kinovel's downloads {', '.join(kinovel_protocols)}")


def report_handshakes(firsts: list[dict], resumed: list[str], rounds: int) -> None:
    h.header("HTTPS first calls: get_session on a new object", f"{rounds * 2} rounds, each in a fresh process")
    for key, label in (("new_connection", "new object: full handshake"),
                       ("second_object", "2nd object, same thread: kept conn."),
                       ("new_thread", "object on a new thread: full handshake"),
                       ("resumed", "after server closed: session resumed"),
                       ("warm", "later call, warm connection")):
        h.row(label, h.spread([1e3 * r[key] for r in firsts], unit=" ms"))
    h.row("TLS sessions resumed (nginx's log)",
          f"{resumed.count('r')} of {len(resumed)} connections to the closing site "
          f"(one full handshake per process expected)")


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=5)
    parser.add_argument("--calls", type=int, default=CALLS)
    parser.add_argument("--warmup", type=int, default=WARMUP)
    parser.add_argument("--videos", type=int, default=VIDEOS)
    parser.add_argument("--video-mib", type=int, default=VIDEO_MIB)
    parser.add_argument("--only", choices=SECTIONS, action="append",
                        help="run only this section (repeatable; default all)")
    args = parser.parse_args()
    if args.child:
        config = json.loads(args.config)
        (downloads_child if args.child == "downloads" else handshakes_child)(config)
        return 0

    unavailable = nginx_process.missing_tools()
    if unavailable:
        print(f"bench_tls: skipped, {unavailable}", file=sys.stderr)
        return 2
    if h.skipped_without("bench_tls", "get_session", "videos_for_activity"):
        return 2
    rounds = max(5, args.rounds)
    sections = args.only or SECTIONS
    script = str(Path(__file__).resolve())
    video_bytes = args.video_mib * h.MIB

    with tempfile.TemporaryDirectory(prefix="kinovel-bench-tls-") as scratch:
        certificates = nginx_process.TestCertificates(Path(scratch) / "certificates")
        env = {"SSL_CERT_FILE": str(certificates.ca_file)}
        sites = [nginx_process.Site("h2", certificates.good),
                 nginx_process.Site("closing", certificates.good, keepalive=False)]
        with nginx_process.TlsNginx(sites, wrap=lambda command: h.pinned(command, h.SERVER_CPU)) as server:
            floor = h.floor_binary(args.build_dir, scratch)
            rng = random.Random(11)
            small = h.session_answer(rng, trials=1, videos=1, results=1)
            small_path = f"/api/v2/sessions/{small['id']}/"
            size = server.put_json(small_path, small)
            video_paths = [f"/media/videos/camera-{camera}.mov" for camera in range(args.videos)]
            for path in video_paths if "downloads" in sections else ():
                server.put(path, h.pattern_bytes(video_bytes))
            urls = [server.origin("h2") + path for path in video_paths]
            answer = h.session_answer(random.Random(3), trials=1, videos=args.videos, results=2, video_urls=urls)
            server.put_json(f"/api/v2/sessions/{answer['id']}/", answer)
            downloads_config = {"session_id": answer["id"], "videos": args.videos, "video_bytes": video_bytes}

            if "calls" in sections:
                run_calls(args, floor, server, env, small_path, small["id"], size, certificates.ca_file)

            downloads: dict[str, list[dict]] = {}
            if "downloads" in sections:
                payload = args.videos * video_bytes
                downloads, kinovel_protocols, ciphers = run_downloads(args, rounds, floor, server, env, urls,
                                                                      downloads_config, payload)

            # --- first calls
            if "handshakes" in sections:
                server.clear_log()
                handshake_config = {"session_id": small["id"], "h2": server.base_url("h2"),
                                    "closing": server.base_url("closing")}
                firsts = h.interleave({"kinovel": lambda: h.python_child(script, "handshakes", handshake_config,
                                                                         env=env)},
                                      rounds * 2, label="bench_tls handshakes")["kinovel"]
                resumed = [entry["reused"] for entry in server.requests("closing")]

        if downloads:
            speeds = {name: cipher_speed(name)
                      for name in sorted({"aes-128-gcm", *(evp_name(c) for c in ciphers)})}
            report_downloads(downloads, payload, speeds, ciphers, kinovel_protocols)
    if "handshakes" in sections:
        report_handshakes(firsts, resumed, rounds)
    return 0

if __name__ == "__main__":
    sys.exit(main())
