"""HTTP plumbing shared by the sandbox and the tests' fake: reading requests
(bounded bodies, chunked or not), multipart forms, and writing each answer with
a single send on a socket without Nagle's delay.

Standard library only and free of package-relative imports, so the tests' fake
can load this file by path and run with nothing but the interpreter.
"""
from __future__ import annotations

import email.utils
import json
import socket
from dataclasses import dataclass, field
from email.parser import HeaderParser
from email.utils import collapse_rfc2231_value
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from typing import Any, ClassVar, Iterable, Iterator
from urllib.parse import parse_qs, unquote, urlsplit

JSON_TYPE = "application/json"

# The largest answer head plus body sent with one call; bigger bodies follow
# in further sends (the head still travels with the first piece).
_COALESCE_LIMIT = 1 << 20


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
        """The path's segments, percent-decoded; 400 when one is not UTF-8."""
        try:
            return [unquote(s, errors="strict") for s in self.path.split("/") if s]
        except UnicodeDecodeError:
            raise HttpError(400, "path is not UTF-8") from None

    def query(self) -> dict[str, list[str]]:
        try:
            return parse_qs(self.query_text, keep_blank_values=True, errors="strict")
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, "query is not UTF-8") from None

    def query_value(self, name: str) -> str | None:
        values = self.query().get(name)
        return values[-1] if values else None

    def json(self) -> Any:
        """The body as JSON; 400 when it is not."""
        try:
            return json.loads(self.body.decode("utf-8")) if self.body else None
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise HttpError(400, "body is not JSON") from None

    def form(self) -> list[FormPart]:
        """The body as a multipart form; 400 when it is not one."""
        content_type = self.headers.get("Content-Type", "")
        parts = None
        if content_type.lower().startswith("multipart/form-data"):
            parts = parse_multipart(self.body, content_type)
        if parts is None:
            raise HttpError(400, "body is not a multipart form")
        return parts


def parse_multipart(body: bytes, content_type_header: str) -> list[FormPart] | None:
    """Splits a multipart/form-data body into its parts, byte-exact.

    None when the content type names no boundary. Parsing stops quietly at the
    first malformed part, keeping the parts before it.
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
    parts = []
    for segment in segments[1:]:
        if segment.startswith(b"--"):
            break
        line_end = segment.find(b"\r\n")
        if line_end < 0:
            break
        segment = segment[line_end + 2:]
        if segment.startswith(b"\r\n"):
            head, data = b"", segment[2:]  # a part without headers
        else:
            head, separator, data = segment.partition(b"\r\n\r\n")
            if not separator:
                break
        headers = HeaderParser().parsestr(head.decode("utf-8", "replace") + "\r\n\r\n")
        name = headers.get_param("name", header="content-disposition")
        parts.append(FormPart(
            name=collapse_rfc2231_value(name) if name is not None else None,
            filename=headers.get_filename(),
            content_type=headers.get("content-type"),
            data=data,
        ))
    return parts


def json_bytes(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


class Handler(BaseHTTPRequestHandler):
    """Reads each request whole (body bounded by ``max_body``) and hands it to
    :meth:`respond`; answers go out through :meth:`send_answer`.

    Subclasses override :meth:`respond`, or :meth:`handle_request` for full
    control over the answer (delays, dropped connections, streamed bodies).
    """

    protocol_version = "HTTP/1.1"
    server_version = "Kinovel/1.0"
    max_body: ClassVar[int | None] = None  # None: no limit
    timeout: ClassVar[float | None] = None  # idle seconds before a connection is closed; None: never

    def setup(self) -> None:
        super().setup()
        # Answers are written whole, so nothing is gained from Nagle's
        # algorithm and a lot is lost when it meets the client's delayed ACK.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass

    def do_GET(self) -> None:
        try:
            body = self.read_body()
        except HttpError as error:
            self.close_connection = True  # the unread body is still on the wire
            self.send_json(error.status, {"detail": error.detail})
            return
        self.handle_request(Request(self.command, self.path, self.headers, body))

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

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
    def read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        text = self.headers.get("Content-Length")
        if text is None:
            return b""
        try:
            length = int(text)
        except ValueError:
            raise HttpError(400, "bad Content-Length") from None
        if length < 0:
            raise HttpError(400, "bad Content-Length")
        if self.max_body is not None and length > self.max_body:
            raise HttpError(413, f"body larger than {self.max_body} bytes")
        body = self.rfile.read(length) if length else b""
        if len(body) != length:
            self.close_connection = True
        return body

    def _read_chunked(self) -> bytes:
        chunks: list[bytes] = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip() or b"0", 16)
            except ValueError:
                raise HttpError(400, "bad chunk size") from None
            if size < 0:
                raise HttpError(400, "bad chunk size")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(chunks)
            total += size
            if self.max_body is not None and total > self.max_body:
                raise HttpError(413, f"body larger than {self.max_body} bytes")
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise HttpError(400, "truncated chunk")
            chunks.append(chunk)
            self.rfile.readline(1024)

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
