"""The SDK logs through the standard logging module, logger "kinovel".

DEBUG: one record per HTTP attempt (method, URL without credentials, status
or failure, attempt number, elapsed ms). INFO: each retry and its wait.
WARNING: every download an operation leaves out of its result, and why.

KINOVEL_LOG=debug|info|warning sets the logger's level and, for applications
that configure no logging of their own, writes its records to stderr.
"""

from __future__ import annotations

import logging
import os
import sys
import warnings

LOGGER_NAME = "kinovel"
ENVIRONMENT_VARIABLE = "KINOVEL_LOG"
_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING}


class _StderrUnlessConfigured(logging.StreamHandler):  # type: ignore[type-arg]
    """Writes to stderr only while no other handler would receive the record.

    Attached at import, when the application has usually not configured
    logging yet; once it has (logging.basicConfig, a handler of its own), the
    application's handlers take the records and this one stays quiet.
    """

    def __init__(self) -> None:
        super().__init__(sys.stderr)
        self.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        if not _other_handlers(logging.getLogger(LOGGER_NAME), self):
            self.stream = sys.stderr  # follow a replaced sys.stderr
            super().emit(record)


def _other_handlers(logger: logging.Logger, own: logging.Handler) -> bool:
    current: logging.Logger | None = logger
    while current is not None:
        if any(handler is not own for handler in current.handlers):
            return True
        if not current.propagate:
            return False
        current = current.parent
    return False


def configure_from_environment() -> None:
    value = os.environ.get(ENVIRONMENT_VARIABLE, "").strip()
    if not value:
        return
    level = _LEVELS.get(value.lower())
    if level is None:
        warnings.warn(
            f"{ENVIRONMENT_VARIABLE}={value!r} ignored: expected one of {', '.join(_LEVELS)}",
            RuntimeWarning,
            stacklevel=3,
        )
        return
    logger = logging.getLogger(LOGGER_NAME)
    logger.setLevel(level)
    if not any(isinstance(handler, _StderrUnlessConfigured) for handler in logger.handlers):
        logger.addHandler(_StderrUnlessConfigured())
