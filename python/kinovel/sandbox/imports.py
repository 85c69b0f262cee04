"""Imports and results: uploaded videos, processing of what was uploaded, and
result files attached to an activity."""
from __future__ import annotations

from typing import Any

from . import catalog
from .base import Record
from .httpkit import HttpError
from .lifecycle import Lifecycle
from .params import safe_name


class ImportOperations(Lifecycle):
    # -- activities: changes and processing ---------------------------------
    def patch_trial(self, trial_id: str, body: Any) -> Record:
        if not isinstance(body, dict):
            raise HttpError(400, "expected a JSON object")
        status = body.get("status")
        if status is not None and status not in ("reprocess", "stopped"):
            raise HttpError(400, "status must be 'reprocess' or 'stopped'")
        with self._transaction():
            trial = self._settled_trial(trial_id, change=True)
            if "meta" in body:
                trial["meta"] = body["meta"]
            for key in ("settings_framerate", "settings_filter_frequency"):
                if key in body:
                    trial["settings"][key] = body[key]
            if isinstance(body.get("name"), str) and body["name"]:
                trial["name"] = body["name"]
            if status is not None:
                self._reprocess(trial)
            self.store.put("trials", trial_id, trial)
            return self._trial_view(trial)

    def _reprocess(self, trial: Record) -> None:
        """Processing of what was uploaded, from now on."""
        session = self.store.get("sessions", trial["session"])
        if session is not None:
            # A capture recorded by other means than the live workflow stops being one.
            for kind, capture in list(session["captures"].items()):
                if capture["trial"] == trial["id"]:
                    del session["captures"][kind]
            self.store.put("sessions", session["id"], session)
        trial["status"] = "processing"
        trial["events"] = [e for e in trial["events"] if e[1] == "video"]
        trial["results"] = [r for r in trial["results"] if r["tag"] not in (
            catalog.TAG_KINEMATICS, catalog.TAG_MARKERS, catalog.TAG_MODEL, catalog.TAG_ANIMATION,
            catalog.TAG_VIDEO_SYNC)]
        self._schedule_processing(trial, self.clock())

    # -- uploads ------------------------------------------------------------
    def upload_video(self, fields: dict[str, Any]) -> Record:
        trial_id, device_id = fields.get("trial"), fields.get("device_id")
        data = fields.get("video")
        if not isinstance(trial_id, str) or not isinstance(device_id, str) or not isinstance(data, bytes):
            raise HttpError(400, "a video needs the fields trial, device_id and the file video")
        with self._transaction():
            trial = self._settled_trial(trial_id, change=True)
            video: Record = {"id": self._uuid("video"), "device_id": device_id,
                     "parameters": fields.get("parameters") if isinstance(fields.get("parameters"), str) else None,
                     "file": self._new_file(f"{safe_name(device_id)}.mov", data=data)}
            trial["videos"].append(video)
            self.store.put("trials", trial_id, trial)
            return {"id": video["id"], "trial": trial_id, "device_id": device_id,
                    "video": self.media_url(video["file"])}

    def upload_result(self, fields: dict[str, Any], filename: str | None) -> Record:
        trial_id, tag, data = fields.get("trial"), fields.get("tag"), fields.get("media")
        if not isinstance(trial_id, str) or not isinstance(tag, str) or not tag or not isinstance(data, bytes):
            raise HttpError(400, "a result needs the fields trial, tag and the file media")
        with self._transaction():
            trial = self._settled_trial(trial_id, change=True)
            token = self._new_file(safe_name(filename or "data.bin"), data=data)
            self._add_result(trial, tag, token)
            self.store.put("trials", trial_id, trial)
            result = trial["results"][-1]
            return {"id": result["id"], "trial": trial_id, "tag": tag, "media": self.media_url(token)}
