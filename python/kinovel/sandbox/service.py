"""The sandbox's service: sessions, subjects, activities (trials), captures,
analyses and archives, moving on a clock that ``speed`` scales.

State changes that take time are stored as events with a due time and
applied whenever a record is read (``_settle``), so no background thread is
needed and a restart with a database picks up where it left off.

Captures (camera and subject calibration) advance one stage per poll of their
image endpoint once a stage's minimum time has passed and it has been seen at
least once, so every stage is observed whatever the speed.
"""
from __future__ import annotations

import datetime
import functools
import re
import secrets
import threading
import time
import uuid
from typing import Any, Callable

Record = dict[str, Any]

from . import catalog, files
from .httpkit import HttpError
from .store import Store

# Seconds each phase takes at speed 1.
UPLOAD_S = 1.0
PROCESSING_S = 2.0
ANALYSIS_S = 1.5
CAPTURE_STAGE_S = 1.0
ARCHIVE_S = 1.0

CAPTURE_STAGES = ("recording", "uploading", "processing", "done")

FRAMERATES = {"60", "120", "240"}
SETTING_VALUES = {
    "settings_data_sharing": {"Share processed data and identified videos",
                              "Share processed data and de-identified videos", "Share processed data",
                              "Share no data"},
    "settings_scaling_setup": {"upright_standing_pose", "any_pose"},
    "settings_framerate": FRAMERATES,
    "settings_openSimModel": {"LaiUhlrich2022_shoulder", "LaiUhlrich2022"},
    "settings_coreengine_model": {"v0.2", "v0.3", "v1.0"},
}
DEFAULT_SETTINGS = {
    "settings_data_sharing": "Share processed data and identified videos",
    "settings_scaling_setup": "upright_standing_pose",
    "settings_framerate": "120",
    "settings_openSimModel": "LaiUhlrich2022_shoulder",
    "settings_coreengine_model": "v1.0",
    "settings_filter_frequency": "default",
}
_DIGITS = re.compile(r"[0-9]{1,9}")
_INTEGER = re.compile(r"-?[0-9]{1,9}")


def _now_text(seconds: float) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat(timespec="seconds")


def _optional_int(value: str | None, name: str) -> int | None:
    if value is None:
        return None
    if not _INTEGER.fullmatch(value):
        raise HttpError(400, f"{name} must be an integer")
    return int(value)


def _int_param(value: str | None, name: str) -> int:
    number = _optional_int(value, name)
    if number is None:
        raise HttpError(400, f"{name} is required")
    return number


