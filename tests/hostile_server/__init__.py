"""Starts the raw-socket hostile server (server.py) in its own process."""
from __future__ import annotations

import os
import subprocess
import sys
from typing import Any

from fake_service.client import FakeService

from .server import SCENARIOS

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")

__all__ = ["HostileServer", "SCENARIOS"]


class HostileServer:
    def __init__(self, list_mb: int = 200):
        self._list_mb = list_mb
        self._process: subprocess.Popen | None = None
        self.port: int | None = None

    def __enter__(self) -> "HostileServer":
        process = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, "--watch-stdin", "--list-mb", str(self._list_mb)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.port = FakeService._await_ready(process)
        except BaseException:
            process.kill()
            process.wait()
            raise
        self._process = process
        return self

    def __exit__(self, *exc_info: Any) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        process.stdin.close()  # the server exits on end of input
        process.kill()
        process.wait()
        process.stdout.close()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/api/v2"
