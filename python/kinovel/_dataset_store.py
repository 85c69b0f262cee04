"""The dataset's destination: a local folder or any fsspec URL, its manifest, and whole-file writes.

A file under its final name is always complete: on a local disk it is written
under a temporary name and renamed; on an object store one upload makes the
object appear whole or not at all. The manifest then records it; a file the
manifest does not list (or lists with another size or digest) is written again
by the next build.
"""
from __future__ import annotations

import contextlib
import glob
import hashlib
import json
import os
import secrets
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

from ._export_folder import PART_SUFFIX, exclusive, file_sha256, remove_stale_parts, write_atomically

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "kinovel-dataset"
MANIFEST_VERSION = 1
_OBJECT_STORES = {"s3", "s3a", "gs", "gcs", "abfs", "az", "adl", "oss"}


def require(module: str, extra: str, what: str) -> Any:
    """Imports an optional dependency, or says which extra brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{what} needs {module.split('.')[0]}: pip install 'kinovel[{extra}]'") from error


class ForeignFolderError(ValueError):
    """The destination holds a manifest this SDK's datasets do not write."""


class Destination:
    """Where a dataset lives. Made again from ``(url, storage_options)`` on every worker."""

    def __init__(self, url: str | os.PathLike[str], storage_options: Mapping[str, Any] | None = None):
        fsspec = require("fsspec", "dataset", "a dataset")
        self.url = os.fspath(url)
        self.storage_options = dict(storage_options or {})
        self.fs, root = fsspec.core.url_to_fs(self.url, **self.storage_options)
        self.local = "file" in _protocols(self.fs)
        self.root = os.path.abspath(root) if self.local else root.rstrip("/")
        self._made: set[str] = set()  # folders known to exist

    def __reduce__(self) -> tuple[Any, ...]:
        return (Destination, (self.url, self.storage_options))

    def path(self, relative: str) -> str:
        return f"{self.root}/{relative}"

    # -- before anything is fetched ------------------------------------------------------------
    def prepare(self) -> dict[str, dict[str, Any]]:
        """Makes sure files can be written here and returns the manifest's entries by path.

        :raises NotADirectoryError: If ``dest`` or a folder above it is a file.
        :raises PermissionError: If nothing can be written there.
        :raises ForeignFolderError: If it holds a manifest of something else.
        """
        if self.local:
            self._prepare_folder()
        else:
            self._prepare_store()
        return self.load_manifest()

    def _prepare_folder(self) -> None:
        root = Path(self.root)
        for folder in (root, *root.parents):
            if folder.exists():
                if not folder.is_dir():
                    where = "it" if folder == root else str(folder)
                    raise NotADirectoryError(f"cannot make a dataset in {self.url}: {where} is a file")
                break
        try:
            root.mkdir(parents=True, exist_ok=True)
            probe = root / f".probe.{secrets.token_hex(4)}{PART_SUFFIX}"
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as error:
            raise PermissionError(error.errno, f"cannot write into {self.url}: {error.strerror or error}",
                                  self.url) from error

    def _prepare_store(self) -> None:
        try:
            if self.fs.isfile(self.root):
                raise NotADirectoryError(f"cannot make a dataset in {self.url}: it is a file")
            # An object store has no folders to make, and making one there would create a
            # bucket a mistyped URL names.
            if not set(_protocols(self.fs)) & _OBJECT_STORES:
                self.fs.makedirs(self.root, exist_ok=True)
            probe = self.path(f".probe.{secrets.token_hex(4)}{PART_SUFFIX}")
            self.fs.pipe_file(probe, b"")
            self.fs.rm_file(probe)
        except (OSError, PermissionError) as error:
            if isinstance(error, NotADirectoryError):
                raise
            raise PermissionError(f"cannot write into {self.url}: {error}") from error

    def load_manifest(self) -> dict[str, dict[str, Any]]:
        try:
            with self.fs.open(self.path(MANIFEST_NAME), "rb") as source:
                text = source.read()
        except FileNotFoundError:
            return {}
        try:
            document = json.loads(text)
        except ValueError:
            document = None
        if not isinstance(document, dict) or document.get("format") != MANIFEST_FORMAT:
            raise ForeignFolderError(f"{self.url} holds a {MANIFEST_NAME} that is not a kinovel dataset's: "
                                     "choose another destination")
        files = document.get("files")
        if not isinstance(files, dict):
            return {}  # damaged: every file is written again and the manifest rewritten
        return {path: entry for path, entry in files.items() if isinstance(entry, dict) and _inside(path)}

    @contextlib.contextmanager
    def locked(self) -> Iterator[None]:
        """Keeps a second build out of a local folder while this one writes (object stores are not locked)."""
        if not self.local:
            yield
            return
        with exclusive(Path(self.root)):
            yield

    # -- files ------------------------------------------------------------------------------------
    def holds(self, relative: str, entry: Mapping[str, Any] | None) -> bool:
        """Whether ``relative`` is there as the manifest lists it.

        A local file is read back and hashed; an object is checked by size (it was
        uploaded whole, so only another upload can change it).
        """
        if not entry:
            return False
        try:
            if self.local:
                path = Path(self.path(relative))
                return path.stat().st_size == entry.get("bytes") and file_sha256(path) == entry.get("sha256")
            return bool(self.fs.size(self.path(relative)) == entry.get("bytes"))
        except (OSError, ValueError):
            return False

    def write(self, relative: str, data: bytes | memoryview) -> str:
        """Writes a whole file; returns its SHA-256."""
        path = self.path(relative)
        if not self.local:
            digest = hashlib.sha256(data).hexdigest()
            self.fs.pipe_file(path, bytes(data))
            return digest
        folder = os.path.dirname(path)
        if folder not in self._made:
            os.makedirs(folder, exist_ok=True)
            self._made.add(folder)
        return write_atomically(Path(path), data)  # type: ignore[arg-type]

    def remove_stale_parts(self) -> None:
        """Removes the temporary files of a build that was killed.

        Only while holding the lock and before any worker starts: a worker's own
        temporary file, in this process or another, is never taken for stale.
        """
        if self.local:
            for folder in (self.root, *glob.glob(os.path.join(glob.escape(self.root), "*", "subject=*"))):
                remove_stale_parts(Path(folder))

    def write_manifest(self, entries: Mapping[str, Mapping[str, Any]]) -> None:
        files = {path: dict(entries[path]) for path in sorted(entries)}
        document = {"format": MANIFEST_FORMAT, "version": MANIFEST_VERSION, "files": files}
        self.write(MANIFEST_NAME, (json.dumps(document, indent=1, ensure_ascii=False) + "\n").encode("utf-8"))


def _protocols(fs: Any) -> tuple[str, ...]:
    protocol = fs.protocol
    return (protocol,) if isinstance(protocol, str) else tuple(protocol)


def _inside(relative: str) -> bool:
    # An edited manifest must not make the build trust or skip files outside the dataset.
    parts = relative.split("/")
    return bool(relative) and not relative.startswith("/") and ".." not in parts and "\\" not in relative
