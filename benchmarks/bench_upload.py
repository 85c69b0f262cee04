#!/usr/bin/env python3
"""External-file upload: add_motion_data_to_activity with one 100 MiB file.

A local sink server on the server CPU takes the multipart POST (it reads the
whole body, into one reused buffer, before it answers 201) and serves the
activity. Variants, each in a fresh process per
round:
  kinovel    add_motion_data_to_activity(activity, [file]) with file made by
             ExternalResultFile.tagged from the payload: the upload and the
             read-back of the activity
  requests   requests.Session().post of the same multipart form (trial, tag,
             media "data.bin" as application/octet-stream), then a GET of the
             activity

The payload (random bytes) exists before anything is measured. Wall time
covers the call. Peak memory is the resident-set high-water mark after the
call minus the resident set just before the file object is made (the
high-water mark is reset there where the kernel allows it), reported as a
ratio to the payload: what the upload added beyond the caller's own bytes.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import harness as h

PAYLOAD_MIB = 100
TARGET_PEAK = 0.05
TARGET_TIME = 0.6
TAG = "bench-imu"


# --- the server ---------------------------------------------------------------
# A sink on the server CPU, on raw sockets: it reads each upload whole with
# recv_into into one reused buffer and only then answers 201, and answers the
# activity's GET. Each answer leaves in one write with TCP_NODELAY: http.server
# writes head and body apart, and Nagle's algorithm held the second write
# against the client's delayed ACK for tens of milliseconds per answer, a
# stall larger than the clients' difference. nginx's `return` answers before
# it has read the body, and a proxied body is copied into fresh memory first.

REASONS = {200: "OK", 201: "Created", 404: "Not Found", 411: "Length Required"}


def send_answer(connection: socket.socket, status: int, body: bytes) -> None:
    head = (f"HTTP/1.1 {status} {REASONS[status]}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n")
    connection.sendall(head.encode() + body)


def read_head(connection: socket.socket, pending: bytes) -> tuple[str, str, dict[str, str], bytes] | None:
    """The next request's method, path and headers (names in lower case), and
    the bytes after its head; None once the client has closed."""
    while b"\r\n\r\n" not in pending:
        chunk = connection.recv(64 * 1024)
        if not chunk:
            return None
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    request_line, *lines = head.decode("latin-1").split("\r\n")
    method, path, _ = request_line.split(" ", 2)
    headers = {}
    for line in lines:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, path, headers, rest


def serve_connection(connection: socket.socket, activity_path: str, activity_body: bytes) -> None:
    buffer = memoryview(bytearray(4 * h.MIB))
    pending = b""
    with connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while request := read_head(connection, pending):
            method, path, headers, pending = request
            if "chunked" in headers.get("transfer-encoding", "").lower():
                send_answer(connection, 411, b"{}")  # neither client sends one
                return
            left = int(headers.get("content-length") or 0)
            if headers.get("expect", "").lower() == "100-continue":
                connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            already = min(left, len(pending))
            left -= already
            pending = pending[already:]
            while left:
                read = connection.recv_into(buffer, min(left, len(buffer)))
                if not read:
                    return
                left -= read
            if method == "POST":
                send_answer(connection, 201 if path == "/api/v2/results/" else 404, b'{"id":1}')
            else:
                found = path == activity_path
                send_answer(connection, 200 if found else 404, activity_body if found else b"{}")


def serve(config: dict) -> None:
    activity_body = h.compact_json(config["activity"]).encode()
    listener = socket.create_server(("127.0.0.1", 0))
    print(f"READY {listener.getsockname()[1]}", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(connection, config["activity_path"], activity_body),
                         daemon=True).start()


class SinkServer:
    def __init__(self, config: dict) -> None:
        command = [sys.executable, str(Path(__file__).resolve()), "--serve", "--config", json.dumps(config)]
        self.process = subprocess.Popen(h.pinned(command, h.SERVER_CPU), stdout=subprocess.PIPE, text=True)
        word, _, port = self.process.stdout.readline().partition(" ")
        if word != "READY":
            self.process.kill()
            raise RuntimeError("the upload sink did not start")
        self.origin = f"http://127.0.0.1:{int(port)}"

    def __enter__(self) -> "SinkServer":
        return self

    def __exit__(self, *exc) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


# --- inside a measured child ---------------------------------------------------------

def reset_peak_rss() -> None:
    """Makes VmHWM start again from the current resident set (Linux 4.0+)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass


