"""A raw-socket HTTP server that answers the way a broken proxy or an attacker would.

Run as ``python3 server.py [--port N] [--watch-stdin]``. It listens on
127.0.0.1 only, prints ``READY <port>`` and serves until killed (or, with
``--watch-stdin``, until its standard input reaches end of file). Every answer
is written by hand, byte for byte, so it can be anything an HTTP library would
refuse to produce.

The answer is picked by the request path; ``<name>`` is a scenario of
``SCENARIOS`` (``ok`` is a well-formed answer) or ``http-NNN`` (a
well-formed answer with that status):

* ``GET /api/v2/sessions/<name>/``: a JSON answer (one session record); for
  a name ``as-<id>`` always a well-formed session whose id is ``<id>``.
* ``GET /api/v2/sessions/<id>/async-download/...``: always ``{"task_id": "<id>"}``.
* ``GET /api/v2/logs/<name>/on-ready/``: a status answer (an archive URL);
  for a name ``dl-<scenario>`` always a well-formed 200 pointing at
  ``/files/<scenario>``.
* ``GET /files/<name>``: a download (raw bytes).
* ``GET /api/v2/sessions/valid/``: a valid JSON list of ``--list-mb`` megabytes.

Each connection gets one answer and is closed. Every connection has a time
limit, requests are read up to a bounded size, and nothing is kept between
connections. Standard library only.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import socket
import struct
import sys
import threading
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from fake_service.server import _exit_on_stdin_eof  # noqa: E402

CONNECTION_TIMEOUT_S = 30.0
MAX_REQUEST_HEAD = 64 * 1024
MAX_REQUEST_BODY = 16 * 1024 * 1024


def session_json(session_id: str) -> bytes:
    return json.dumps({"id": session_id, "user": 1, "public": False, "name": "n", "sessionName": "s",
                       "qrcode": None, "trials": [], "subject": None, "trials_count": 0}).encode()


def huge_session_list(megabytes: int) -> bytes:
    item = session_json("bulk") + b","
    count = max(1, megabytes * 1024 * 1024 // len(item))
    return b"[" + item * count + session_json("last") + b"]"


# --- answers ----------------------------------------------------------------
# A scenario writes its whole answer on the socket given the body a
# well-formed answer would carry.

def _head(status_line: str, headers: list[str]) -> bytes:
    return (status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n").encode("latin-1")


def well_formed(body: bytes) -> bytes:
    return _head("HTTP/1.1 200 OK", [f"Content-Length: {len(body)}", "Connection: close"]) + body


def announced_length(length: int) -> Callable[[socket.socket, bytes], None]:
    def answer(conn: socket.socket, body: bytes) -> None:
        conn.sendall(_head("HTTP/1.1 200 OK", [f"Content-Length: {length}", "Connection: close"]) + body)
    return answer


def endless(conn: socket.socket, body: bytes) -> None:
    """Announces 30 GB and keeps sending (4 GiB at most) until the client stops reading."""
    conn.sendall(_head("HTTP/1.1 200 OK", ["Content-Length: 30000000000"]) + b"[")
    piece = b"1," * (512 * 1024)
    for _ in range(4 * 1024):
        conn.sendall(piece)


def cut_short(conn: socket.socket, body: bytes) -> None:
    conn.sendall(_head("HTTP/1.1 200 OK", [f"Content-Length: {len(body) + 1000}"]) + body)


def broken_chunks(conn: socket.socket, body: bytes) -> None:
    conn.sendall(_head("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"]) +
                 b"%x\r\n" % len(body) + body + b"\r\nzz-not-a-size\r\n" + b"x" * 64)


def reset_mid_body(conn: socket.socket, body: bytes) -> None:
    conn.sendall(_head("HTTP/1.1 200 OK", [f"Content-Length: {len(body) + 100_000}"]) + body + b" " * 4096)
    # SO_LINGER with a zero time-out turns close() into a TCP reset.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def giant_header_line(conn: socket.socket, body: bytes) -> None:
    conn.sendall(_head("HTTP/1.1 200 OK", ["X-Big: " + "a" * (1024 * 1024), f"Content-Length: {len(body)}"]) + body)


def many_headers(conn: socket.socket, body: bytes) -> None:
    headers = [f"X-H{i}: v" for i in range(100_000)] + [f"Content-Length: {len(body)}"]
    conn.sendall(_head("HTTP/1.1 200 OK", headers) + body)


def http09(conn: socket.socket, body: bytes) -> None:
    conn.sendall(body)


def status_line(line: bytes) -> Callable[[socket.socket, bytes], None]:
    def answer(conn: socket.socket, body: bytes) -> None:
        conn.sendall(line + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return answer


SCENARIOS: dict[str, Callable[[socket.socket, bytes], None]] = {
    "ok": lambda conn, body: conn.sendall(well_formed(body)),
    "length-30000000000": announced_length(30_000_000_000),
    "length-2p39": announced_length(549_755_813_888),
    "length-2p64-1": announced_length(2**64 - 1),
    "endless": endless,
    "cut-short": cut_short,
    "broken-chunks": broken_chunks,
    "reset-mid-body": reset_mid_body,
    "header-line-1mb": giant_header_line,
    "headers-100k": many_headers,
    "http09": http09,
    "status-letters": status_line(b"HTTP/1.1 abc Nope"),
    "status-huge": status_line(b"HTTP/1.1 99999999999999999999 Big"),
    "status-negative": status_line(b"HTTP/1.1 -200 OK"),
    "status-binary": status_line(b"\x00\xff\xfe\x16\x03\x01 200"),
    "status-no-version": status_line(b"200 OK"),
    "empty": lambda conn, body: None,
    "not-json": lambda conn, body: conn.sendall(well_formed(b"<html>not json</html>")),
}


def scenario(name: str) -> Callable[[socket.socket, bytes], None] | None:
    """The scenario called `name`; ``http-NNN`` answers with status NNN."""
    if m := re.fullmatch(r"http-([1-9][0-9][0-9])", name):
        return status_line(b"HTTP/1.1 %s Status" % m.group(1).encode())
    return SCENARIOS.get(name)


# --- serving ----------------------------------------------------------------

class Server:
    def __init__(self, listener: socket.socket, list_mb: int):
        self.listener = listener
        self.origin = "http://127.0.0.1:%d" % listener.getsockname()[1]
        self.list_mb = list_mb
        self._huge_list: bytes | None = None
        self._huge_lock = threading.Lock()

    def huge_list(self) -> bytes:
        with self._huge_lock:
            if self._huge_list is None:
                self._huge_list = huge_session_list(self.list_mb)
            return self._huge_list

    def serve_forever(self) -> None:
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        try:
            conn.settimeout(CONNECTION_TIMEOUT_S)
            path = read_request(conn)
            if path is not None:
                self._answer(conn, path)
        except OSError:
            pass  # the client gave up on a hostile answer: expected
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, conn: socket.socket, path: str) -> None:
        if path == "/api/v2/sessions/valid/":
            conn.sendall(well_formed(self.huge_list()))
            return
        if m := re.fullmatch(r"/api/v2/sessions/as-([^/]+)/", path):
            conn.sendall(well_formed(session_json(m.group(1))))
            return
        if m := re.fullmatch(r"/api/v2/sessions/([^/]+)/async-download/(\?.*)?", path):
            conn.sendall(well_formed(json.dumps({"task_id": m.group(1)}).encode()))
            return
        if m := re.fullmatch(r"/api/v2/logs/dl-([^/]+)/on-ready/", path):
            conn.sendall(well_formed(json.dumps({"url": f"{self.origin}/files/{m.group(1)}"}).encode()))
            return
        routes = [
            (r"/api/v2/sessions/([^/]+)/", lambda name: session_json(name)),
            (r"/api/v2/logs/([^/]+)/on-ready/", lambda name: json.dumps({"url": f"{self.origin}/a.zip"}).encode()),
            (r"/files/([^/]+)", lambda name: bytes(range(256)) * 4),
        ]
        for pattern, body_for in routes:
            if (m := re.fullmatch(pattern, path)) and (answer := scenario(m.group(1))):
                answer(conn, body_for(m.group(1)))
                return
        conn.sendall(_head("HTTP/1.1 404 Not Found", ["Content-Length: 0", "Connection: close"]))


def read_request(conn: socket.socket) -> str | None:
    """Reads one request (head and body, both bounded) and returns its path."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > MAX_REQUEST_HEAD:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length" and value.strip().isdigit():
            length = min(int(value.strip()), MAX_REQUEST_BODY)
    remaining = length - len(rest)
    while remaining > 0:
        chunk = conn.recv(min(remaining, 65536))
        if not chunk:
            return None
        remaining -= len(chunk)
    return parts[1]


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0 picks a free one)")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when standard input is closed")
    parser.add_argument("--list-mb", type=int, default=200, help="size of the huge session list")
    options = parser.parse_args(argv)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(64)
    if options.watch_stdin:
        threading.Thread(target=_exit_on_stdin_eof, daemon=True).start()
    print(f"READY {listener.getsockname()[1]}", flush=True)
    try:
        Server(listener, options.list_mb).serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
