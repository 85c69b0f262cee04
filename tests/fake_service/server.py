"""A scriptable stand-in for the Kinovel HTTP API, used by the Python and C++ tests.

Run as ``python3 server.py [--port N] [--watch-stdin]``. Once listening on
127.0.0.1 it prints ``READY <port>`` and serves until killed. With
``--watch-stdin`` it also exits when its standard input reaches end of file, so
a crashed test process cannot leave it running.

Tests script it through a control API under ``/__fake__/`` (never logged):

* ``POST /__fake__/routes`` adds a route: ``{"method", "path" | "path_regex",
  "query"?, "responses": [...]}``. Responses are served in order and the last
  one repeats; the newest matching route wins.
* ``POST /__fake__/reset`` forgets all routes and the request log.
* ``GET /__fake__/log`` returns every other request received, in order.

Standard library only: it must run with nothing but the interpreter.
"""
from __future__ import annotations

import argparse
import base64
import importlib.util
import itertools
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import ThreadingHTTPServer
from typing import Any, Iterator
from urllib.parse import parse_qs


def load_sandbox_module(name: str):
    """A standard-library-only module of the sandbox, loaded from the source
    tree by path: the fake runs with nothing but the interpreter, and the
    package (with its extension) need not be built or imported."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "python", "kinovel",
                        "sandbox", f"{name}.py")
    location = importlib.util.spec_from_file_location(f"kinovel_sandbox_{name}", os.path.normpath(path))
    module = importlib.util.module_from_spec(location)
    sys.modules[location.name] = module  # dataclasses look their module up by name
    location.loader.exec_module(module)
    return module


httpkit = load_sandbox_module("httpkit")

CONTROL_PREFIX = "/__fake__/"

# Large bodies are streamed from one period of this pattern. A prime period
# keeps slices taken at power-of-two offsets distinguishable.
PATTERN_PERIOD = 251
_PATTERN = bytes(range(PATTERN_PERIOD))
_STREAM_PIECE = 64 * 1024


def pattern_bytes(size: int, offset: int = 0) -> bytes:
    """The bytes ``offset .. offset+size`` of the repeating body pattern."""
    start = offset % PATTERN_PERIOD
    repeats = (start + size) // PATTERN_PERIOD + 1
    return (_PATTERN * repeats)[start:start + size]


class ScriptError(ValueError):
    """A control request that describes an impossible route."""


class Response:
    """One scripted answer, prepared when the route is added."""

    def __init__(self, response: dict[str, Any]):
        if not isinstance(response, dict):
            raise ScriptError("a response must be an object")
        self.status = int(response.get("status", 200))
        self.headers = {str(k): str(v) for k, v in (response.get("headers") or {}).items()}
        self.delay_ms = float(response.get("delay_ms", 0))
        # A pause before each streamed piece after the first: a slow download.
        self.piece_delay_ms = float(response.get("piece_delay_ms", 0))
        self.drop = bool(response.get("drop", False))
        self.body = b""
        self.body_size: int | None = None
        bodies = [key for key in ("body", "body_json", "body_b64", "body_size") if key in response]
        if len(bodies) > 1:
            raise ScriptError("give at most one of " + ", ".join(bodies))
        if "body" in response:
            self.body = str(response["body"]).encode("utf-8")
        elif "body_json" in response:
            self.body = json.dumps(response["body_json"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
            self._default_header("Content-Type", "application/json")
        elif "body_b64" in response:
            self.body = base64.b64decode(response["body_b64"])
        elif "body_size" in response:
            self.body_size = int(response["body_size"])
            if self.body_size < 0:
                raise ScriptError("body_size must not be negative")
            self._default_header("Content-Type", "application/octet-stream")
        # The length is always computed here, never taken from the script.
        self.headers = {k: v for k, v in self.headers.items() if k.lower() != "content-length"}

    def _default_header(self, name: str, value: str) -> None:
        if not any(k.lower() == name.lower() for k in self.headers):
            self.headers[name] = value

    @property
    def length(self) -> int:
        return self.body_size if self.body_size is not None else len(self.body)

    def pieces(self) -> Iterator[bytes]:
        if self.body_size is None:
            yield self.body
            return
        sent = 0
        while sent < self.body_size:
            if sent and self.piece_delay_ms > 0:
                time.sleep(self.piece_delay_ms / 1000)
            piece = pattern_bytes(min(_STREAM_PIECE, self.body_size - sent), sent)
            sent += len(piece)
            yield piece


class Route:
    def __init__(self, route: dict[str, Any]):
        if not isinstance(route, dict):
            raise ScriptError("a route must be an object")
        self.method = str(route.get("method", "GET")).upper()
        self.path = route.get("path")
        regex = route.get("path_regex")
        if (self.path is None) == (regex is None):
            raise ScriptError("give exactly one of path and path_regex")
        try:
            self.path_regex = re.compile(regex) if regex is not None else None
        except re.error as error:
            raise ScriptError(f"bad path_regex: {error}") from error
        self.query = route.get("query")
        responses = route.get("responses")
        if not isinstance(responses, list) or not responses:
            raise ScriptError("responses must be a non-empty list")
        self.responses = [Response(r) for r in responses]
        self.served = 0

    def matches(self, method: str, path: str, query: str) -> bool:
        if method != self.method:
            return False
        if self.query is not None and query != self.query:
            return False
        if self.path_regex is not None:
            return self.path_regex.fullmatch(path) is not None
        return path == self.path

    def next_response(self) -> Response:
        response = self.responses[min(self.served, len(self.responses) - 1)]
        self.served += 1
        return response


class Script:
    """Routes and the request log, shared by all connection threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._routes: list[Route] = []
        self._log: list[dict[str, Any]] = []

    def add_route(self, route: Route) -> None:
        with self._lock:
            self._routes.append(route)

    def reset(self) -> None:
        with self._lock:
            self._routes.clear()
            self._log.clear()

    def log_json(self) -> bytes:
        with self._lock:
            return json.dumps(self._log, separators=(",", ":")).encode("utf-8")

    def answer(self, entry: dict[str, Any], method: str, path: str, query: str) -> Response | None:
        """Logs a request and picks its response (None when no route matches)."""
        with self._lock:
            self._log.append(entry)
            for route in reversed(self._routes):
                if route.matches(method, path, query):
                    return route.next_response()
        return None


