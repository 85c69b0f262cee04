"""Recording activities, the session's status, the camera and subject captures,
and reading and editing activities.

Captures (camera and subject calibration) advance one stage per poll of their
image endpoint once a stage's minimum time has passed and it has been seen at
least once, so every stage is observed whatever the speed.
"""
from __future__ import annotations

from typing import Any

from . import catalog
from .base import Record, now_text
from .httpkit import HttpError
from .lifecycle import CAPTURE_STAGE_S, UPLOAD_S, Lifecycle
from .params import int_param, optional_int

CAPTURE_STAGES = ("recording", "uploading", "processing", "done")


class RecordingOperations(Lifecycle):
    def record(self, session_id: str, name: str | None, type_text: str | None, subject_text: str | None) -> Record:
        if not name:
            raise HttpError(400, "name is required")
        activity_type = optional_int(type_text, "activity_type")
        if activity_type is not None and activity_type not in catalog.BY_TYPE_ID:
            raise HttpError(400, f"unknown activity_type {activity_type}")
        subject_id = optional_int(subject_text, "subject_id")
        with self._transaction():
            session = self._session(session_id, change=True)
            if subject_id is not None:
                self._subject(subject_id)
            now = self.clock()
            trial: Record = {"id": self._uuid("trial"), "session": session_id, "name": name, "status": "recording",
                     "videos": [], "results": [], "tags": [], "activity_type": activity_type, "meta": None,
                     "settings": {}, "events": [], "tasks": [], "progress": None,
                     "subject": subject_id if subject_id is not None else session["subject"],
                     "created_at": now_text(now), "updated_at": now_text(now), "created": now,
                     "seq": self.store.next_number("trial order")}
            session["trials"].append(trial["id"])
            session["current"] = trial["id"]
            if name in (catalog.CALIBRATION_TRIAL, catalog.NEUTRAL_TRIAL):
                session["captures"][name] = {"trial": trial["id"], "stage": 0, "since": now, "seen": False}
            self.store.put("trials", trial["id"], trial)
            self.store.put("sessions", session_id, session)
            return self._trial_view(trial)

    def _add_cameras(self, trial: Record) -> None:
        for i in range(self.cameras):
            trial["videos"].append({"id": self._uuid("video"), "device_id": f"camera-{i + 1}", "file": None})

    def stop(self, session_id: str) -> Record:
        with self._transaction():
            session = self._session(session_id)
            current = session.get("current")
            if current is None:
                raise HttpError(400, "nothing has been recorded in this session")
            trial = self._settled_trial(current, change=True)
            captured = any(c["trial"] == current for c in session["captures"].values())
            if trial["status"] == "recording" and not captured:
                # Stopped: the cameras upload one after another, then processing runs.
                trial["status"] = "stopped"
                self._add_cameras(trial)
                n = len(trial["videos"])
                trial["events"] = [[self._after(UPLOAD_S * (i + 1) / n), "video", i] for i in range(n)]
                self._schedule_processing(trial, self._after(UPLOAD_S))
                self.store.put("trials", trial["id"], trial)
            return self._trial_view(trial)

    def status(self, session_id: str) -> Record:
        with self._transaction():
            session = self._session(session_id)
            framerate = int(session["settings"].get("settings_framerate", "120"))
            answer: Record = {"status": "ready", "trial": None, "framerate": framerate, "newSessionUrl": None,
                      "n_cameras_connected": self.cameras, "n_videos_uploaded": 0}
            current = session.get("current")
            if current is None or self.store.read("trials", current) is None:
                return answer
            trial = self._settled_trial(current)
            uploaded = sum(1 for v in trial["videos"] if v.get("file"))
            answer.update(trial=current, n_videos_uploaded=uploaded)
            if trial["status"] == "recording":
                answer["status"] = "recording"
            elif trial["status"] in ("stopped", "processing") and uploaded < len(trial["videos"]):
                answer["status"] = "uploading"
            elif trial["status"] in ("stopped", "processing"):
                answer["status"] = "processing"
                answer["progress_info"] = {"percent": self._percent(trial), "message": "Processing videos"}
            else:
                answer["status"] = trial["status"]
            return answer

    def _percent(self, trial: Record) -> int:
        window = trial.get("processing")
        if not window:
            return 0
        start, end = window
        return max(0, min(99, int(100 * (self.clock() - start) / max(end - start, 1e-9))))

    # -- captures: camera and subject calibration ----------------------------
    def capture_image(self, session_id: str, kind: str) -> Record:
        with self._transaction():
            session = self._session(session_id, change=True)
            capture = session["captures"].get(kind)
            if capture is None or self.store.read("trials", capture["trial"]) is None:
                raise HttpError(404, f"no {kind} has been recorded in this session")
            trial = self._settled_trial(capture["trial"], change=True)
            if trial.get("capture_done") is None and capture["stage"] < len(CAPTURE_STAGES) - 1:
                due = capture["since"] + CAPTURE_STAGE_S / self.speed
                if capture["seen"] and self.clock() >= due:
                    capture["stage"] += 1
                    capture["since"], capture["seen"] = self.clock(), False
                    self._enter_capture_stage(session, trial, kind, CAPTURE_STAGES[capture["stage"]])
            capture["seen"] = True
            self.store.put("sessions", session_id, session)
            stage = CAPTURE_STAGES[capture["stage"]]
            image_tag = catalog.TAG_CALIBRATION_IMG if kind == catalog.CALIBRATION_TRIAL else catalog.TAG_NEUTRAL_IMG
            images = [self.media_url(r["file"]) for r in trial["results"] if r["tag"] == image_tag]
            return {"status": stage, "img": images or None}

    def _enter_capture_stage(self, session: Record, trial: Record, kind: str, stage: str) -> None:
        now = self.clock()
        if stage == "uploading":
            trial["status"] = "stopped"
            self._add_cameras(trial)
            for video in trial["videos"][:len(trial["videos"]) // 2]:
                video["file"] = self._new_file(f"{video['device_id']}.mov",
                                               generated=["video", f"{trial['id']}:{video['device_id']}"])
        elif stage == "processing":
            trial["status"] = "processing"
            trial["processing"] = [now, now + CAPTURE_STAGE_S / self.speed]
            for video in trial["videos"]:
                if not video.get("file"):
                    video["file"] = self._new_file(f"{video['device_id']}.mov",
                                                   generated=["video", f"{trial['id']}:{video['device_id']}"])
        elif stage == "done":
            trial["status"] = "done"
            image_tag = catalog.TAG_CALIBRATION_IMG if kind == catalog.CALIBRATION_TRIAL else catalog.TAG_NEUTRAL_IMG
            for video in trial["videos"]:
                self._add_result(trial, image_tag, self._new_file(
                    f"{video['device_id']}.png", generated=["image", f"{trial['id']}:{video['device_id']}"]))
            if kind == catalog.CALIBRATION_TRIAL:
                session["calibrated_cameras"] = self.cameras
            else:
                subject = self.store.read("subjects", str(trial["subject"])) if trial["subject"] else None
                name = subject["name"] if subject else "subject"
                self._add_result(trial, catalog.TAG_MODEL, self._new_file("model.osim", generated=["model", name]))
        trial["updated_at"] = now_text(now)
        self.store.put("trials", trial["id"], trial)

    def calibrated_cameras(self, session_id: str) -> Record:
        with self._transaction():
            return {"data": self._session(session_id)["calibrated_cameras"]}

    # -- activities ---------------------------------------------------------
    def trial(self, trial_id: str) -> Record:
        with self._transaction():
            return self._trial_view(self._settled_trial(trial_id))

    def trials_for_subject(self, query: dict[str, list[str]]) -> Record:
        def one(name: str) -> str | None:
            return query[name][-1] if name in query else None

        subject_id = int_param(one("subject_id"), "subject_id")
        offset = optional_int(one("offset"), "offset") or 0
        limit = optional_int(one("limit"), "limit")
        if offset < 0 or (limit is not None and limit < 0):
            raise HttpError(400, "offset and limit must not be negative")
        with self._transaction():
            trials = [t for t in self.store.all("trials") if t["subject"] == subject_id]
            trials.sort(key=lambda t: (t["created"], t["seq"]), reverse=True)
            page = trials[offset:] if limit is None else trials[offset:offset + limit]
            settled = [self._settled_trial(t["id"]) for t in page]
            return {"count": len(trials), "results": [self._trial_view(t) for t in settled]}

    def modify_tags(self, trial_id: str, body: Any) -> Record:
        tags = body.get("trialNewTags") if isinstance(body, dict) else None
        if not isinstance(tags, list) or not all(isinstance(t, str) for t in tags):
            raise HttpError(400, "trialNewTags must be a list of strings")
        with self._transaction():
            trial = self._settled_trial(trial_id, change=True)
            trial["tags"] = list(tags)
            self.store.put("trials", trial_id, trial)
            return self._trial_view(trial)

    def rename(self, trial_id: str, body: Any) -> Record:
        name = body.get("trialNewName") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name:
            raise HttpError(400, "trialNewName must be a non-empty string")
        with self._transaction():
            trial = self._settled_trial(trial_id, change=True)
            trial["name"] = name
            self.store.put("trials", trial_id, trial)
            return self._trial_view(trial)

    def delete_trial(self, trial_id: str) -> None:
        with self._transaction():
            trial = self._trial(trial_id)
            session = self.store.get("sessions", trial["session"])
            if session is not None:
                session["trials"] = [t for t in session["trials"] if t != trial_id]
                if session.get("current") == trial_id:
                    session["current"] = None
                self.store.put("sessions", session["id"], session)
            self.store.delete("trials", trial_id)

    @staticmethod
    def activity_tags() -> list[Any]:
        return [{"name": name, "display_name": label} for name, label in catalog.ACTIVITY_TAGS]
