"""The export folder's files: safe names, complete-or-absent writes, the lock."""
from __future__ import annotations

import contextlib
import errno
import hashlib
import os
import re
import secrets
import stat
import unicodedata
import urllib.parse
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path

from ._kinovel import Activity

NAME_LIMIT = 100  # UTF-8 bytes of one name made safe, well within every file system's 255
PART_SUFFIX = ".kinovel-part"
LOCK_NAME = ".kinovel-export.lock"
TAG_HEX = 8  # hexadecimal digits of the raw id's SHA-256 that tell apart names made alike

# Separators, control characters, characters Windows refuses, lone surrogates (no
# UTF-8 for them), and the bidirectional controls that make "\u202egnp.exe" read
# as "exe.png".
_UNSAFE = re.compile('[\x00-\x1f\x7f-\x9f/\\\\:*?"<>|\ud800-\udfff'
                     '\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]+')
# Names Windows keeps for devices, whatever their extension ("nul.txt" too).
_DEVICE = re.compile(r"(con|prn|aux|nul|com[0-9\u00b9\u00b2\u00b3]|lpt[0-9\u00b9\u00b2\u00b3]|conin\$|conout\$)",
                     re.IGNORECASE)
_OPEN_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)


class DestinationError(OSError):
    """The destination cannot take the files; ``str`` is one line in words (no errno)."""

    def __init__(self, folder: str | os.PathLike[str], reason: str, code: int = 0):
        super().__init__(code, reason, os.fspath(folder))

    def __str__(self) -> str:
        return f"cannot write into {self.filename}: {self.strerror}"


def os_words(error: OSError) -> str:
    """What went wrong, in lower-case words: "read-only file system", not "[Errno 30] ..."."""
    text = error.strerror or str(error)
    return text[:1].lower() + text[1:]


def safe_name(text: str, limit: int = NAME_LIMIT) -> str:
    """``text`` as one file name that every common file system accepts.

    Separators, control characters, bidirectional controls and characters
    Windows refuses become ``_``; leading and trailing dots and spaces go (so
    no ``.`` or ``..``); a device name of Windows (``con``, ``nul.txt``...) gets
    a ``_`` in front; the result is at most ``limit`` bytes of UTF-8 and never
    empty.
    """
    name = _cut(_UNSAFE.sub("_", unicodedata.normalize("NFC", text)).strip(" ."), limit)
    if _DEVICE.fullmatch(name.split(".", 1)[0].rstrip(" ")):
        name = _cut("_" + name, limit)
    return name or "_"


def _cut(name: str, limit: int) -> str:
    return name.encode("utf-8")[:limit].decode("utf-8", errors="ignore").rstrip(" .")


def name_tag(raw: str) -> str:
    """A short mark of ``raw`` itself, for a name that would otherwise be another's."""
    return "~" + hashlib.sha256(raw.encode("utf-8", errors="surrogatepass")).hexdigest()[:TAG_HEX]


def _folded(name: str) -> str:
    # Names that differ only in case are one file on case-insensitive file systems.
    return unicodedata.normalize("NFC", name).casefold()


def distinct_names(raws: Sequence[str], name: Callable[[str, str], str], taken: Iterable[str] = ()) -> list[str]:
    """Names for siblings in one folder, known by their raw ids: no two the same, even case-folded.

    ``name(raw, tag)`` makes the safe name of ``raw`` carrying ``tag`` ("" for
    the plain one). A plain name shared by different raw ids (``act/1`` and
    ``act_1``, NFC and NFD forms, ids alike for the first 100 bytes), or one of
    the ``taken`` names, is given to none of them: each gets its own tag. The
    choice depends only on the siblings, so a resumed export finds the same names.
    """
    plain = [name(raw, "") for raw in raws]
    owners: dict[str, set[str]] = {}
    for raw, candidate in zip(raws, plain):
        owners.setdefault(_folded(candidate), set()).add(raw)
    reserved = {_folded(t) for t in taken}
    return [candidate if len(owners[_folded(candidate)]) == 1 and _folded(candidate) not in reserved
            else name(raw, name_tag(raw)) for raw, candidate in zip(raws, plain)]


def tagged_name(raw: str, tag: str, suffix: str = "") -> str:
    """The safe name of ``raw`` with ``tag`` and ``suffix`` (an extension) after it, within the limit."""
    return safe_name(raw, NAME_LIMIT - len(tag.encode()) - len(suffix.encode())) + tag + suffix


def activity_folder(activity: Activity, tag: str = "") -> str:
    # The id is kept whole so that two activities never share a folder.
    ident = tagged_name(activity.id, tag)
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


def folder_inside(root: Path, relative: str) -> Path:
    """Creates the folders of ``relative`` under ``root``, refusing any that is a link or not a folder.

    A link planted in the export folder would otherwise carry files outside it.
    """
    folder = root
    for part in Path(relative).parts:
        folder = folder / part
        with contextlib.suppress(FileExistsError):
            os.mkdir(folder)
        if not stat.S_ISDIR(os.lstat(folder).st_mode):
            raise OSError(errno.ENOTDIR, "not a folder (a link or a file is in the way)", str(folder))
    return folder


def stays_inside(root: Path, relative: str) -> bool:
    """Whether ``relative`` names a file within ``root`` once every link on the way is followed."""
    real_root = os.path.realpath(root)
    return os.path.commonpath([real_root, os.path.realpath(root / relative)]) == real_root


def write_atomically(path: Path, data: bytes, *, replace: bool = True) -> str:
    """Writes ``data`` to ``path`` through a temporary file and a rename; returns its SHA-256.

    Without ``replace`` an existing ``path`` is left as it is and
    ``FileExistsError`` raised. Every ``OSError`` names the file.
    """
    published, _, digest = fetch_atomically(path, bytes_writer(data), replace=replace)
    if not published:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(path))
    return digest


