"""How the command line words a failure: one line naming what was asked, the
status and what the service said; OS errors in words; retries said as they happen."""
from __future__ import annotations

import contextlib
import logging
import os
import re
import sys
from collections.abc import Iterator
from urllib.parse import urlsplit

from ._kinovel import AuthenticationError, KinovelError, NetworkError, NotFoundError

PROG = "kinovel"
DEFAULT_BASE_URL = "https://api.kinovel.com/api/v2"

# libcurl's words for the usual transport failures, and how a user reads them.
_TRANSPORT_WORDS = (
    (re.compile(r"refused|couldn't connect to server", re.I), "connection refused"),
    (re.compile(r"resolve host|resolve proxy", re.I), "host not found"),
    (re.compile(r"timed out|timeout was reached", re.I), "timed out"),
    (re.compile(r"SSL|certificate|TLS", re.I), "TLS failure"),
)
_RETRY = re.compile(r"Retrying \S+ \S+ in (\d+) ms \(retry (\d+) of (\d+)\) after: (.*)", re.S)


class UsageError(Exception):
    """A mistake in how the command was called (exit status 2)."""


class CommandFailed(Exception):
    """A failure already put in words for the one error line (exit status 1)."""


def base_url() -> str:
    """The service's address as the SDK resolves it, without credentials or query."""
    split = urlsplit(os.environ.get("KINOVEL_BASE_URL", "").strip() or DEFAULT_BASE_URL)
    host = split.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    port = f":{split.port}" if split.port else ""
    return f"{split.scheme}://{host}{port}{split.path.rstrip('/')}"


def transport_words(detail: str | None) -> str:
    for pattern, words in _TRANSPORT_WORDS:
        if detail and pattern.search(detail):
            return words
    return detail or "no answer"


def _said(error: KinovelError) -> str:
    """" (404: activity not found)": the status and the service's own words, where there are any."""
    parts = [str(part) for part in (error.status, error.detail) if part]
    return f" ({': '.join(parts)})" if parts else ""


class Attempts:
    """Counts the retries of the current call from the SDK's log, and says each on standard error."""

    def __init__(self) -> None:
        self.retries = 0
        self.quiet = False

    def handler(self) -> logging.Handler:
        attempts = self

        class _Notice(logging.Handler):
            def emit(self, record: logging.LogRecord) -> None:
                attempts.take(record)

        return _Notice(logging.INFO)

    def take(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        match = _RETRY.match(message)
        if match is not None:
            self.retries = max(self.retries, int(match.group(2)))
            if not self.quiet:
                delay_ms, retry, retries, failure = match.groups()
                print(f"{PROG}: {self.failure_words(failure)}; retrying in {int(delay_ms) / 1000:g} s "
                      f"({retry} of {retries})", file=sys.stderr, flush=True)
        elif record.levelno >= logging.WARNING:
            print(f"{PROG}: warning: {message}", file=sys.stderr, flush=True)

    @staticmethod
    def failure_words(failure: str) -> str:
        if "connect" in failure.lower():
            return f"cannot connect to {base_url()} ({transport_words(failure)})"
        return failure.strip()


@contextlib.contextmanager
def listening(attempts: Attempts) -> Iterator[None]:
    """Routes the SDK's retry notices and warnings through ``attempts`` for the command's run.

    With KINOVEL_LOG set, the SDK's own log lines are left to say it all."""
    if os.environ.get("KINOVEL_LOG", "").strip():
        yield
        return
    logger = logging.getLogger(PROG)
    handler = attempts.handler()
    level, propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        logger.propagate = propagate


@contextlib.contextmanager
def about(kind: str, ident: object, doing: str = "reading") -> Iterator[None]:
    """Names ``kind`` ``ident`` in the line of a failure of the calls inside."""
    try:
        yield
    except NotFoundError as error:
        raise CommandFailed(f"{kind} {str(ident)!r} not found{_said(error)}") from error
    except (AuthenticationError, NetworkError):
        raise  # about the service, not the thing asked for
    except KinovelError as error:
        if error.status is None:
            raise
        raise CommandFailed(f"{doing} {kind} {str(ident)!r} failed{_said(error)}") from error


def service_line(error: KinovelError, attempts: Attempts) -> str:
    """One line for a failure no command put in words."""
    if isinstance(error, AuthenticationError):
        return f"authentication failed{_said(error)}"
    if isinstance(error, NetworkError) and error.status is None:
        tries = attempts.retries + 1
        after = f" after {tries} attempts" if tries > 1 else ""
        return f"cannot connect to {base_url()} ({transport_words(error.detail)}){after}"
    if isinstance(error, NotFoundError):
        return f"not found{_said(error)}"
    if error.status is not None:
        return f"the service refused the request{_said(error)}"
    return str(error) + (f" ({error.detail})" if error.detail else "")


def os_line(error: OSError) -> str:
    """An OS error in words: "cannot write into ro/study: read-only file system", never "[Errno 30]"."""
    if type(error).__str__ is not OSError.__str__:
        return str(error)  # a message of its own (the export's destination checks)
    words = (error.strerror or str(error)).replace("directory", "folder")
    words = words[:1].lower() + words[1:]
    if error.filename is None:
        return words
    return f"{os.fsdecode(error.filename)}: {words}"
