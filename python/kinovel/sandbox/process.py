"""Runs the sandbox in a child process for the length of a ``with`` block."""
from __future__ import annotations

import os
import sys
from typing import Any

from .launcher import ChildServer

START_TIMEOUT_S = 30.0


class Sandbox:
    """A sandbox service in a child process.

    Inside ``with Sandbox(...) as sb:`` the environment variable
    KINOVEL_BASE_URL points at it (its earlier value comes back afterwards),
    so ``kinovel.KinovelService(sb.api_key)`` talks to the sandbox.
    """

    def __init__(self, *, speed: float = 1.0, seed: int = 0, cameras: int = 3, db: str | None = None,
                 host: str = "127.0.0.1", port: int = 0):
        self._args = ["--host", host, "--port", str(port), "--speed", repr(float(speed)), "--seed", str(int(seed)),
                      "--cameras", str(int(cameras))]
        if db is not None:
            self._args += ["--db", os.fspath(db)]
        self._child: ChildServer | None = None
        self._saved_base_url: str | None = None
        self.base_url = ""  # both known once started
        self.api_key = ""

    def start(self) -> "Sandbox":
        if self._child is not None:
            return self
        env = dict(os.environ)
        # The child imports this very package, wherever it was found.
        package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
        child = ChildServer([sys.executable, "-m", "kinovel.sandbox", *self._args, "--watch-stdin"],
                            banner_lines=2, name="sandbox", env=env, start_timeout_s=START_TIMEOUT_S)
        lines = child.start()
        values = dict(line.partition("=")[::2] for line in lines)
        if set(values) != {"KINOVEL_BASE_URL", "KINOVEL_API_KEY"}:
            child.stop()
            raise RuntimeError(f"unexpected start-up lines from the sandbox: {lines!r}")
        self._child = child
        self.base_url, self.api_key = values["KINOVEL_BASE_URL"], values["KINOVEL_API_KEY"]
        return self

    def stop(self) -> int | None:
        """Stops the child; returns its exit status."""
        child, self._child = self._child, None
        return child.stop() if child is not None else None

    def __enter__(self) -> "Sandbox":
        self.start()
        self._saved_base_url = os.environ.get("KINOVEL_BASE_URL")
        os.environ["KINOVEL_BASE_URL"] = self.base_url
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._saved_base_url is None:
            os.environ.pop("KINOVEL_BASE_URL", None)
        else:
            os.environ["KINOVEL_BASE_URL"] = self._saved_base_url
        self.stop()

