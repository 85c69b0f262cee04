"""Builders of realistic service answers for the tests."""
from __future__ import annotations

from typing import Any

SESSION_ID = "5f0e8a4c-1111-4b2b-9c3d-000000000001"
TRIAL_ID = "9a1b2c3d-2222-4e5f-8a9b-000000000002"


def video(i: int = 0, *, trial: str = TRIAL_ID, url: str | None = "https://media.example/v.mov") -> dict[str, Any]:
    return {"id": f"video-{i}", "trial": trial, "device_id": f"cam-{i}", "video": url,
            "video_thumb": None}


def result(i: int, tag: str | None, media: str | None, *, trial: str = TRIAL_ID) -> dict[str, Any]:
    return {"id": i, "trial": trial, "tag": tag, "media": media}


def trial(*, id: str = TRIAL_ID, session: str = SESSION_ID, name: str | None = "jump-1",
          status: str = "done", videos: list | None = None, results: list | None = None,
          tags: list | None = None, activity_type: int | None = 8, **extra: Any) -> dict[str, Any]:
    body = {"id": id, "session": session, "name": name, "status": status,
            "videos": videos if videos is not None else [video(0)],
            "results": results if results is not None else [],
            "tags": tags if tags is not None else ["baseline"],
            "created_at": "2026-01-01T00:00:00Z"}
    if activity_type is not None:
        body["activity_type"] = {"id": activity_type}
    body.update(extra)
    return body


def session(*, id: str = SESSION_ID, trials: list | None = None, trials_count: int | None = None,
            subject: int | None = 7) -> dict[str, Any]:
    trials = [trial()] if trials is None else trials
    return {"id": id, "user": 42, "public": False, "name": "Monday lab", "sessionName": "ses-001",
            "qrcode": "https://media.example/qr.png", "trials": trials, "subject": subject,
            "trials_count": len(trials) if trials_count is None else trials_count}


def subject(*, id: int = 7, **overrides: Any) -> dict[str, Any]:
    body = {"id": id, "name": "Ana Lima", "weight": 61.5, "height": 168.0, "age": 30,
            "birth_year": 1996, "gender": "woman", "sex_at_birth": "woman",
            "characteristics": "left ACL reconstruction"}
    body.update(overrides)
    return body


def metrics(*, activity_id: str = TRIAL_ID) -> dict[str, Any]:
    return {"activity_id": activity_id, "activity_type_id": 8, "groups": [
        {"name": "Jump", "description": None, "metrics": [
            {"name": "Jump height", "description": "cm", "value": 31.5, "bilateral": False},
            {"name": "Peak force", "bilateral": True, "value_left": 1200.0, "value_right": None},
        ]},
        {"name": "Empty", "description": "nothing yet", "metrics": []},
    ]}


def session_status(*, uploaded: int = 0, cameras: int = 2, progress: dict | None = None,
                   status: str = "recording") -> dict[str, Any]:
    body = {"status": status, "trial": TRIAL_ID, "framerate": 60, "newSessionUrl": None,
            "n_cameras_connected": cameras, "n_videos_uploaded": uploaded}
    if progress is not None:
        body["progress_info"] = progress
    return body


def image(status: str) -> dict[str, Any]:
    """The calibration-image or neutral-image answer."""
    return {"status": status, "img": ["https://media.example/cal-0.png"] if status == "done" else None}
