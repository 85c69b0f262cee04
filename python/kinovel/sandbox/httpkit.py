"""HTTP plumbing shared by the sandbox and the tests' fake: reading requests
(strictly framed, bounded bodies, chunked or not, heads on a deadline),
multipart forms, and writing each answer with a single send on a socket
without Nagle's delay.

Standard library only and free of package-relative imports, so the tests' fake
can load this file by path and run with nothing but the interpreter.
"""
from __future__ import annotations

import email.utils
import io
import json
import math
import re
import socket
import time
from dataclasses import dataclass, field
from email.parser import HeaderParser
from email.utils import collapse_rfc2231_value
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from typing import Any, ClassVar, Iterable, Iterator
from urllib.parse import parse_qs, unquote, urlsplit

JSON_TYPE = "application/json"

# The deepest nesting a JSON body may have. What is stored is copied and
# served back by recursive code later, on other threads' stacks; a body
# nested a few hundred deep would be taken now and fail for good then.
MAX_JSON_DEPTH = 64

# The largest answer head plus body sent with one call; bigger bodies follow
# in further sends (the head still travels with the first piece).
_COALESCE_LIMIT = 1 << 20

# Framing is taken only in its plain form: a Content-Length of digits alone
# (not "+2" or "1_0", which int() would take), a chunk size of hex digits
# alone (not "0x2").
_CONTENT_LENGTH = re.compile(r"[0-9]{1,18}")
_CHUNK_SIZE = re.compile(rb"([0-9A-Fa-f]{1,15})(?:[ \t]*;[^\r\n]*)?\r\n")
_MAX_TRAILER_LINES = 64

# How long a refused request's unread body is drained before the connection
# is closed: closing on unread data resets the connection, and the client
# could lose the answer it has not read yet.
LINGER_S = 2.0


class HttpError(Exception):
    """An answer of status ``status`` with ``{"detail": detail}`` as its body."""

    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status = status
        self.detail = detail


@dataclass
class FormPart:
    name: str | None
    filename: str | None
    content_type: str | None
    data: bytes

    @property
    def text(self) -> str | None:
        try:
            return self.data.decode("utf-8")
        except UnicodeDecodeError:
            return None


@dataclass
class Request:
    method: str
    target: str  # the request target as received, query included
    headers: Any  # email.message.Message, case-insensitive
    body: bytes
    path: str = field(init=False)
    query_text: str = field(init=False)

    def __post_init__(self) -> None:
        split = urlsplit(self.target)
        self.path, self.query_text = split.path, split.query

    def segments(self) -> list[str]:
        return path_segments(self.path)

    def query(self) -> dict[str, list[str]]:
        try:
            return parse_qs(self.query_text, keep_blank_values=True, errors="strict")
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, "query is not UTF-8") from None

    def query_value(self, name: str) -> str | None:
        values = self.query().get(name)
        return values[-1] if values else None

    def json(self) -> Any:
        """The body as JSON; 400 when it is not, or when it holds what cannot
        be served back as JSON (NaN, infinities, lone surrogates)."""
        if not self.body:
            return None
        try:
            value = json.loads(self.body.decode("utf-8"), parse_constant=_refuse_constant, parse_float=_finite_float)
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise HttpError(400, "body is not JSON") from None
        if json_depth(value) > MAX_JSON_DEPTH:
            raise HttpError(400, f"body nested deeper than {MAX_JSON_DEPTH} levels")
        try:
            json_bytes(value)
        except (UnicodeEncodeError, ValueError, RecursionError):
            raise HttpError(400, "body holds text that is not valid Unicode") from None
        return value

    def form(self) -> list[FormPart]:
        """The body as a multipart form; 400 when it is not one."""
        content_type = self.headers.get("Content-Type", "")
        parts = None
        if content_type.lower().startswith("multipart/form-data"):
            parts = parse_multipart(self.body, content_type)
        if parts is None:
            raise HttpError(400, "body is not a multipart form")
        return parts


