"""The sandbox's HTTP server: a threaded standard-library server in front of
the API, listening on loopback unless told otherwise, with bounded request
bodies, request heads on a deadline and a bounded number of connections."""
from __future__ import annotations

import errno
import ipaddress
import secrets
import signal
import socket
import socketserver
import sys
import threading
import traceback
from dataclasses import dataclass
from http.server import ThreadingHTTPServer
from typing import Any, Callable, TextIO, cast

from . import httpkit
from .routes import Api
from .service import Service
from .store import DatabaseInUse, Store, StoreError, UnusableDatabase

# The SDK refuses files above 100 MiB before sending; a multipart envelope
# adds a little around the largest file it sends.
MAX_BODY = 100 * 1024 * 1024 + 1024 * 1024
KEY_PREFIX = "kv_"


@dataclass(frozen=True)
class Limits:
    head_timeout_s: float = 5.0  # for a request head once begun (for a new connection, from its start)
    idle_timeout_s: float = 60.0  # between two requests on one connection
    io_timeout_s: float = 60.0  # for any one read or write of a body or an answer
    max_connections: int = 256
    # Connections above the cap are answered 503 by threads of their own, up
    # to this many at a time; beyond that they are closed unanswered.
    max_refusals: int = 64


class StartError(Exception):
    """The sandbox cannot start; ``status`` is the process's exit status."""

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


class SandboxHandler(httpkit.Handler):
    server_version = "KinovelSandbox/1.0"
    max_body = MAX_BODY

    def check_head(self) -> None:
        self._api().check_head(self.command, self.path, self.headers)

    def respond(self, request: httpkit.Request) -> tuple[int, list[tuple[str, str]], bytes]:
        try:
            return self._api().respond(request)
        except httpkit.HttpError:
            raise
        except StoreError as error:
            print(f"sandbox: a change could not be saved: {error}", file=sys.stderr, flush=True)
            raise httpkit.HttpError(500, f"the sandbox could not save this change: {error}") from None
        except Exception:  # a fault of ours must not take the server down
            traceback.print_exc(file=sys.stderr)
            raise httpkit.HttpError(500, "internal error") from None

    def _api(self) -> Api:
        api = cast(SandboxServer, self.server).api
        assert api is not None
        return api


def _busy_answer() -> bytes:
    body = httpkit.json_bytes({"detail": "too many open connections; try again shortly"})
    head = ("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
            f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode("ascii") + body


class SandboxServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, family: socket.AddressFamily, address: Any, limits: Limits = Limits()):
        self.address_family = family
        handler = type("SandboxHandler", (SandboxHandler,), {
            "timeout": limits.io_timeout_s, "head_timeout": limits.head_timeout_s,
            "idle_timeout": limits.idle_timeout_s})
        super().__init__(address, handler)
        self.api: Api | None = None
        self._limits = limits
        self._connections = threading.BoundedSemaphore(limits.max_connections)
        self._refusals = threading.BoundedSemaphore(limits.max_refusals)

    def server_bind(self) -> None:
        # HTTPServer would look the host's full name up, which can wait on DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = str(self.server_address[0]), int(self.server_address[1])

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._connections.acquire(blocking=False):
            self._refuse_busy(request)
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

    def _refuse_busy(self, request: socket.socket) -> None:
        if not self._refusals.acquire(blocking=False):
            self.shutdown_request(request)
            return
        threading.Thread(target=self._answer_busy, args=(request,), daemon=True).start()

    def _answer_busy(self, request: socket.socket) -> None:
        try:
            request.settimeout(self._limits.head_timeout_s)
            request.sendall(_busy_answer())
            httpkit.drain(request, httpkit.LINGER_S)
        except OSError:
            pass
        finally:
            self.close_request(request)
            self._refusals.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return  # clients hanging up are no fault
        super().handle_error(request, client_address)

    @property
    def origin(self) -> str:
        host, port = str(self.server_address[0]), self.server_address[1]
        return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def api_key(store: Store) -> str:
    """The sandbox's key, kept in the database so a restart keeps it too."""
    key = store.meta("api_key")
    if key is None:
        key = KEY_PREFIX + secrets.token_hex(16)
        with store.transaction():
            store.set_meta("api_key", key)
    return key


def open_store(db: str | None) -> Store:
    try:
        return Store(db)
    except DatabaseInUse as error:
        raise StartError(f"--db {error}", 1) from None
    except UnusableDatabase as error:
        raise StartError(f"--db {error}", 2) from None


def listen(host: str, port: int, *, allow_remote: bool, limits: Limits, warn: TextIO) -> SandboxServer:
    """A server bound to ``host``, which must be a loopback address unless
    ``allow_remote``."""
    try:
        infos = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as error:
        raise StartError(f"--host {host!r}: cannot resolve it ({error.strerror})", 1) from None
    addresses = [(family, address) for family, _, _, _, address in infos]
    remote = [str(address[0]) for _, address in addresses if not _is_loopback(str(address[0]))]
    if remote and not allow_remote:
        raise StartError(f"--host {host!r} is {remote[0]}, not a loopback address; add --allow-remote to "
                         "listen on it", 2)
    failure: OSError | None = None
    for family, address in addresses:
        # A name such as localhost may give an address of a family this
        # machine does not have (::1 without IPv6): the next one is tried.
        try:
            server = SandboxServer(family, address, limits)
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                raise StartError(f"port {port} on {address[0]} is in use", 1) from None
            failure = failure or error
            continue
        if not _is_loopback(str(address[0])):
            print(f"warning: listening on {address[0]}: other machines can reach this sandbox", file=warn,
                  flush=True)
        return server
    assert failure is not None
    raise StartError(f"cannot listen on port {port} on {addresses[0][1][0]}: {failure.strerror or failure}", 1)


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address.partition("%")[0]).is_loopback
    except ValueError:
        return False


def serve(*, host: str = "127.0.0.1", port: int = 0, speed: float = 1.0, seed: int = 0, cameras: int = 3,
          db: str | None = None, allow_remote: bool = False, limits: Limits = Limits(),
          out: TextIO = sys.stdout, err: TextIO = sys.stderr, watch_stdin: bool = False) -> int:
    """Serves until SIGINT, SIGTERM (or, with ``watch_stdin``, the end of
    standard input); returns the exit status. Raises StartError when the
    database or the address cannot be used."""
    store = open_store(db)
    try:
        server = listen(host, port, allow_remote=allow_remote, limits=limits, warn=err)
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
        # A short poll: a stop request is seen within 0.1 s, not 0.5 s.
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        with service.lock:  # no request is half-way through the database
            store.close()
    return 0


def _wait_for_stdin_eof(callback: Callable[[], None]) -> None:
    while sys.stdin.buffer.read(4096):
        pass
    callback()