class Service:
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
        self._motion = functools.lru_cache(maxsize=64)(
            lambda key, activity_type: files.motion(self.seed, key, activity_type))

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
        record = self.store.get("files", token)
        if record is None:
            raise HttpError(404, "no such file")
        return record

    def media_url(self, token: str) -> str:
        return f"{self.origin}/media/{token}/{self._file(token)['name']}"

    def media(self, token: str, name: str) -> bytes:
        """A file by its token. The token in the URL is what grants access."""
        with self.lock:
            record = self.store.get("files", token)
            if record is None or record["name"] != name:
                raise HttpError(404, "no such file")
            if record.get("blob"):
                data = self.store.get_blob(token)
                if data is None:
                    raise HttpError(404, "no such file")
                return data
            return self._generate(record["gen"])

    def _generate(self, spec: list[Any]) -> bytes:
        kind, args = spec[0], spec[1:]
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
        if kind == "zip":
            archive = self.store.get("archives", args[0])
            if archive is None:
                raise HttpError(404, "no such file")
            return files.zip_archive([(path, self._file_bytes(token)) for path, token in archive["entries"]])
        raise HttpError(500, f"unknown generated file {kind}")

    def _file_bytes(self, token: str) -> bytes:
        record = self._file(token)
        if not record.get("blob"):
            return self._generate(record["gen"])
        data = self.store.get_blob(token)
        if data is None:
            raise HttpError(404, "no such file")
        return data

    # -- views (the wire shapes) --------------------------------------------
    def _trial_view(self, trial: Record) -> Record:
        videos = [{"id": v["id"], "trial": trial["id"], "device_id": v["device_id"],
                   "video": self.media_url(v["file"]) if v.get("file") else None, "video_thumb": None}
                  for v in trial["videos"]]
        results = [{"id": r["id"], "trial": trial["id"], "tag": r["tag"], "media": self.media_url(r["file"])}
                   for r in trial["results"]]
        view = {"id": trial["id"], "session": trial["session"], "name": trial["name"], "status": trial["status"],
                "videos": videos, "results": results, "tags": list(trial["tags"]),
                "activity_type": {"id": trial["activity_type"]} if trial["activity_type"] else None,
                "meta": trial.get("meta"), "created_at": trial["created_at"], "updated_at": trial["updated_at"]}
        return view

    def _session_view(self, session: Record) -> Record:
        trials = [self._settled_trial(tid) for tid in session["trials"]]
        return {"id": session["id"], "user": 1, "public": False, "name": session["name"],
                "sessionName": session["sessionName"], "qrcode": None,
                "trials": [self._trial_view(t) for t in trials], "subject": session["subject"],
                "trials_count": len(trials), "meta": session.get("meta"), "settings": session["settings"],
                "created_at": session["created_at"]}

    @staticmethod
    def _subject_view(subject: Record) -> Record:
        return dict(subject)

    # -- lookups ------------------------------------------------------------
    def _session(self, session_id: str) -> Record:
        session = self.store.get("sessions", session_id)
        if session is None:
            raise HttpError(404, "session not found")
        return session

    def _trial(self, trial_id: str) -> Record:
        trial = self.store.get("trials", trial_id)
        if trial is None:
            raise HttpError(404, "activity not found")
        return trial

    def _settled_trial(self, trial_id: str) -> Record:
        trial = self._trial(trial_id)
        self._settle(trial)
        return trial

    def _subject(self, subject_id: int) -> Record:
        subject = self.store.get("subjects", str(subject_id))
        if subject is None:
            raise HttpError(404, "subject not found")
        return subject

    # -- the clock ----------------------------------------------------------
    def _settle(self, trial: Record) -> None:
        """Applies the trial's due events, then its analyses' completions."""
        now = self.clock()
        changed = False
        while trial["events"] and trial["events"][0][0] <= now:
            at, kind, arg = trial["events"].pop(0)
            changed = True
            if kind == "video":
                video = trial["videos"][arg]
                video["file"] = self._new_file(f"{video['device_id']}.mov",
                                               generated=["video", f"{trial['id']}:{arg}"])
            elif kind == "status":
                trial["status"] = arg
            elif kind == "finish":
                self._finish_processing(trial, at)
        for task_id in trial.get("tasks", []):
            task = self.store.get("tasks", task_id)
            if task and task["state"] == "processing" and task["done_at"] <= now:
                self._complete_analysis(trial, task)
                changed = True
        if changed:
            trial["updated_at"] = _now_text(now)
            self.store.put("trials", trial["id"], trial)

    def _type_name(self, trial: Record) -> str | None:
        entry = catalog.BY_TYPE_ID.get(trial["activity_type"])
        return entry.name if entry else None

    def _add_result(self, trial: Record, tag: str, file_token: str) -> None:
        trial["results"].append({"id": self.store.next_number("result"), "tag": tag, "file": file_token})

    def _finish_processing(self, trial: Record, at: float) -> None:
        key, kind = trial["id"], self._type_name(trial)
        trial["status"] = "done"
        trial["progress"] = None
        self._add_result(trial, catalog.TAG_KINEMATICS, self._new_file("kinematics.mot", generated=["mot", key, kind]))
        self._add_result(trial, catalog.TAG_MARKERS, self._new_file("markers.trc", generated=["trc", key, kind]))
        self._add_result(trial, catalog.TAG_MODEL, self._new_file("model.osim", generated=["model", trial["name"]]))
        self._add_result(trial, catalog.TAG_ANIMATION,
                         self._new_file("animation.json", generated=["animation", key, kind]))
        for i, video in enumerate(trial["videos"]):
            self._add_result(trial, catalog.TAG_VIDEO_SYNC, self._new_file(
                f"synced-{i}.mov", generated=["video", f"{key}:sync:{i}"]))
        entry = catalog.BY_TYPE_ID.get(trial["activity_type"])
        if entry is not None:
            # The service starts the analysis of a typed activity by itself.
            self._start_task(trial, entry.function_id, at)

    def _start_task(self, trial: Record, function_id: int, start: float) -> Record:
        task: Record = {"id": self._uuid("task"), "trial": trial["id"], "function": function_id, "state": "processing",
                "done_at": start + ANALYSIS_S / self.speed}
        self.store.put("tasks", task["id"], task)
        trial.setdefault("tasks", []).append(task["id"])
        return task

    def _complete_analysis(self, trial: Record, task: Record) -> None:
        entry = catalog.BY_FUNCTION_ID[task["function"]]
        key = trial["id"]
        tag = f"{catalog.ANALYSIS_RESULT_PREFIX}{entry.function_id}"
        outputs = [
            (tag, self._new_file("analysis.json", generated=["analysis_json", key, entry.name, entry.function_id])),
            (entry.data_tag, self._new_file("analysis-data.csv", generated=["analysis_data", key, entry.name])),
            (entry.report_tag, self._new_file("report.html", generated=[
                "report", key, entry.name, f"{trial['name']}: {entry.name.replace('_', ' ')}"])),
        ]
        replaced = {t for t, _ in outputs}
        trial["results"] = [r for r in trial["results"] if r["tag"] not in replaced]
        for result_tag, token in outputs:
            self._add_result(trial, result_tag, token)
        trial["analysis"] = {"function": entry.function_id, "type": entry.name}
        task["state"] = "successfull"
        self.store.put("tasks", task["id"], task)

    # -- subjects -----------------------------------------------------------
    def subjects(self) -> Record:
        with self.lock:
            return {"subjects": [self._subject_view(s) for s in
                                 sorted(self.store.all("subjects"), key=lambda s: s["id"])]}

    def create_subject(self, body: Any) -> Record:
        if not isinstance(body, dict):
            raise HttpError(400, "a subject must be a JSON object")
        first, last = body.get("first_name", ""), body.get("last_name", "")
        if not isinstance(first, str) or not isinstance(last, str):
            raise HttpError(400, "first_name and last_name must be strings")

        def number(key: str) -> float | None:
            value = body.get(key)
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))):
                raise HttpError(400, f"{key} must be a number")
            return value

        weight, height = number("weight"), number("height")
        birth_year = body.get("birth_year")
        if birth_year is not None and (isinstance(birth_year, bool) or not isinstance(birth_year, int)
                                       or not 1800 <= birth_year <= 2200):
            raise HttpError(400, "birth_year must be a year")
        texts = {k: body.get(k, "") for k in ("gender", "sex_at_birth", "characteristics")}
        if any(not isinstance(v, str) for v in texts.values()):
            raise HttpError(400, "gender, sex_at_birth and characteristics must be strings")
        with self.lock:
            now = self.clock()
            subject: Record = {
                "id": self.store.next_number("subject"),
                "name": " ".join(p for p in (first, last) if p),
                "first_name": first, "last_name": last, "weight": weight,
                # The service takes metres and reports centimetres.
                "height": round(height * 100, 2) if height is not None else None,
                "birth_year": birth_year,
                "age": datetime.datetime.fromtimestamp(now).year - birth_year if birth_year else None,
                "gender": texts["gender"] or "prefer-not-respond",
                "sex_at_birth": texts["sex_at_birth"] or "prefer-not-respond",
                "characteristics": texts["characteristics"],
                "created_at": _now_text(now),
            }
            self.store.put("subjects", str(subject["id"]), subject)
            return self._subject_view(subject)

    # -- sessions -----------------------------------------------------------
    def sessions(self) -> list[Any]:
        with self.lock:
            ordered = sorted(self.store.all("sessions"), key=lambda s: s["number"])
            return [self._session_view(s) for s in ordered]

    def session(self, session_id: str) -> Record:
        with self.lock:
            return self._session_view(self._session(session_id))

    def new_session(self) -> list[Any]:
        with self.lock:
            number = self.store.next_number("session")
            session: Record = {"id": self._uuid("session"), "number": number, "name": f"Session {number}",
                       "sessionName": f"ses-{number:03d}", "subject": None, "trials": [],
                       "settings": dict(DEFAULT_SETTINGS), "checkerboard": None, "meta": None,
                       "captures": {}, "calibrated_cameras": 0, "created_at": _now_text(self.clock())}
            self.store.put("sessions", session["id"], session)
            return [self._session_view(session)]

    def set_metadata(self, session_id: str, query: dict[str, list[str]]) -> Record:
        settings = {}
        for key, allowed in SETTING_VALUES.items():
            if key in query:
                value = query[key][-1]
                if value not in allowed:
                    raise HttpError(400, f"{key}: unknown value {value!r}")
                settings[key] = value
        if "settings_filter_frequency" in query:
            value = query["settings_filter_frequency"][-1]
            if value != "default" and not _DIGITS.fullmatch(value):
                raise HttpError(400, "settings_filter_frequency must be 'default' or a whole number")
            settings["settings_filter_frequency"] = value
        checkerboard: Record | None = None
        if any(key in query for key in catalog.CHECKERBOARD_SETTINGS):
            if not all(key in query for key in catalog.CHECKERBOARD_SETTINGS):
                raise HttpError(400, "a checkerboard needs cb_rows, cb_cols, cb_square and cb_placement")
            checkerboard = {key: _int_param(query[key][-1], key) for key in catalog.CHECKERBOARD_SETTINGS[:3]}
            placement = query["cb_placement"][-1]
            if placement not in ("Perpendicular", "Parallel"):
                raise HttpError(400, "cb_placement must be Perpendicular or Parallel")
            checkerboard["cb_placement"] = placement
        with self.lock:
            session = self._session(session_id)
            session["settings"].update(settings)
            if checkerboard is not None:
                session["checkerboard"] = checkerboard
            self.store.put("sessions", session_id, session)
            return self._session_view(session)

    def patch_session(self, session_id: str, body: Any) -> Record:
        if not isinstance(body, dict):
            raise HttpError(400, "expected a JSON object")
        with self.lock:
            session = self._session(session_id)
            if "meta" in body:
                session["meta"] = body["meta"]
            if isinstance(body.get("name"), str):
                session["name"] = body["name"]
            self.store.put("sessions", session_id, session)
            return self._session_view(session)

    def set_subject(self, session_id: str, subject_text: str | None) -> Record:
        subject_id = _int_param(subject_text, "subject_id")
        with self.lock:
            session = self._session(session_id)
            self._subject(subject_id)
            session["subject"] = subject_id
            self.store.put("sessions", session_id, session)
            return self._session_view(session)

    def remove_session(self, session_id: str) -> Record:
        with self.lock:
            session = self._session(session_id)
            for trial_id in session["trials"]:
                self.store.delete("trials", trial_id)
            self.store.delete("sessions", session_id)
            return {"detail": "session removed"}

    # -- recording ----------------------------------------------------------
    def record(self, session_id: str, name: str | None, type_text: str | None, subject_text: str | None) -> Record:
        if not name:
            raise HttpError(400, "name is required")
        activity_type = _optional_int(type_text, "activity_type")
        if activity_type is not None and activity_type not in catalog.BY_TYPE_ID:
            raise HttpError(400, f"unknown activity_type {activity_type}")
        subject_id = _optional_int(subject_text, "subject_id")
        with self.lock:
            session = self._session(session_id)
            if subject_id is not None:
                self._subject(subject_id)
            now = self.clock()
            trial: Record = {"id": self._uuid("trial"), "session": session_id, "name": name, "status": "recording",
                     "videos": [], "results": [], "tags": [], "activity_type": activity_type, "meta": None,
                     "settings": {}, "events": [], "tasks": [], "progress": None,
                     "subject": subject_id if subject_id is not None else session["subject"],
                     "created_at": _now_text(now), "updated_at": _now_text(now), "created": now,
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
        with self.lock:
            session = self._session(session_id)
            current = session.get("current")
            if current is None:
                raise HttpError(400, "nothing has been recorded in this session")
            trial = self._settled_trial(current)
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

    def _schedule_processing(self, trial: Record, start: float) -> None:
        trial["processing"] = [start, start + PROCESSING_S / self.speed]
        trial["events"].append([start, "status", "processing"])
        trial["events"].append([start + PROCESSING_S / self.speed, "finish", None])

    def status(self, session_id: str) -> Record:
        with self.lock:
            session = self._session(session_id)
            framerate = int(session["settings"].get("settings_framerate", "120"))
            answer: Record = {"status": "ready", "trial": None, "framerate": framerate, "newSessionUrl": None,
                      "n_cameras_connected": self.cameras, "n_videos_uploaded": 0}
            current = session.get("current")
            if current is None or self.store.get("trials", current) is None:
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
        with self.lock:
            session = self._session(session_id)
            capture = session["captures"].get(kind)
            if capture is None or self.store.get("trials", capture["trial"]) is None:
                raise HttpError(404, f"no {kind} has been recorded in this session")
            trial = self._settled_trial(capture["trial"])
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
                subject = self.store.get("subjects", str(trial["subject"])) if trial["subject"] else None
                name = subject["name"] if subject else "subject"
                self._add_result(trial, catalog.TAG_MODEL, self._new_file("model.osim", generated=["model", name]))
        trial["updated_at"] = _now_text(now)
        self.store.put("trials", trial["id"], trial)

    def calibrated_cameras(self, session_id: str) -> Record:
        with self.lock:
            return {"data": self._session(session_id)["calibrated_cameras"]}

    # -- activities ---------------------------------------------------------
    def trial(self, trial_id: str) -> Record:
        with self.lock:
            return self._trial_view(self._settled_trial(trial_id))

    def trials_for_subject(self, query: dict[str, list[str]]) -> Record:
        def one(name: str) -> str | None:
            return query[name][-1] if name in query else None

        subject_id = _int_param(one("subject_id"), "subject_id")
        offset = _optional_int(one("offset"), "offset") or 0
        limit = _optional_int(one("limit"), "limit")
        if offset < 0 or (limit is not None and limit < 0):
            raise HttpError(400, "offset and limit must not be negative")
        with self.lock:
            trials = [t for t in self.store.all("trials") if t["subject"] == subject_id]
            trials.sort(key=lambda t: (t["created"], t["seq"]), reverse=True)
            page = trials[offset:] if limit is None else trials[offset:offset + limit]
            for trial in page:
                self._settle(trial)
            return {"count": len(trials), "results": [self._trial_view(t) for t in page]}

    def patch_trial(self, trial_id: str, body: Any) -> Record:
        if not isinstance(body, dict):
            raise HttpError(400, "expected a JSON object")
        status = body.get("status")
        if status is not None and status not in ("reprocess", "stopped"):
            raise HttpError(400, "status must be 'reprocess' or 'stopped'")
        with self.lock:
            trial = self._settled_trial(trial_id)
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

    def modify_tags(self, trial_id: str, body: Any) -> Record:
        tags = body.get("trialNewTags") if isinstance(body, dict) else None
        if not isinstance(tags, list) or not all(isinstance(t, str) for t in tags):
            raise HttpError(400, "trialNewTags must be a list of strings")
        with self.lock:
            trial = self._settled_trial(trial_id)
            trial["tags"] = list(tags)
            self.store.put("trials", trial_id, trial)
            return self._trial_view(trial)

    def rename(self, trial_id: str, body: Any) -> Record:
        name = body.get("trialNewName") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name:
            raise HttpError(400, "trialNewName must be a non-empty string")
        with self.lock:
            trial = self._settled_trial(trial_id)
            trial["name"] = name
            self.store.put("trials", trial_id, trial)
            return self._trial_view(trial)

    def delete_trial(self, trial_id: str) -> None:
        with self.lock:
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

    # -- uploads ------------------------------------------------------------
    def upload_video(self, fields: dict[str, Any]) -> Record:
        trial_id, device_id = fields.get("trial"), fields.get("device_id")
        data = fields.get("video")
        if not isinstance(trial_id, str) or not isinstance(device_id, str) or not isinstance(data, bytes):
            raise HttpError(400, "a video needs the fields trial, device_id and the file video")
        with self.lock:
            trial = self._settled_trial(trial_id)
            video: Record = {"id": self._uuid("video"), "device_id": device_id,
                     "parameters": fields.get("parameters") if isinstance(fields.get("parameters"), str) else None,
                     "file": self._new_file(f"{_safe_name(device_id)}.mov", data=data)}
            trial["videos"].append(video)
            self.store.put("trials", trial_id, trial)
            return {"id": video["id"], "trial": trial_id, "device_id": device_id,
                    "video": self.media_url(video["file"])}

    def upload_result(self, fields: dict[str, Any], filename: str | None) -> Record:
        trial_id, tag, data = fields.get("trial"), fields.get("tag"), fields.get("media")
        if not isinstance(trial_id, str) or not isinstance(tag, str) or not tag or not isinstance(data, bytes):
            raise HttpError(400, "a result needs the fields trial, tag and the file media")
        with self.lock:
            trial = self._settled_trial(trial_id)
            token = self._new_file(_safe_name(filename or "data.bin"), data=data)
            self._add_result(trial, tag, token)
            self.store.put("trials", trial_id, trial)
            result = trial["results"][-1]
            return {"id": result["id"], "trial": trial_id, "tag": tag, "media": self.media_url(token)}

    # -- analyses and metrics -----------------------------------------------
    def invoke(self, function_text: str, body: Any) -> Record:
        function_id = _int_param(function_text, "analysis function")
        if function_id not in catalog.BY_FUNCTION_ID:
            raise HttpError(404, "analysis function not found")
        if not isinstance(body, dict) or not isinstance(body.get("session_id"), str):
            raise HttpError(400, "session_id is required")
        names = body.get("specific_trial_names")
        if not isinstance(names, list) or not names or not all(isinstance(n, str) for n in names):
            raise HttpError(400, "specific_trial_names must be a non-empty list of names")
        with self.lock:
            session = self._session(body["session_id"])
            trials = [self._settled_trial(t) for t in session["trials"]]
            named = [t for t in trials if t["name"] == names[0]]
            if not named:
                raise HttpError(404, f"no activity named {names[0]!r} in this session")
            trial = named[-1]
            if trial["status"] != "done":
                raise HttpError(409, "the activity has not been processed yet")
            task = self._start_task(trial, function_id, self.clock())
            self.store.put("trials", trial["id"], trial)
            return {"task_id": task["id"]}

    def task_for_trial(self, function_text: str, trial_id: str) -> Record:
        function_id = _int_param(function_text, "analysis function")
        with self.lock:
            trial = self._settled_trial(trial_id)
            tasks = [task for task in (self.store.get("tasks", t) for t in trial.get("tasks", []))
                     if task is not None and task["function"] == function_id]
            if not tasks:
                raise HttpError(404, "no analysis for this activity")
            return {"task_id": tasks[-1]["id"]}

    def analysis_result(self, task_id: str) -> tuple[int, Record]:
        with self.lock:
            task = self.store.get("tasks", task_id)
            if task is None:
                raise HttpError(404, "analysis not found")
            trial = self.store.get("trials", task["trial"])
            if trial is not None:
                self._settle(trial)
            if task["state"] == "processing":
                return 202, {"state": "processing"}
            return 200, {"state": task["state"],
                         "result": {"tag": f"{catalog.ANALYSIS_RESULT_PREFIX}{task['function']}"}}

    def _metrics_view(self, trial: Record) -> Record | None:
        analysis = trial.get("analysis")
        if analysis is None:
            return None
        entry = catalog.BY_FUNCTION_ID[analysis["function"]]
        groups = files.metric_groups(self._motion(trial["id"], entry.name), entry.name)
        return {"activity_id": trial["id"], "activity_type_id": entry.type_id, "groups": groups,
                "created_at": trial["created_at"]}

    def trial_metrics(self, trial_id: str) -> Record:
        with self.lock:
            view = self._metrics_view(self._settled_trial(trial_id))
            if view is None:
                raise HttpError(404, "no metrics for this activity yet")
            return view

    def subject_metrics(self, subject_text: str, start: str | None, end: str | None) -> list[Any]:
        subject_id = _int_param(subject_text, "subject id")
        bounds = [_date_bound(start, "start"), _date_bound(end, "end")]
        with self.lock:
            self._subject(subject_id)
            trials = sorted((t for t in self.store.all("trials") if t["subject"] == subject_id),
                            key=lambda t: (t["created"], t["seq"]))
            answer = []
            for trial in trials:
                self._settle(trial)
                day = trial["created_at"][:10]
                if (bounds[0] and day < bounds[0]) or (bounds[1] and day > bounds[1]):
                    continue
                view = self._metrics_view(trial)
                if view is not None:
                    answer.append(view)
            return answer

    # -- archives -----------------------------------------------------------
    def request_archive(self, session_id: str, with_videos_text: str | None) -> Record:
        if with_videos_text not in (None, "true", "false"):
            raise HttpError(400, "with_videos must be true or false")
        with self.lock:
            self._session(session_id)
            archive: Record = {"id": self._uuid("archive"), "session": session_id, "with_videos": with_videos_text == "true",
                       "ready_at": self._after(ARCHIVE_S), "file": None, "entries": None}
            self.store.put("archives", archive["id"], archive)
            return {"task_id": archive["id"]}

    def archive_ready(self, archive_id: str) -> tuple[int, Record | None]:
        with self.lock:
            archive = self.store.get("archives", archive_id)
            if archive is None:
                raise HttpError(404, "archive not found")
            if archive["file"] is None:
                if self.clock() < archive["ready_at"]:
                    return 202, None
                self._pack(archive)
            return 200, {"url": self.media_url(archive["file"])}

    def _pack(self, archive: Record) -> None:
        """Fixes what the archive holds: the session's activities as they are now."""
        session = self.store.get("sessions", archive["session"])
        entries: list[tuple[str, str]] = []
        if session is not None:
            for trial_id in session["trials"]:
                trial = self._settled_trial(trial_id)
                folder = f"{_safe_name(trial['name'])}-{trial['id'][:8]}"
                seen: set[str] = set()
                for result in trial["results"]:
                    name = self._file(result["file"])["name"]
                    path = f"{folder}/{_safe_name(result['tag'])}/{name}"
                    if path not in seen:
                        seen.add(path)
                        entries.append((path, result["file"]))
                if archive["with_videos"]:
                    for video in trial["videos"]:
                        if video.get("file"):
                            entries.append((f"{folder}/videos/{_safe_name(video['device_id'])}.mov", video["file"]))
        archive["entries"] = entries
        archive["file"] = self._new_file(f"{_safe_name(session['sessionName'] if session else 'session')}.zip",
                                         generated=["zip", archive["id"]])
        self.store.put("archives", archive["id"], archive)


_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")


def _safe_name(text: str) -> str:
    """A file or folder name made of URL- and archive-safe characters only."""
    name = _UNSAFE.sub("_", text).strip("._") or "file"
    return name[:80]


def _date_bound(text: str | None, name: str) -> str | None:
    if text is None or text == "":
        return None
    try:
        return datetime.date.fromisoformat(text[:10]).isoformat()
    except ValueError:
        raise HttpError(400, f"{name} must be a date (YYYY-MM-DD)") from None
