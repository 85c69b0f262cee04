"""Parsing of the sandbox's query parameters, and names safe in URLs and archives."""
from __future__ import annotations

import datetime
import re

from .httpkit import HttpError

_INTEGER = re.compile(r"-?[0-9]{1,9}")
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")


def optional_int(value: str | None, name: str) -> int | None:
    if value is None:
        return None
    if not _INTEGER.fullmatch(value):
        raise HttpError(400, f"{name} must be an integer")
    return int(value)


def int_param(value: str | None, name: str) -> int:
    number = optional_int(value, name)
    if number is None:
        raise HttpError(400, f"{name} is required")
    return number


def safe_name(text: str) -> str:
    """A file or folder name made of URL- and archive-safe characters only."""
    name = _UNSAFE.sub("_", text).strip("._") or "file"
    return name[:80]


def date_bound(text: str | None, name: str) -> str | None:
    if text is None or text == "":
        return None
    try:
        return datetime.date.fromisoformat(text[:10]).isoformat()
    except ValueError:
        raise HttpError(400, f"{name} must be a date (YYYY-MM-DD)") from None