def path_segments(path: str) -> list[str]:
    """The path's segments, percent-decoded; 400 when one is not UTF-8."""
    try:
        return [unquote(s, errors="strict") for s in path.split("/") if s]
    except UnicodeDecodeError:
        raise HttpError(400, "path is not UTF-8") from None


def json_depth(value: Any) -> int:
    """How deep arrays and objects nest in a JSON-shaped value (a scalar: 0), without recursion."""
    deepest = 0
    pending = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else None
        if children is None:
            continue
        deepest = max(deepest, depth)
        pending.extend((child, depth + 1) for child in children)
    return deepest


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text} is out of range")
    return value


def parse_multipart(body: bytes, content_type_header: str) -> list[FormPart] | None:
    """Splits a multipart/form-data body into its parts, byte-exact.

    None when the content type names no boundary, when a part is malformed,
    or when the closing delimiter is missing (a body cut short).
    """
    header = HeaderParser().parsestr(f"Content-Type: {content_type_header}\r\n\r\n")
    boundary = header.get_param("boundary")
    if not boundary or not isinstance(boundary, (str, tuple)):
        return None
    try:
        delimiter = b"\r\n--" + collapse_rfc2231_value(boundary).encode("latin-1")
    except UnicodeEncodeError:
        return None
    segments = (b"\r\n" + body).split(delimiter)
    parts: list[FormPart] = []
    for segment in segments[1:]:
        if segment.startswith(b"--"):
            return parts  # the closing delimiter; what follows it is ignored
        line_end = segment.find(b"\r\n")
        if line_end < 0 or segment[:line_end].strip(b" \t"):
            return None
        segment = segment[line_end + 2:]
        if segment.startswith(b"\r\n"):
            head, data = b"", segment[2:]  # a part without headers
        else:
            head, separator, data = segment.partition(b"\r\n\r\n")
            if not separator:
                return None
        headers = HeaderParser().parsestr(head.decode("utf-8", "replace") + "\r\n\r\n")
        name = headers.get_param("name", header="content-disposition")
        parts.append(FormPart(
            name=collapse_rfc2231_value(name) if name is not None else None,
            filename=headers.get_filename(),
            content_type=headers.get("content-type"),
            data=data,
        ))
    return None


