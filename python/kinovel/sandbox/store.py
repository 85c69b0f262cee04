"""Where the sandbox keeps its records: in memory, written through to SQLite
when a database file is given, so a restart finds them again.

Records are JSON objects grouped by kind (sessions, trials, ...); uploaded
files are blobs. Every change happens in a transaction: inside one, ``read``
gives a record to read only and ``get`` a private copy to change and ``put``
back; at its end the changes go to disk first and only then into memory. A
transaction that raises, or whose write to disk fails, leaves both as they
were.

The store itself does no locking: the service calls it under its own lock.
A database file is held by one store at a time (SQLite's exclusive locking
mode), so two sandboxes never write over each other's records.
"""
from __future__ import annotations

import json
import os
import sqlite3
from typing import Any, Iterator

from .httpkit import MAX_JSON_DEPTH, json_depth

KINDS = ("sessions", "trials", "subjects", "tasks", "archives", "files")
FORMAT = "1"

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, "
    "PRIMARY KEY (kind, id))",
    "CREATE TABLE IF NOT EXISTS blobs (key TEXT PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
)

Record = dict[str, Any]


class StoreError(Exception):
    """A change could not be written to the database."""


class UnusableDatabase(Exception):
    """The database file cannot be opened, read or written."""


class DatabaseInUse(UnusableDatabase):
    """Another sandbox holds the database file."""


class _Deleted:
    pass


_DELETED = _Deleted()


class _Changes:
    """What a transaction has taken to change, and what it changed."""

    def __init__(self) -> None:
        self.records: dict[str, dict[str, Record | _Deleted]] = {}
        self.written: list[tuple[str, str]] = []
        self.meta: dict[str, str] = {}
        self.blobs: dict[str, bytes] = {}

    def of(self, kind: str) -> dict[str, Record | _Deleted]:
        mine = self.records.get(kind)
        if mine is None:
            mine = self.records[kind] = {}
        return mine


class _Scope:
    """``with store.transaction():``, made once: it is entered for every request."""

    def __init__(self, store: "Store"):
        self._store = store
        self._depth = 0

    def __enter__(self) -> None:
        if self._store._changes is None:
            self._store._changes = _Changes()
        else:
            self._depth += 1

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        if self._depth:
            self._depth -= 1
            return
        changes, self._store._changes = self._store._changes, None
        if kind is None and changes is not None:
            self._store._commit(changes)


class Store:
    def __init__(self, db_path: str | None = None):
        self._records: dict[str, dict[str, Record]] = {kind: {} for kind in KINDS}
        self._meta: dict[str, str] = {}
        self._blobs: dict[str, bytes] = {}
        self._changes: _Changes | None = None
        self._scope = _Scope(self)
        self._db: sqlite3.Connection | None = None
        if db_path is not None:
            self._db = db = _open(db_path)
            try:
                self._load(db_path)
                try:
                    # A write at every start: a file that cannot be written
                    # is found now, not at the first change a user makes.
                    db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('format', ?)", (FORMAT,))
                    db.execute("COMMIT")
                except sqlite3.Error as error:
                    raise _unusable(db_path, error) from None
            except BaseException:
                self.close()  # closing rolls back what the start began
                raise

    def _load(self, db_path: str) -> None:
        assert self._db is not None
        try:
            for kind, key, body in self._db.execute("SELECT kind, id, body FROM records"):
                if kind in self._records:
                    self._records[kind][key] = _servable(body, f"{kind} {key}")
            self._meta = dict(self._db.execute("SELECT key, value FROM meta"))
        except (sqlite3.Error, ValueError, TypeError) as error:
            raise UnusableDatabase(f"{db_path}: cannot read its records ({error})") from None

    def close(self) -> None:
        if self._db is not None:
            self._db.close()
            self._db = None

    # -- transactions -------------------------------------------------------
    def transaction(self) -> _Scope:
        """Groups the changes made inside; nested transactions join the outer one."""
        return self._scope

    def _current(self) -> _Changes:
        if self._changes is None:
            raise RuntimeError("the store is changed inside a transaction only")
        return self._changes

    def _commit(self, changes: _Changes) -> None:
        if not (changes.written or changes.meta or changes.blobs):
            return
        # Each changed record as it will be served, made before anything is kept: in
        # memory as on disk, a record that could not be served back is never stored.
        bodies: dict[tuple[str, str], str | None] = {}
        for kind, key in dict.fromkeys(changes.written):
            record = changes.of(kind)[key]
            bodies[(kind, key)] = None if isinstance(record, _Deleted) else _body(record, f"{kind} {key}")
        if self._db is not None:
            self._write(bodies, changes)
        for kind, key in changes.written:
            record = changes.of(kind)[key]
            if isinstance(record, _Deleted):
                self._records[kind].pop(key, None)
            else:
                self._records[kind][key] = record
        self._meta.update(changes.meta)
        if self._db is None:
            self._blobs.update(changes.blobs)

    def _write(self, bodies: dict[tuple[str, str], str | None], changes: _Changes) -> None:
        assert self._db is not None
        try:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                for (kind, key), body in bodies.items():
                    if body is None:
                        self._db.execute("DELETE FROM records WHERE kind = ? AND id = ?", (kind, key))
                    else:
                        self._db.execute("INSERT OR REPLACE INTO records (kind, id, body) VALUES (?, ?, ?)",
                                         (kind, key, body))
                self._db.executemany("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", changes.meta.items())
                self._db.executemany("INSERT OR REPLACE INTO blobs (key, data) VALUES (?, ?)", changes.blobs.items())
                self._db.execute("COMMIT")
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
        except (sqlite3.Error, ValueError) as error:
            raise StoreError(str(error)) from None

    # -- records ------------------------------------------------------------
    def read(self, kind: str, key: str) -> Record | None:
        """The record, to read only: to change it, ``get`` it."""
        if self._changes is not None:
            record = self._changes.of(kind).get(key)
            if record is not None:
                return None if isinstance(record, _Deleted) else record
        return self._records[kind].get(key)

    def get(self, kind: str, key: str) -> Record | None:
        """The record, as this transaction's own copy to change and ``put``."""
        mine = self._current().of(kind)
        record = mine.get(key)
        if record is None:
            committed = self._records[kind].get(key)
            if committed is None:
                return None
            record = mine[key] = _copy(committed)
        return None if isinstance(record, _Deleted) else record

    def all(self, kind: str) -> Iterator[Record]:
        """Every record of a kind, to read only."""
        mine = self._changes.of(kind) if self._changes is not None else {}
        records = [mine.get(key, record) for key, record in self._records[kind].items()]
        records += [record for key, record in mine.items() if key not in self._records[kind]]
        return iter([record for record in records if not isinstance(record, _Deleted)])

    def put(self, kind: str, key: str, record: Record) -> None:
        if record is self._records[kind].get(key):
            raise RuntimeError(f"a {kind} record taken to read only was changed")
        changes = self._current()
        changes.of(kind)[key] = record
        changes.written.append((kind, key))

    def delete(self, kind: str, key: str) -> None:
        changes = self._current()
        changes.of(kind)[key] = _DELETED
        changes.written.append((kind, key))

    # -- blobs (uploaded files) ---------------------------------------------
    def put_blob(self, key: str, data: bytes) -> None:
        self._current().blobs[key] = data

    def get_blob(self, key: str) -> bytes | None:
        if self._changes is not None and key in self._changes.blobs:
            return self._changes.blobs[key]
        if self._db is None:
            return self._blobs.get(key)
        row = self._db.execute("SELECT data FROM blobs WHERE key = ?", (key,)).fetchone()
        return bytes(row[0]) if row else None

    # -- small values: counters, the API key --------------------------------
    def meta(self, key: str) -> str | None:
        if self._changes is not None and key in self._changes.meta:
            return self._changes.meta[key]
        return self._meta.get(key)

    def set_meta(self, key: str, value: str) -> None:
        self._current().meta[key] = value

    def next_number(self, name: str) -> int:
        number = int(self.meta(f"counter:{name}") or "0") + 1
        self.set_meta(f"counter:{name}", str(number))
        return number


