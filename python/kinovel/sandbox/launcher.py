"""Runs a local HTTP server in a child process: the sandbox, and the fakes of
the test suites.

The child announces itself ready on its first lines of standard output and
exits when its standard input ends, so it never outlives the process that
started it, even one that crashed. Its standard error is passed on to ours;
what it said before it was ready also goes into the error raised when it
never gets there.

Standard library only and free of package-relative imports, so the tests'
fake and the benchmarks can load this file by path without importing the
package and its extension.
"""
from __future__ import annotations

import os
import selectors
import subprocess
import threading
import time
from typing import IO, Mapping, Sequence


class ChildServer:
    def __init__(self, command: Sequence[str], *, banner_lines: int, name: str,
                 env: Mapping[str, str] | None = None, cwd: str | None = None, start_timeout_s: float = 30.0):
        self._command = list(command)
        self._banner_lines = banner_lines
        self._name = name
        self._env = dict(env) if env is not None else None
        self._cwd = cwd
        self._start_timeout_s = start_timeout_s
        self._process: subprocess.Popen[bytes] | None = None
        self._forwarder: threading.Thread | None = None

    @property
    def pid(self) -> int | None:
        return self._process.pid if self._process is not None else None

    def start(self) -> list[str]:
        """Starts the child; returns its first ``banner_lines`` lines."""
        if self._process is not None:
            raise RuntimeError(f"the {self._name} is already running")
        process = subprocess.Popen(self._command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self._env, cwd=self._cwd)
        stdin, stdout, stderr = _pipes(process)
        try:
            lines, said = self._read_banner(process, stdout, stderr)
        except BaseException:
            process.kill()
            process.wait()
            for pipe in (stdin, stdout, stderr):
                pipe.close()
            raise
        if said:
            os.write(2, said)
        self._forwarder = threading.Thread(target=_forward, args=(stderr,), daemon=True,
                                           name=f"{self._name} stderr")
        self._forwarder.start()
        self._process = process
        return lines

    def _read_banner(self, process: "subprocess.Popen[bytes]", stdout: IO[bytes],
                     stderr: IO[bytes]) -> tuple[list[str], bytes]:
        deadline = time.monotonic() + self._start_timeout_s
        out, err = b"", b""
        with selectors.DefaultSelector() as selector:
            selector.register(stdout, selectors.EVENT_READ)
            selector.register(stderr, selectors.EVENT_READ)
            while out.count(b"\n") < self._banner_lines:
                remaining = deadline - time.monotonic()
                ready = selector.select(remaining) if remaining > 0 else []
                if not ready:
                    raise RuntimeError(f"the {self._name} did not start within {self._start_timeout_s:.0f} s"
                                       + _said(err))
                for key, _ in ready:
                    chunk = os.read(key.fd, 65536)
                    if key.fileobj is stderr:
                        err += chunk
                        if not chunk:
                            selector.unregister(stderr)
                    elif chunk:
                        out += chunk
                    else:
                        raise RuntimeError(f"the {self._name} exited with status {process.wait()} before it "
                                           f"was ready" + _said(err))
        return out.decode("utf-8", "replace").splitlines()[:self._banner_lines], err

    def stop(self) -> int | None:
        """Stops the child; returns its exit status (None when it was not running)."""
        process, self._process = self._process, None
        if process is None:
            return None
        stdin, stdout, stderr = _pipes(process)
        stdin.close()  # the child exits at the end of its input ...
        process.terminate()  # ... and on SIGTERM, whichever it sees first
        try:
            status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        if self._forwarder is not None:
            self._forwarder.join(timeout=5)
            self._forwarder = None
        stdout.close()
        stderr.close()
        return status


def _said(err: bytes) -> str:
    text = err.decode("utf-8", "replace").strip()
    return f": {text}" if text else ""


def _forward(stream: IO[bytes]) -> None:
    try:
        while chunk := os.read(stream.fileno(), 65536):
            os.write(2, chunk)
    except (OSError, ValueError):
        pass  # the pipe was closed under us on stop


def _pipes(process: "subprocess.Popen[bytes]") -> tuple[IO[bytes], IO[bytes], IO[bytes]]:
    assert process.stdin is not None and process.stdout is not None and process.stderr is not None
    return process.stdin, process.stdout, process.stderr
