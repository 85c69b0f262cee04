"""The sandbox's HTTP server: a threaded standard-library server in front of
the API, with bounded request bodies and a bounded number of connections."""
from __future__ import annotations

import secrets
import signal
import socket
import sys
import threading
import traceback
from http.server import ThreadingHTTPServer
from typing import Any, Callable, TextIO, cast

from . import httpkit
from .routes import Api
from .service import Service
from .store import Store

# The SDK refuses files above 100 MiB before sending; a multipart envelope
# adds a little around the largest file it sends.
MAX_BODY = 100 * 1024 * 1024 + 1024 * 1024
MAX_CONNECTIONS = 256
IDLE_TIMEOUT_S = 120.0
KEY_PREFIX = "kv_"


class SandboxHandler(httpkit.Handler):
    server_version = "KinovelSandbox/1.0"
    max_body = MAX_BODY
    timeout = IDLE_TIMEOUT_S

    def respond(self, request: httpkit.Request) -> tuple[int, list[tuple[str, str]], bytes]:
        api = cast(SandboxServer, self.server).api
        assert api is not None
        try:
            return api.respond(request)
        except httpkit.HttpError:
            raise
        except Exception:  # a fault of ours must not take the server down
            traceback.print_exc(file=sys.stderr)
            raise httpkit.HttpError(500, "internal error") from None


class SandboxServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, host: str, port: int):
        if ":" in host:
            self.address_family = socket.AF_INET6
        super().__init__((host, port), SandboxHandler)
        self.api: Api | None = None
        self._connections = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._connections.acquire(blocking=False):
            self.shutdown_request(request)  # too many open connections: refuse this one
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._connections.release()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._connections.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return  # clients hanging up are no fault
        super().handle_error(request, client_address)

    @property
    def origin(self) -> str:
        host, port = str(self.server_address[0]), self.server_address[1]
        if host in ("0.0.0.0", "::", ""):
            host = "127.0.0.1"
        return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def api_key(store: Store) -> str:
    """The sandbox's key, kept in the database so a restart keeps it too."""
    key = store.meta("api_key")
    if key is None:
        key = KEY_PREFIX + secrets.token_hex(16)
        store.set_meta("api_key", key)
    return key


def serve(*, host: str = "127.0.0.1", port: int = 0, speed: float = 1.0, seed: int = 0, cameras: int = 3,
          db: str | None = None, out: TextIO = sys.stdout, watch_stdin: bool = False) -> int:
    """Serves until SIGINT, SIGTERM (or, with ``watch_stdin``, the end of
    standard input); returns the exit status."""
    store = Store(db)
    try:
        server = SandboxServer(host, port)
    except BaseException:
        store.close()
        raise
    key = api_key(store)
    service = Service(store, seed=seed, cameras=cameras, speed=speed, origin=server.origin)
    server.api = Api(service, key)
    stopping = threading.Event()

    def request_stop(*_: Any) -> None:
        if not stopping.is_set():
            stopping.set()
            threading.Thread(target=server.shutdown, daemon=True).start()

    # Set both explicitly: a process started in the background may have
    # inherited SIGINT ignored, and Ctrl-C must still stop it.
    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    if watch_stdin:
        threading.Thread(target=_wait_for_stdin_eof, args=(request_stop,), daemon=True).start()
    out.write(f"KINOVEL_BASE_URL={server.origin}\nKINOVEL_API_KEY={key}\n")
    out.flush()
    try:
        server.serve_forever()
    finally:
        server.server_close()
        with service.lock:  # no request is half-way through the database
            store.close()
    return 0


def _wait_for_stdin_eof(callback: Callable[[], None]) -> None:
    while sys.stdin.buffer.read(4096):
        pass
    callback()