def child(variant: str, config: dict) -> None:
    payload = os.urandom(config["payload_bytes"])
    activity_id = config["activity_id"]
    if variant == "kinovel":
        import kinovel

        service = kinovel.KinovelService(h.API_KEY)
        activity = service.fetch_activity(activity_id)

        def upload():
            file = kinovel.ExternalResultFile.tagged(TAG, "binary", payload)
            return service.add_motion_data_to_activity(activity, [file]).id
    else:
        import requests

        http = requests.Session()
        http.headers["x-api-key"] = h.API_KEY
        http.get(config["activity_url"]).json()

        def upload():
            answer = http.post(config["results_url"], data={"trial": activity_id, "tag": TAG},
                               files={"media": ("data.bin", payload, "application/octet-stream")})
            if answer.status_code != 201:
                raise SystemExit(f"upload answered {answer.status_code}")
            return http.get(config["activity_url"]).json()["id"]
    gc.collect()
    before = h.rss_bytes()
    reset_peak_rss()
    start = time.perf_counter()
    read_back = upload()
    seconds = time.perf_counter() - start
    peak = h.peak_rss_bytes()
    if read_back != activity_id:
        raise SystemExit(f"unexpected activity {read_back!r}")
    h.emit({"seconds": seconds, "peak_above_idle": max(0, peak - before), "payload": len(payload)})


def describe(name: str, figures: dict) -> str:
    return f"{name} {figures['seconds']:.3f} s {figures['peak_above_idle'] / h.MIB:.1f} MiB"


def main() -> int:
    parser = h.common_arguments(__doc__, rounds=7)
    parser.add_argument("--payload-mib", type=int, default=PAYLOAD_MIB)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(json.loads(args.config))
        return 0
    if args.child:
        child(args.child, json.loads(args.config))
        return 0

    if h.skipped_without("bench_upload", "fetch_activity", "add_motion_data_to_activity"):
        return 2
    rounds = max(5, args.rounds)
    script = str(Path(__file__).resolve())
    trial = h.trial_answer(random.Random(5), h.uid(random.Random(6)), videos=2, results=3)
    activity_path = f"/api/v2/activities/{trial['id']}/"

    with SinkServer({"activity_path": activity_path, "activity": trial}) as server:
        config = {"activity_id": trial["id"], "activity_url": server.origin + activity_path,
                  "results_url": server.origin + "/api/v2/results/", "payload_bytes": args.payload_mib * h.MIB}
        h.header("External-file upload: add_motion_data_to_activity",
                 f"one file of {args.payload_mib} MiB, {rounds} rounds")
        base_url = server.origin + "/api/v2"
        results = h.interleave({
            "kinovel": lambda: h.python_child(script, "kinovel", config, base_url=base_url),
            "requests": lambda: h.python_child(script, "requests", config, base_url=base_url),
        }, rounds, label="bench_upload", verbose=args.verbose, describe=describe)

    seconds = {name: [r["seconds"] for r in runs] for name, runs in results.items()}
    peak = {name: [r["peak_above_idle"] / r["payload"] for r in runs] for name, runs in results.items()}
    time_ratio = h.per_round(results, lambda i: seconds["kinovel"][i] / seconds["requests"][i])
    for name in ("kinovel", "requests"):
        h.row(f"{name} seconds", h.spread(seconds[name], digits=3, unit=" s"))
    h.row("kinovel time / requests time", h.spread(time_ratio, unit="x"), h.verdict(time_ratio, at_most=TARGET_TIME))
    h.row("kinovel peak above idle / payload", h.spread(peak["kinovel"], digits=3, unit="x"),
          h.verdict(peak["kinovel"], at_most=TARGET_PEAK))
    h.row("requests peak above idle / payload", h.spread(peak["requests"], digits=3, unit="x"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
