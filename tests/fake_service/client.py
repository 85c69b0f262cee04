"""Starts the fake Kinovel API in its own process and scripts it from tests."""
from __future__ import annotations

import base64
import json
import os
import sys
import urllib.error
import urllib.request
from typing import Any

from .server import load_sandbox_module

ChildServer = load_sandbox_module("launcher").ChildServer

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
START_TIMEOUT_S = 10.0

# Control calls must reach 127.0.0.1 directly even when a test sets proxy
# variables for the code under test.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class FakeService:
    def __init__(self, port: int = 0):
        self._requested_port = port
        self._child: Any = None  # a ChildServer while running
        self.port: int | None = None

    # -- lifetime ---------------------------------------------------------
    def start(self) -> "FakeService":
        if self._child is not None:
            return self
        child = ChildServer(self._command(), banner_lines=1, name="fake service", start_timeout_s=START_TIMEOUT_S)
        (line,) = child.start()
        word, _, port = line.strip().partition(" ")
        if word != "READY" or not port.isdigit():
            child.stop()
            raise RuntimeError(f"unexpected line from the fake service: {line!r}")
        self._child, self.port = child, int(port)
        return self

    def _command(self) -> list[str]:
        return [sys.executable, SERVER_SCRIPT, "--port", str(self._requested_port), "--watch-stdin"]

    def stop(self) -> None:
        child, self._child = self._child, None
        if child is not None:
            child.stop()

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    @property
    def pid(self) -> int | None:
        return self._child.pid if self._child is not None else None

    # -- addresses --------------------------------------------------------
    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        return self.origin + "/api/v2"

    # -- control API ------------------------------------------------------
    def _control(self, method: str, action: str, payload: Any = None) -> Any:
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(f"{self.origin}/__fake__/{action}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with _opener.open(request, timeout=30) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"fake service refused {action}: {error.read().decode(errors='replace')}") from None

    def route(self, method: str, path: str | None = None, responses: list[dict] | None = None, *,
              path_regex: str | None = None, query: str | None = None, **single_response: Any) -> None:
        """Scripts the answers to ``method`` on ``path`` (or paths matching ``path_regex``).

        Either ``responses`` (served in order, the last one repeating) or the
        fields of one response as keywords: status, headers, body, body_json,
        body_b64, body_size, delay_ms, drop, piece_delay_ms (a pause before each
        64 KiB piece of a ``body_size`` body after the first).
        """
        if responses is not None and single_response:
            raise TypeError("give either responses or the fields of one response")
        route: dict[str, Any] = {"method": method,
                                "responses": list(responses) if responses is not None else [single_response]}
        if path is not None:
            route["path"] = path
        if path_regex is not None:
            route["path_regex"] = path_regex
        if query is not None:
            route["query"] = query
        self._control("POST", "routes", route)

    def reset(self) -> None:
        self._control("POST", "reset", {})

    def requests(self) -> list[dict[str, Any]]:
        """Every request received since the last reset, oldest first.

        Each entry also carries the raw body as bytes under ``body``.
        """
        log = self._control("GET", "log")
        for entry in log:
            entry["body"] = base64.b64decode(entry["body_b64"])
            for part in entry["form"] or ():
                part["data"] = base64.b64decode(part["data_b64"])
        return log
