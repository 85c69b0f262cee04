"""Sessions and subjects: creating them, their settings, and a session's subject."""
from __future__ import annotations

import datetime
import re
from typing import Any

from . import catalog
from .base import Record, now_text
from .httpkit import HttpError
from .lifecycle import Lifecycle
from .params import int_param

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
# The largest weight (kg) and height (m) a subject may be given.
SUBJECT_LIMITS = {"weight": 1000.0, "height": 10.0}
_DIGITS = re.compile(r"[0-9]{1,9}")
_INTEGER = re.compile(r"-?[0-9]{1,9}")


class SessionOperations(Lifecycle):
    # -- subjects -----------------------------------------------------------
    def subjects(self) -> Record:
        with self._transaction():
            return {"subjects": [self._subject_view(s) for s in
                                 sorted(self.store.all("subjects"), key=lambda s: s["id"])]}

    def create_subject(self, body: Any) -> Record:
        if not isinstance(body, dict):
            raise HttpError(400, "a subject must be a JSON object")
        first, last = body.get("first_name", ""), body.get("last_name", "")
        if not isinstance(first, str) or not isinstance(last, str):
            raise HttpError(400, "first_name and last_name must be strings")

        def number(key: str, unit: str) -> float | None:
            value = body.get(key)
            if value is None:
                return None
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise HttpError(400, f"{key} must be a number")
            # In range on the way in: a huge height would overflow when turned into centimetres.
            if not 0 <= value <= SUBJECT_LIMITS[key]:
                raise HttpError(400, f"{key} must be from 0 to {SUBJECT_LIMITS[key]:g} {unit}")
            return value

        weight, height = number("weight", "kg"), number("height", "m")
        birth_year = body.get("birth_year")
        if birth_year is not None and (isinstance(birth_year, bool) or not isinstance(birth_year, int)
                                       or not 1800 <= birth_year <= 2200):
            raise HttpError(400, "birth_year must be a year")
        texts = {k: body.get(k, "") for k in ("gender", "sex_at_birth", "characteristics")}
        if any(not isinstance(v, str) for v in texts.values()):
            raise HttpError(400, "gender, sex_at_birth and characteristics must be strings")
        with self._transaction():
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
                "created_at": now_text(now),
            }
            self.store.put("subjects", str(subject["id"]), subject)
            return self._subject_view(subject)

    # -- sessions -----------------------------------------------------------
    def sessions(self) -> list[Any]:
        with self._transaction():
            ordered = sorted(self.store.all("sessions"), key=lambda s: s["number"])
            return [self._session_view(s) for s in ordered]

    def session(self, session_id: str) -> Record:
        with self._transaction():
            return self._session_view(self._session(session_id))

    def new_session(self) -> list[Any]:
        with self._transaction():
            number = self.store.next_number("session")
            session: Record = {"id": self._uuid("session"), "number": number, "name": f"Session {number}",
                       "sessionName": f"ses-{number:03d}", "subject": None, "trials": [],
                       "settings": dict(DEFAULT_SETTINGS), "checkerboard": None, "meta": None,
                       "captures": {}, "calibrated_cameras": 0, "created_at": now_text(self.clock())}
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
            checkerboard = {key: int_param(query[key][-1], key) for key in catalog.CHECKERBOARD_SETTINGS[:3]}
            placement = query["cb_placement"][-1]
            if placement not in ("Perpendicular", "Parallel"):
                raise HttpError(400, "cb_placement must be Perpendicular or Parallel")
            checkerboard["cb_placement"] = placement
        with self._transaction():
            session = self._session(session_id, change=True)
            session["settings"].update(settings)
            if checkerboard is not None:
                session["checkerboard"] = checkerboard
            self.store.put("sessions", session_id, session)
            return self._session_view(session)

    def patch_session(self, session_id: str, body: Any) -> Record:
        if not isinstance(body, dict):
            raise HttpError(400, "expected a JSON object")
        with self._transaction():
            session = self._session(session_id, change=True)
            if "meta" in body:
                session["meta"] = body["meta"]
            if isinstance(body.get("name"), str):
                session["name"] = body["name"]
            self.store.put("sessions", session_id, session)
            return self._session_view(session)

    def set_subject(self, session_id: str, subject_text: str | None) -> Record:
        subject_id = int_param(subject_text, "subject_id")
        with self._transaction():
            session = self._session(session_id, change=True)
            self._subject(subject_id)
            session["subject"] = subject_id
            self.store.put("sessions", session_id, session)
            return self._session_view(session)

    def remove_session(self, session_id: str) -> Record:
        with self._transaction():
            session = self._session(session_id)
            for trial_id in session["trials"]:
                self.store.delete("trials", trial_id)
            self.store.delete("sessions", session_id)
            return {"detail": "session removed"}
