"""The export folder's files: safe names, complete-or-absent writes, the lock."""
from __future__ import annotations

import contextlib
import errno
import hashlib
import os
import re
import secrets
import unicodedata
import urllib.parse
from collections.abc import Iterator
from pathlib import Path

from ._kinovel import Activity

NAME_LIMIT = 100  # UTF-8 bytes of one name made safe, well within every file system's 255
PART_SUFFIX = ".kinovel-part"
LOCK_NAME = ".kinovel-export.lock"

_UNSAFE = re.compile(r'[\x00-\x1f\x7f-\x9f/\\:*?"<>|]+')


def safe_name(text: str, limit: int = NAME_LIMIT) -> str:
    """``text`` as one file name that every common file system accepts.

    Separators, control characters and characters Windows refuses become
    ``_``; leading and trailing dots and spaces go (so no ``.`` or ``..``);
    the result is at most ``limit`` bytes of UTF-8 and never empty.
    """
    name = _UNSAFE.sub("_", unicodedata.normalize("NFC", text)).strip(" .")
    encoded = name.encode("utf-8")[:limit]
    name = encoded.decode("utf-8", errors="ignore").rstrip(" .")
    return name or "_"


def activity_folder(activity: Activity) -> str:
    # The id is kept whole so that two activities never share a folder.
    ident = safe_name(activity.id)
    if not activity.name:
        return ident
    return f"{safe_name(activity.name, NAME_LIMIT - len(ident.encode()) - 1)}-{ident}"


def extension_of_url(url: str, default: str) -> str:
    suffix = os.path.splitext(urllib.parse.urlsplit(url).path)[1].lstrip(".").lower()
    return suffix if re.fullmatch(r"[a-z0-9]{1,8}", suffix) else default


def sniffed_extension(data: bytes) -> str:
    head = data[:512].lstrip()
    if head.startswith(b"%PDF"):
        return "pdf"
    if head[:1] in (b"{", b"["):
        return "json"
    lowered = head[:64].lower()
    if lowered.startswith((b"<!doctype html", b"<html")):
        return "html"
    if lowered.startswith(b"<"):
        return "xml"
    return "csv" if b"," in head and b"\0" not in head else "bin"


def write_atomically(path: Path, data: bytes) -> str:
    """Writes ``data`` to ``path`` through a temporary file and a rename; returns its SHA-256."""
    temporary = path.with_name(f".{path.name}.{secrets.token_hex(4)}{PART_SUFFIX}")
    try:
        with open(temporary, "wb") as out:
            out.write(data)
        digest = hashlib.sha256(data).hexdigest()
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    return digest


def file_sha256(path: Path) -> str:
    # One buffer read into again and again: a new block per read would cost a page fault
    # per 4 KiB of every file (a third more CPU time over a resumed export's files).
    digest = hashlib.sha256()
    block = bytearray(1 << 20)
    view = memoryview(block)
    with open(path, "rb", buffering=0) as source:
        while size := source.readinto(block):
            digest.update(view[:size])
    return digest.hexdigest()


def remove_stale_parts(folder: Path) -> None:
    # Temporary files of a run that was killed.
    with contextlib.suppress(OSError):
        for stale in folder.glob(f".*{PART_SUFFIX}"):
            with contextlib.suppress(OSError):
                stale.unlink()


@contextlib.contextmanager
def exclusive(root: Path) -> Iterator[None]:
    """Holds a lock on the export folder, so that a second export into it stops at once.

    Two exports writing into one folder would take each other's temporary files
    for stale and overwrite each other's manifest. Where the system has no
    ``fcntl`` (Windows) the folder is not locked.
    """
    try:
        import fcntl
    except ImportError:
        yield
        return
    with open(root / LOCK_NAME, "a+b") as lock:
        try:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise OSError(errno.EBUSY, "another export is writing into this folder", str(root)) from None
        try:
            yield
        finally:
            fcntl.flock(lock.fileno(), fcntl.LOCK_UN)
