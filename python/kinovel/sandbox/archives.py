"""Archives of a session: requested, ready after a while, then downloaded."""
from __future__ import annotations

from .base import Record
from .httpkit import HttpError
from .lifecycle import ARCHIVE_S, Lifecycle
from .params import safe_name


class ArchiveOperations(Lifecycle):
    def request_archive(self, session_id: str, with_videos_text: str | None) -> Record:
        if with_videos_text not in (None, "true", "false"):
            raise HttpError(400, "with_videos must be true or false")
        with self._transaction():
            self._session(session_id)
            archive: Record = {"id": self._uuid("archive"), "session": session_id, "with_videos": with_videos_text == "true",
                       "ready_at": self._after(ARCHIVE_S), "file": None, "entries": None}
            self.store.put("archives", archive["id"], archive)
            return {"task_id": archive["id"]}

    def archive_ready(self, archive_id: str) -> tuple[int, Record | None]:
        with self._transaction():
            archive = self.store.read("archives", archive_id)
            if archive is None:
                raise HttpError(404, "archive not found")
            if archive["file"] is None:
                if self.clock() < archive["ready_at"]:
                    return 202, None
                archive = self.store.get("archives", archive_id) or archive
                self._pack(archive)
            return 200, {"url": self.media_url(archive["file"])}

    def _pack(self, archive: Record) -> None:
        """Fixes what the archive holds: the session's activities as they are now."""
        session = self.store.read("sessions", archive["session"])
        entries: list[tuple[str, str]] = []
        if session is not None:
            for trial_id in session["trials"]:
                trial = self._settled_trial(trial_id)
                folder = f"{safe_name(trial['name'])}-{trial['id'][:8]}"
                seen: set[str] = set()
                for result in trial["results"]:
                    name = self._file(result["file"])["name"]
                    path = f"{folder}/{safe_name(result['tag'])}/{name}"
                    if path not in seen:
                        seen.add(path)
                        entries.append((path, result["file"]))
                if archive["with_videos"]:
                    for video in trial["videos"]:
                        if video.get("file"):
                            entries.append((f"{folder}/videos/{safe_name(video['device_id'])}.mov", video["file"]))
        archive["entries"] = entries
        archive["file"] = self._new_file(f"{safe_name(session['sessionName'] if session else 'session')}.zip",
                                         generated=["zip", archive["id"]])
        self.store.put("archives", archive["id"], archive)