NO_ROUTE = Response({"status": 404, "body_json": {"detail": "no route"}})


def parse_multipart(body: bytes, content_type_header: str) -> list[dict[str, Any]] | None:
    """Splits a multipart/form-data body into its parts, byte-exact, as log entries."""
    parts = httpkit.parse_multipart(body, content_type_header)
    if parts is None:
        return None
    return [{"name": part.name, "filename": part.filename, "content_type": part.content_type,
             "data_b64": base64.b64encode(part.data).decode("ascii"), "text": part.text} for part in parts]


class Handler(httpkit.Handler):
    server_version = "FakeKinovel/1.0"
    _connection_ids = itertools.count(1)

    def setup(self) -> None:
        super().setup()
        self.connection_id = next(self._connection_ids)

    def parse_request(self) -> bool:
        # The request line has just been read: this is the head's arrival.
        self.arrival = time.monotonic()
        return super().parse_request()

    def handle_request(self, request: Any) -> None:
        if request.path.startswith(CONTROL_PREFIX):
            self._control(request.path[len(CONTROL_PREFIX):], request.body)
            return
        response = self.server.script.answer(self._log_entry(request.body, request.query_text), self.command,
                                             request.path, request.query_text)
        self._send(response or NO_ROUTE)

    def _log_entry(self, body: bytes, query: str) -> dict[str, Any]:
        headers: dict[str, str] = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        try:
            text: str | None = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        content_type = self.headers.get("Content-Type", "")
        form = None
        if content_type.lower().startswith("multipart/form-data"):
            form = parse_multipart(body, content_type)
        return {
            "method": self.command,
            "path": self.path,
            "query": parse_qs(query, keep_blank_values=True),
            "headers": headers,
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body_text": text,
            "json": parsed,
            "form": form,
            "time": self.arrival,
            "connection_id": self.connection_id,
        }

    def _control(self, action: str, body: bytes) -> None:
        script: Script = self.server.script
        try:
            if self.command == "POST" and action == "routes":
                script.add_route(Route(json.loads(body)))
                self._send(Response({"status": 201, "body_json": {"ok": True}}))
            elif self.command == "POST" and action == "reset":
                script.reset()
                self._send(Response({"status": 200, "body_json": {"ok": True}}))
            elif self.command == "GET" and action == "log":
                self.send_answer(200, [("Content-Type", "application/json")], script.log_json())
            else:
                self._send(Response({"status": 404, "body_json": {"detail": "unknown control call"}}))
        except (ValueError, TypeError) as error:  # ScriptError and bad JSON alike
            self._send(Response({"status": 400, "body_json": {"detail": str(error)}}))

    def _send(self, response: Response) -> None:
        if response.delay_ms > 0:
            time.sleep(response.delay_ms / 1000)
        if response.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send_answer(response.status, response.headers.items(), length=response.length,
                         pieces=response.pieces())


class FakeServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Tests open many connections at once (parallel transfers); a short
    # backlog would turn bursts into SYN retries of a second or more.
    request_queue_size = 128

    def __init__(self, port: int):
        super().__init__(("127.0.0.1", port), Handler)
        self.script = Script()

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients hanging up mid-answer (aborted downloads, time-outs) are expected.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def _exit_on_stdin_eof() -> None:
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0 picks a free one)")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when standard input is closed")
    options = parser.parse_args(argv)
    server = FakeServer(options.port)
    if options.watch_stdin:
        threading.Thread(target=_exit_on_stdin_eof, daemon=True).start()
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
