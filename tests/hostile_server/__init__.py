"""Starts the raw-socket hostile server (server.py) in its own process."""
from __future__ import annotations

import os
import sys

from fake_service.client import FakeService

from .server import SCENARIOS

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")

__all__ = ["HostileServer", "SCENARIOS"]


class HostileServer(FakeService):
    """Same lifetime as the fake (own process, gone with its standard input);
    no control API: the request path picks the answer."""

    def __init__(self, list_mb: int = 200):
        super().__init__()
        self._list_mb = list_mb

    def _command(self) -> list[str]:
        return [sys.executable, SERVER_SCRIPT, "--watch-stdin", "--list-mb", str(self._list_mb)]
