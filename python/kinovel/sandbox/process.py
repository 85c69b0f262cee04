"""Runs the sandbox in a child process for the length of a ``with`` block."""
from __future__ import annotations

import os
import selectors
import subprocess
import sys
import time
from typing import IO, Any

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
        self._process: subprocess.Popen[bytes] | None = None
        self._saved_base_url: str | None = None
        self.base_url = ""  # both known once started
        self.api_key = ""

    def start(self) -> "Sandbox":
        if self._process is not None:
            return self
        env = dict(os.environ)
        # The child imports this very package, wherever it was found.
        package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
        process = subprocess.Popen([sys.executable, "-m", "kinovel.sandbox", *self._args, "--watch-stdin"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        try:
            values = self._read_banner(_pipes(process)[1])
        except BaseException:
            process.kill()
            process.wait()
            for pipe in _pipes(process):
                pipe.close()
            raise
        self._process = process
        self.base_url, self.api_key = values["KINOVEL_BASE_URL"], values["KINOVEL_API_KEY"]
        return self

    @staticmethod
    def _read_banner(stdout: IO[bytes]) -> dict[str, str]:
        deadline = time.monotonic() + START_TIMEOUT_S
        text = b""
        with selectors.DefaultSelector() as selector:
            selector.register(stdout, selectors.EVENT_READ)
            while text.count(b"\n") < 2:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not selector.select(remaining):
                    raise RuntimeError(f"the sandbox did not start within {START_TIMEOUT_S:.0f} s")
                chunk = os.read(stdout.fileno(), 256)
                if not chunk:
                    raise RuntimeError("the sandbox exited before it was ready")
                text += chunk
        values = dict(line.partition("=")[::2] for line in text.decode().splitlines()[:2])
        if set(values) != {"KINOVEL_BASE_URL", "KINOVEL_API_KEY"}:
            raise RuntimeError(f"unexpected start-up lines from the sandbox: {text!r}")
        return values

    def stop(self) -> int | None:
        """Stops the child; returns its exit status."""
        process, self._process = self._process, None
        if process is None:
            return None
        stdin, stdout = _pipes(process)
        stdin.close()
        process.terminate()
        try:
            status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        stdout.close()
        return status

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


def _pipes(process: "subprocess.Popen[bytes]") -> tuple[IO[bytes], IO[bytes]]:
    assert process.stdin is not None and process.stdout is not None
    return process.stdin, process.stdout