def _body(record: Record, name: str) -> str:
    """The record as stored; StoreError when it could not be served back as JSON.

    Its depth is bounded where it comes in (request bodies, records loaded)."""
    try:
        body = json.dumps(record, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
        body.encode("utf-8")
    except (ValueError, UnicodeEncodeError, RecursionError):
        raise StoreError(f"the record {name} holds a value JSON cannot carry") from None
    return body


def _servable(body: str, name: str) -> Record:
    """A stored record, refused when it could not be served back as JSON (an
    older sandbox stored NaN, infinities, lone surrogates and deep nesting)."""
    def refuse(constant: str) -> Any:
        raise ValueError(f"the record {name} holds {constant}")

    try:
        record = json.loads(body, parse_constant=refuse)
    except RecursionError:
        raise ValueError(f"the record {name} is nested too deep") from None
    if not isinstance(record, dict):
        raise ValueError(f"the record {name} is not an object")
    if json_depth(record) > MAX_JSON_DEPTH + 2:  # a body's value sits two levels down in a record
        raise ValueError(f"the record {name} is nested too deep")
    try:
        _body(record, name)
    except StoreError as error:
        raise ValueError(str(error)) from None
    return record


def _copy(value: Any) -> Any:
    """A deep copy of a JSON-shaped value (dicts, lists and scalars)."""
    if isinstance(value, dict):
        return {key: _copy(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_copy(item) for item in value]
    return value


def _open(path: str) -> sqlite3.Connection:
    """Opens the database for this store alone and leaves it in a transaction
    that the store ends once it has read the records; raises UnusableDatabase
    (DatabaseInUse) when it cannot."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise UnusableDatabase(f"{path}: is a directory")
    if not os.path.isdir(folder):
        raise UnusableDatabase(f"{path}: the folder {folder} does not exist")
    try:
        # Only this file (and SQLite's journal beside it) is ever opened.
        db = sqlite3.connect(path, check_same_thread=False, isolation_level=None, timeout=0)
    except sqlite3.Error as error:
        raise UnusableDatabase(f"{path}: cannot open it ({error})") from None
    try:
        # The exclusive lock taken here is kept until the connection closes.
        db.execute("PRAGMA locking_mode = EXCLUSIVE")
        db.execute("BEGIN EXCLUSIVE")
        for statement in _SCHEMA:
            db.execute(statement)
    except sqlite3.Error as error:
        db.close()
        raise _unusable(path, error) from None
    return db


def _unusable(path: str, error: sqlite3.Error) -> UnusableDatabase:
    if _is_busy(error):
        return DatabaseInUse(f"{path}: in use by another sandbox")
    return UnusableDatabase(f"{path}: {_reason(error)}")


def _is_busy(error: sqlite3.Error) -> bool:
    name = getattr(error, "sqlite_errorname", None)  # Python 3.11 and later
    if name is not None:
        return str(name).startswith(("SQLITE_BUSY", "SQLITE_LOCKED"))
    return "locked" in str(error)


def _reason(error: sqlite3.Error) -> str:
    text = str(error)
    if "not a database" in text:
        return "not an SQLite database"
    if "readonly" in text or "read-only" in text:
        return "cannot be written (read-only)"
    return text
