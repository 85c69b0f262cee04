"""Where the sandbox keeps its records: in memory, written through to SQLite
when a database file is given, so a restart finds them again.

Records are JSON objects grouped by kind (sessions, trials, ...); uploaded
files are blobs. The store itself does no locking: the service calls it under
its own lock.
"""
from __future__ import annotations

import json
import sqlite3
from typing import Any, Iterator

KINDS = ("sessions", "trials", "subjects", "tasks", "archives", "files")

_SCHEMA = """
CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,
                                    PRIMARY KEY (kind, id));
CREATE TABLE IF NOT EXISTS blobs (key TEXT PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
"""


class Store:
    def __init__(self, db_path: str | None = None):
        self._records: dict[str, dict[str, dict[str, Any]]] = {kind: {} for kind in KINDS}
        self._meta: dict[str, str] = {}
        self._blobs: dict[str, bytes] = {}
        self._db: sqlite3.Connection | None = None
        if db_path is not None:
            # Only this file (and SQLite's journal beside it) is ever opened.
            self._db = sqlite3.connect(db_path, check_same_thread=False, isolation_level=None)
            self._db.executescript(_SCHEMA)
            for kind, key, body in self._db.execute("SELECT kind, id, body FROM records"):
                if kind in self._records:
                    self._records[kind][key] = json.loads(body)
            self._meta = dict(self._db.execute("SELECT key, value FROM meta"))

    def close(self) -> None:
        if self._db is not None:
            self._db.close()
            self._db = None

    # -- records ------------------------------------------------------------
    def get(self, kind: str, key: str) -> dict[str, Any] | None:
        return self._records[kind].get(key)

    def all(self, kind: str) -> Iterator[dict[str, Any]]:
        return iter(list(self._records[kind].values()))

    def put(self, kind: str, key: str, record: dict[str, Any]) -> None:
        self._records[kind][key] = record
        if self._db is not None:
            self._db.execute("INSERT OR REPLACE INTO records (kind, id, body) VALUES (?, ?, ?)",
                             (kind, key, json.dumps(record, separators=(",", ":"))))

    def delete(self, kind: str, key: str) -> None:
        self._records[kind].pop(key, None)
        if self._db is not None:
            self._db.execute("DELETE FROM records WHERE kind = ? AND id = ?", (kind, key))

    # -- blobs (uploaded files) ---------------------------------------------
    def put_blob(self, key: str, data: bytes) -> None:
        if self._db is not None:
            self._db.execute("INSERT OR REPLACE INTO blobs (key, data) VALUES (?, ?)", (key, data))
        else:
            self._blobs[key] = data

    def get_blob(self, key: str) -> bytes | None:
        if self._db is None:
            return self._blobs.get(key)
        row = self._db.execute("SELECT data FROM blobs WHERE key = ?", (key,)).fetchone()
        return bytes(row[0]) if row else None

    # -- small values: counters, the API key --------------------------------
    def meta(self, key: str) -> str | None:
        return self._meta.get(key)

    def set_meta(self, key: str, value: str) -> None:
        self._meta[key] = value
        if self._db is not None:
            self._db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (key, value))

    def next_number(self, name: str) -> int:
        number = int(self._meta.get(f"counter:{name}", "0")) + 1
        self.set_meta(f"counter:{name}", str(number))
        return number