def json_bytes(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")


def _reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


class _HeadClock(io.RawIOBase):
    """The connection's reading side, putting request heads on a deadline.

    Between requests a connection may wait ``idle_s`` for the next one to
    begin (a new connection only ``head_s``); once its first byte is in, the
    whole head must follow within ``head_s``. A peer sending a byte every
    few seconds cannot hold a connection open with a head that never ends.
    Bodies are read under the socket's own time-out alone.
    """

    # The socket's time-out is lowered to the deadline only when it would
    # overrun it by more than this: most heads then cost no extra system call.
    SLACK_S = 0.25

    def __init__(self, connection: socket.socket, head_s: float, idle_s: float):
        self._connection = connection
        self._head_s, self._idle_s = head_s, idle_s
        self._usual = connection.gettimeout()
        self._timeout = self._usual
        self._deadline: float | None = None
        self._first_byte = False

    def await_head(self, first: bool) -> None:
        self._deadline = time.monotonic() + (self._head_s if first else self._idle_s)
        self._first_byte = True

    def head_done(self) -> None:
        self._deadline = None
        if self._timeout != self._usual:
            self._connection.settimeout(self._usual)
            self._timeout = self._usual

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self._deadline is None:
            return self._connection.recv_into(buffer)
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the request head did not arrive in time")
        if self._timeout is None or self._timeout > remaining + self.SLACK_S:
            self._connection.settimeout(remaining)
            self._timeout = remaining
        count = self._connection.recv_into(buffer)
        if count and self._first_byte:
            self._first_byte = False
            self._deadline = min(self._deadline, time.monotonic() + self._head_s)
        return count


class Handler(BaseHTTPRequestHandler):
    """Reads each request whole (body bounded by ``max_body``) and hands it to
    :meth:`respond`; answers go out through :meth:`send_answer`.

    Subclasses override :meth:`respond`, or :meth:`handle_request` for full
    control over the answer (delays, dropped connections, streamed bodies),
    and :meth:`check_head` to refuse a request before its body is read.
    """

    protocol_version = "HTTP/1.1"
    server_version = "Kinovel/1.0"
    max_body: ClassVar[int | None] = None  # None: no limit
    timeout: ClassVar[float | None] = None  # seconds a read or write may wait; None: for ever
    # Seconds a request head may take once begun (None: no limit), and that a
    # connection may wait between requests.
    head_timeout: ClassVar[float | None] = None
    idle_timeout: ClassVar[float] = 60.0

    def setup(self) -> None:
        super().setup()
        # Answers are written whole, so nothing is gained from Nagle's
        # algorithm and a lot is lost when it meets the client's delayed ACK.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self._head_clock: _HeadClock | None = None
        if self.head_timeout is not None:
            self._head_clock = _HeadClock(self.connection, self.head_timeout, self.idle_timeout)
            self.rfile = io.BufferedReader(self._head_clock, 65536)
        self._requests_read = 0
        self._head_checked = False

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass

    def handle_one_request(self) -> None:
        if self._head_clock is not None:
            self._head_clock.await_head(first=self._requests_read == 0)
        self._requests_read += 1
        self._head_checked = False
        super().handle_one_request()

    def check_head(self) -> None:
        """Raises HttpError to refuse the request on its head alone."""

    def handle_expect_100(self) -> bool:
        # A client waiting for "100 Continue" is refused before it sends its body.
        try:
            self._check_head_once()
            self._body_length()
        except HttpError as error:
            self._refuse(error)
            return False
        return super().handle_expect_100()

    def _check_head_once(self) -> None:
        if self._head_clock is not None:
            self._head_clock.head_done()
        if not self._head_checked:
            self._head_checked = True
            self.check_head()

    def do_GET(self) -> None:
        try:
            self._check_head_once()
            body = self.read_body()
        except HttpError as error:
            self._refuse(error)
            return
        self.handle_request(Request(self.command, self.path, self.headers, body))

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def _refuse(self, error: HttpError) -> None:
        """Answers a request whose body is not read, then lets the client finish
        sending before the connection closes."""
        self.close_connection = True
        self.send_json(error.status, {"detail": error.detail})
        drain(self.connection, LINGER_S)

    def handle_request(self, request: Request) -> None:
        try:
            status, headers, body = self.respond(request)
        except HttpError as error:
            status, headers, body = error.status, [("Content-Type", JSON_TYPE)], json_bytes(
                {"detail": error.detail})
        self.send_answer(status, headers, body)

    def respond(self, request: Request) -> tuple[int, list[tuple[str, str]], bytes]:
        raise HttpError(404, "not found")

    # -- reading ----------------------------------------------------------
    def _body_length(self) -> int | None:
        """The body's length as the head gives it (None: chunked); HttpError
        when the framing is not in its plain form or the body is too large."""
        encodings = self.headers.get_all("Transfer-Encoding") or []
        lengths = self.headers.get_all("Content-Length") or []
        if encodings:
            if lengths:
                raise HttpError(400, "both Transfer-Encoding and Content-Length")
            if len(encodings) != 1 or encodings[0].strip().lower() != "chunked":
                raise HttpError(400, "Transfer-Encoding other than chunked")
            return None
        if not lengths:
            return 0
        if len(lengths) != 1 or not _CONTENT_LENGTH.fullmatch(lengths[0].strip()):
            raise HttpError(400, "bad Content-Length")
        length = int(lengths[0])
        if self.max_body is not None and length > self.max_body:
            raise HttpError(413, f"body larger than {self.max_body} bytes")
        return length

    def read_body(self) -> bytes:
        length = self._body_length()
        if length is None:
            return self._read_chunked()
        body = self.rfile.read(length) if length else b""
        if len(body) != length:
            raise HttpError(400, "body shorter than its Content-Length")
        return body

    def _read_chunked(self) -> bytes:
        chunks: list[bytes] = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            if not line.endswith(b"\n"):
                raise HttpError(400, "chunked body cut short" if len(line) < 1024 else "bad chunk size")
            match = _CHUNK_SIZE.fullmatch(line)
            if match is None:
                raise HttpError(400, "bad chunk size")
            size = int(match.group(1), 16)
            if size == 0:
                self._read_trailers()
                return b"".join(chunks)
            total += size
            if self.max_body is not None and total > self.max_body:
                raise HttpError(413, f"body larger than {self.max_body} bytes")
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise HttpError(400, "chunked body cut short")
            end = self.rfile.read(2)
            if end != b"\r\n":
                raise HttpError(400, "chunked body cut short" if len(end) < 2 else "chunk longer than its size")
            chunks.append(chunk)

    def _read_trailers(self) -> None:
        for _ in range(_MAX_TRAILER_LINES):
            line = self.rfile.readline(8192)
            if line == b"\r\n":
                return
            if not line.endswith(b"\r\n"):
                raise HttpError(400, "chunked body cut short")
        raise HttpError(400, "too many trailer lines")

    # -- writing ----------------------------------------------------------
    def send_json(self, status: int, value: Any, headers: Iterable[tuple[str, str]] = ()) -> None:
        self.send_answer(status, [("Content-Type", JSON_TYPE), *headers], json_bytes(value))

    def send_answer(self, status: int, headers: Iterable[tuple[str, str]], body: bytes = b"", *,
                    length: int | None = None, pieces: Iterator[bytes] | None = None) -> None:
        """Writes one answer: the head and the body in one send when it fits.

        ``pieces`` streams a body of ``length`` bytes instead of ``body``.
        Content-Length is always computed here; a header of that name in
        ``headers`` is dropped.
        """
        bodiless = self.command == "HEAD" or status in (204, 304) or status < 200
        if length is None:
            length = len(body)
        lines = [f"HTTP/1.1 {status} {_reason(status)}",
                 f"Server: {self.server_version}",
                 f"Date: {email.utils.formatdate(usegmt=True)}"]
        for name, value in headers:
            if name.lower() == "content-length":
                continue
            if name.lower() == "connection" and value.lower() == "close":
                self.close_connection = True
            lines.append(f"{name}: {value}")
        lines.append(f"Content-Length: {0 if status in (204, 304) else length}")
        if self.close_connection and not any(name.lower() == "connection" for name, _ in headers):
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace")
        if bodiless:
            self.wfile.write(head)
        elif pieces is None:
            if len(body) <= _COALESCE_LIMIT:
                self.wfile.write(head + body)
            else:
                self.wfile.write(head)
                self.wfile.write(body)
        else:
            first = next(pieces, b"")
            self.wfile.write(head + first)
            for piece in pieces:
                self.wfile.write(piece)
        self.wfile.flush()

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        # Malformed requests, refused methods and oversized heads answer JSON too.
        self.close_connection = True
        try:
            self.send_json(code, {"detail": message or _reason(code)})
        except OSError:
            pass


def drain(connection: socket.socket, seconds: float) -> None:
    """Stops sending, then reads and drops what the peer still sends, until it
    closes its side or ``seconds`` pass."""
    deadline = time.monotonic() + seconds
    try:
        connection.shutdown(socket.SHUT_WR)
        while (remaining := deadline - time.monotonic()) > 0:
            connection.settimeout(remaining)
            if not connection.recv(65536):
                return
    except OSError:
        pass
