"""Runs the sandbox in a child process for the length of a ``with`` block."""
from __future__ import annotations

import os
import sys
import threading
from typing import Any
from urllib.parse import urlsplit

from .launcher import ChildServer

START_TIMEOUT_S = 30.0


def child_environment() -> dict[str, str]:
    """This process's environment, with which a child imports this very
    package, wherever it was found."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return env


class Sandbox:
    """A sandbox service in a child process.

    Inside ``with Sandbox(...) as sb:`` the environment variable
    KINOVEL_BASE_URL points at it, so ``kinovel.KinovelService(sb.api_key)``
    talks to the sandbox, and its host is in NO_PROXY, so a proxy set for
    other traffic does not take its requests. Blocks may overlap, in one
    thread or several: the variables follow the sandbox entered last of those
    still open, and get their earlier values back when the last one closes.
    """

    def __init__(self, *, speed: float = 1.0, seed: int = 0, cameras: int = 3, db: str | None = None,
                 host: str = "127.0.0.1", port: int = 0):
        self._args = ["--host", host, "--port", str(port), "--speed", repr(float(speed)), "--seed", str(int(seed)),
                      "--cameras", str(int(cameras))]
        if db is not None:
            self._args += ["--db", os.fspath(db)]
        self._child: ChildServer | None = None
        self.base_url = ""  # both known once started
        self.api_key = ""

    def start(self) -> "Sandbox":
        if self._child is not None:
            return self
        child = ChildServer([sys.executable, "-m", "kinovel.sandbox", *self._args, "--watch-stdin"],
                            banner_lines=2, name="sandbox", env=child_environment(),
                            start_timeout_s=START_TIMEOUT_S)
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
        _environment.enter(self)
        return self

    def __exit__(self, *exc_info: Any) -> None:
        _environment.leave(self)
        self.stop()


class _Environment:
    """The environment variables of the sandboxes open at a time."""

    NAMES = ("KINOVEL_BASE_URL", "NO_PROXY", "no_proxy")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._open: list[Sandbox] = []
        self._saved: dict[str, str | None] = {}

    def enter(self, sandbox: Sandbox) -> None:
        with self._lock:
            if not self._open:
                self._saved = {name: os.environ.get(name) for name in self.NAMES}
            self._open.append(sandbox)
            self._apply()

    def leave(self, sandbox: Sandbox) -> None:
        with self._lock:
            if sandbox not in self._open:
                return
            self._open.remove(sandbox)
            self._apply()

    def _apply(self) -> None:
        if not self._open:
            for name, value in self._saved.items():
                _set(name, value)
            return
        os.environ["KINOVEL_BASE_URL"] = self._open[-1].base_url
        hosts = list(dict.fromkeys(urlsplit(s.base_url).hostname or "" for s in self._open))
        # libcurl reads no_proxy, and NO_PROXY only when no_proxy is not set.
        for name in ("NO_PROXY", "no_proxy"):
            saved = self._saved[name]
            if name == "NO_PROXY" or saved is not None:
                _set(name, ",".join(entry for entry in [saved, *hosts] if entry))


def _set(name: str, value: str | None) -> None:
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


_environment = _Environment()
