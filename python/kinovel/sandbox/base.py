"""The state every operation of the sandbox's service works on: the store, the
lock, the clock, generated ids, and the registry of downloadable files."""
from __future__ import annotations

import datetime
import functools
import secrets
import threading
import time
import uuid
from typing import Any, Callable

from . import files
from .httpkit import HttpError
from .store import Store

Record = dict[str, Any]


def now_text(seconds: float) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat(timespec="seconds")


class _Operation:
    def __init__(self, lock: threading.RLock, store: Store):
        self._lock, self._store = lock, store

    def __enter__(self) -> None:
        self._lock.acquire()
        try:
            self._store.transaction().__enter__()
        except BaseException:
            self._lock.release()
            raise

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        try:
            self._store.transaction().__exit__(kind, error, trace)
        finally:
            self._lock.release()


class ServiceBase:
    def __init__(self, store: Store, *, seed: int = 0, cameras: int = 3, speed: float = 1.0,
                 origin: str = "http://127.0.0.1", clock: Callable[[], float] = time.time):
        if speed <= 0:
            raise ValueError("speed must be positive")
        if cameras < 0:
            raise ValueError("cameras must not be negative")
        self.store = store
        self.seed = seed
        self.cameras = cameras
        self.speed = speed
        self.origin = origin.rstrip("/")
        self.clock = clock
        self.lock = threading.RLock()
        self._operation = _Operation(self.lock, store)
        self._motion = functools.lru_cache(maxsize=64)(
            lambda key, activity_type: files.motion(self.seed, key, activity_type))

    def _transaction(self) -> "_Operation":
        """One operation: under the lock, its changes stored all or none."""
        return self._operation

    def _after(self, seconds: float) -> float:
        return self.clock() + seconds / self.speed

    # -- ids and files ------------------------------------------------------
    def _uuid(self, kind: str) -> str:
        rng = files.rng_for(self.seed, "id", kind, self.store.next_number(kind))
        return str(uuid.UUID(int=rng.getrandbits(128), version=4))

    def _new_file(self, name: str, *, generated: list[Any] | None = None, data: bytes | None = None) -> str:
        """Registers a downloadable file; returns its token."""
        token = secrets.token_urlsafe(18)
        record: dict[str, Any] = {"id": token, "name": name}
        if data is not None:
            self.store.put_blob(token, data)
            record["blob"] = True
        else:
            record["gen"] = generated
        self.store.put("files", token, record)
        return token

    def _file(self, token: str) -> Record:
        return _found(self.store.read("files", token), "no such file")

    def media_url(self, token: str) -> str:
        return f"{self.origin}/media/{token}/{self._file(token)['name']}"

    def media(self, token: str, name: str) -> bytes:
        """A file by its token. The token in the URL is what grants access.

        What a file is made of is looked up under the lock; generated files,
        an archive above all, are then built outside it, so other requests
        are not held up meanwhile.
        """
        with self._transaction():
            record = self.store.read("files", token)
            if record is None or record["name"] != name:
                raise HttpError(404, "no such file")
            build = self._builder(record)
        return build()

    def _builder(self, record: Record) -> Callable[[], bytes]:
        if record.get("blob"):
            data = self.store.get_blob(record["id"])
            if data is None:
                raise HttpError(404, "no such file")
            return lambda: data
        recipe = record["gen"]
        if recipe[0] != "zip":
            return functools.partial(self._generate, recipe)
        archive = self.store.read("archives", recipe[1])
        if archive is None:
            raise HttpError(404, "no such file")
        parts = [(path, self._builder(self._file(token))) for path, token in archive["entries"]]
        return lambda: files.zip_archive([(path, build()) for path, build in parts])

    def _generate(self, recipe: list[Any]) -> bytes:
        """The bytes of a generated file; needs nothing of the store."""
        kind, args = recipe[0], recipe[1:]
        if kind == "mot":
            return files.mot_file(self._motion(*args))
        if kind == "trc":
            return files.trc_file(self._motion(*args))
        if kind == "animation":
            return files.animation_file(self._motion(*args))
        if kind == "analysis_data":
            return files.analysis_data_file(self._motion(*args))
        if kind == "analysis_json":
            key, activity_type, function_id = args
            return files.analysis_result_file(files.metric_groups(self._motion(key, activity_type), activity_type),
                                              function_id)
        if kind == "report":
            key, activity_type, title = args
            return files.report_file(title, files.metric_groups(self._motion(key, activity_type), activity_type))
        if kind == "model":
            return files.model_file(args[0])
        if kind == "video":
            return files.placeholder_video(self.seed, args[0])
        if kind == "image":
            return files.placeholder_image(self.seed, args[0])
        raise HttpError(500, f"unknown generated file {kind}")

    # -- lookups: to read only, or (``change``) as a copy to change and put ---
    def _session(self, session_id: str, *, change: bool = False) -> Record:
        return _found((self.store.get if change else self.store.read)("sessions", session_id), "session not found")

    def _trial(self, trial_id: str) -> Record:
        return _found(self.store.read("trials", trial_id), "activity not found")

    def _subject(self, subject_id: int) -> Record:
        return _found(self.store.read("subjects", str(subject_id)), "subject not found")


def _found(record: Record | None, missing: str) -> Record:
    if record is None:
        raise HttpError(404, missing)
    return record