Fetch = Callable[[Path], "tuple[int, str]"]


def bytes_writer(data: bytes) -> Fetch:
    """A fetch that writes ``data`` into the new file it is given."""
    def write(temporary: Path) -> tuple[int, str]:
        with open(os.open(temporary, _OPEN_NEW, 0o666), "wb") as out:
            out.write(data)
        return len(data), hashlib.sha256(data).hexdigest()
    return write


def fetch_atomically(path: Path, fetch: Fetch, *, replace: bool = True, parts: Path | None = None,
                     prepare: Callable[[], object] | None = None) -> tuple[bool, int, str]:
    """Has ``fetch`` fill a temporary file, then renames it to ``path``.

    ``fetch(temporary)`` creates the file and returns its size and SHA-256.
    The temporary file is made in ``parts`` (on the same file system; beside
    ``path`` when ``None``), and ``prepare()``, if given, runs once it is
    complete, before the rename (to make ``path``'s folder only for a file
    that came). Returns whether the file now has the name, its size and
    SHA-256: without ``replace`` an existing ``path`` is left as it is (the
    temporary file is removed). Whatever fails or interrupts, no file is left
    under either name. Every ``OSError`` names the file.
    """
    temporary = (parts or path.parent) / f".{path.name}.{secrets.token_hex(4)}{PART_SUFFIX}"
    try:
        size, digest = fetch(temporary)
        if prepare is not None:
            prepare()
        if replace:
            os.replace(temporary, path)
        else:
            try:
                _publish_new(temporary, path)
            except FileExistsError:
                _remove(temporary)
                return False, size, digest
    except OSError as error:
        _remove(temporary)
        if error.filename is None:  # a write into an open file says nothing of which
            raise OSError(error.errno, error.strerror, str(path)) from error
        raise
    except BaseException:
        _remove(temporary)
        raise
    return True, size, digest


def _publish_new(temporary: Path, path: Path) -> None:
    # A link fails if the name is taken, where a rename would replace what is there.
    try:
        os.link(temporary, path, follow_symlinks=False)
    except FileExistsError:
        raise
    except (OSError, NotImplementedError):  # a file system without links
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(path)) from None
        os.replace(temporary, path)
        return
    _remove(temporary)


def _remove(path: Path) -> None:
    with contextlib.suppress(OSError):
        os.unlink(path)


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


def same_file_there(path: Path, size: int, sha256: str) -> bool:
    """Whether ``path`` is a plain file (not a link) holding exactly ``size`` bytes with that SHA-256."""
    try:
        found = os.lstat(path)
        return stat.S_ISREG(found.st_mode) and found.st_size == size and file_sha256(path) == sha256
    except OSError:
        return False


def remove_stale_parts(folder: Path) -> None:
    # Temporary files of a run that was killed.
    with contextlib.suppress(OSError):
        for stale in folder.glob(f".*{PART_SUFFIX}"):
            with contextlib.suppress(OSError):
                stale.unlink()


def prepare_destination(dest: Path) -> list[Path]:
    """Makes sure ``dest`` is a folder this process can write into, before anything is fetched.

    Returns the folders it created, outermost first, for :func:`remove_if_empty`.
    :raises DestinationError: If ``dest`` is a file, or cannot be created or written into.
    """
    missing: list[Path] = []
    existing = dest
    while not os.path.exists(existing):
        if os.path.lexists(existing):
            raise DestinationError(dest, f"{existing} is a link to nothing")
        missing.append(existing)
        existing = existing.parent
    if not os.path.isdir(existing):
        raise DestinationError(dest, "not a folder" if existing == dest else f"{existing} is not a folder",
                               errno.ENOTDIR)
    created: list[Path] = []
    try:
        for folder in reversed(missing):
            os.mkdir(folder)
            created.append(folder)
        probe = dest / f".kinovel-probe-{secrets.token_hex(4)}"
        os.close(os.open(probe, _OPEN_NEW, 0o600))
        os.unlink(probe)
    except OSError as error:
        remove_if_empty(created)
        raise DestinationError(dest, os_words(error), error.errno or 0) from None
    return created


def remove_if_empty(created: list[Path]) -> None:
    """Takes away the folders :func:`prepare_destination` made, where nothing was put in them."""
    for folder in reversed(created):
        try:
            os.rmdir(folder)
        except OSError:
            return


@contextlib.contextmanager
def exclusive(root: Path) -> Iterator[None]:
    """Holds a lock on the export folder, so that a second export into it stops at once.

    Two exports writing into one folder would take each other's temporary files
    for stale and overwrite each other's manifest. The lock file is opened
    without following a link and removed when the export ends. Where the
    system has no ``fcntl`` (Windows) the folder is not locked.
    """
    try:
        import fcntl
    except ImportError:
        yield
        return
    path = root / LOCK_NAME
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(3):
        try:
            fd = os.open(path, flags, 0o644)
        except OSError as error:
            reason = f"{LOCK_NAME} is a link" if error.errno == errno.ELOOP else os_words(error)
            raise DestinationError(root, reason, error.errno or 0) from None
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise DestinationError(root, "another export is writing into this folder", errno.EBUSY) from None
            # The export that held it may have removed the file meanwhile: this lock then guards nothing.
            if not _same_inode(fd, path):
                continue
            try:
                yield
            finally:
                _remove(path)
            return
        finally:
            os.close(fd)
    raise DestinationError(root, "another export is writing into this folder", errno.EBUSY)


def _same_inode(fd: int, path: Path) -> bool:
    try:
        held, named = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)
