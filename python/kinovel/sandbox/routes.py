"""The sandbox's HTTP API: which method and path reach which operation of the
service, and the API key check in front of them."""
from __future__ import annotations

import hmac
import re
from typing import Any, Callable, Tuple
from urllib.parse import urlsplit

from .httpkit import JSON_TYPE, HttpError, Request, json_bytes, path_segments
from .service import Service

Answer = tuple[int, list[tuple[str, str]], bytes]
Handler = Callable[[Service, Request, list[str]], Any]

ANY = re.compile(r".+")


def _json(status: int, value: Any) -> Answer:
    return status, [("Content-Type", JSON_TYPE)], json_bytes(value)


def _form_fields(request: Request) -> tuple[dict[str, Any], str | None]:
    """Text fields as str, file fields as bytes; also the name of the last file."""
    fields: dict[str, Any] = {}
    filename = None
    for part in request.form():
        if part.name is None:
            continue
        if part.filename is not None:
            fields[part.name] = part.data
            filename = part.filename
        else:
            fields[part.name] = part.text
    return fields, filename


def _delete_trial(service: Service, trial_id: str) -> tuple[int, None]:
    service.delete_trial(trial_id)
    return 204, None


# (method, path pattern, operation). A pattern is a tuple of segments: a str
# matches itself, ANY matches one segment which is passed to the operation.
ROUTES: list[tuple[str, Tuple[Any, ...], Handler]] = [
    ("GET", ("sessions", "valid"), lambda s, r, a: s.sessions()),
    ("GET", ("sessions", "new"), lambda s, r, a: s.new_session()),
    ("GET", ("sessions", ANY), lambda s, r, a: s.session(*a)),
    ("PATCH", ("sessions", ANY), lambda s, r, a: s.patch_session(a[0], r.json())),
    ("GET", ("sessions", ANY, "set_metadata"), lambda s, r, a: s.set_metadata(a[0], r.query())),
    ("GET", ("sessions", ANY, "set_subject"), lambda s, r, a: s.set_subject(a[0], r.query_value("subject_id"))),
    ("GET", ("sessions", ANY, "record"), lambda s, r, a: s.record(
        a[0], r.query_value("name"), r.query_value("activity_type"), r.query_value("subject_id"))),
    ("GET", ("sessions", ANY, "stop"), lambda s, r, a: s.stop(*a)),
    ("GET", ("sessions", ANY, "status"), lambda s, r, a: s.status(*a)),
    ("GET", ("sessions", ANY, "calibration_img"), lambda s, r, a: s.capture_image(a[0], "calibration")),
    ("GET", ("sessions", ANY, "neutral_img"), lambda s, r, a: s.capture_image(a[0], "neutral")),
    ("GET", ("sessions", ANY, "get_n_calibrated_cameras"), lambda s, r, a: s.calibrated_cameras(*a)),
    ("GET", ("sessions", ANY, "async-download"), lambda s, r, a: s.request_archive(
        a[0], r.query_value("with_videos"))),
    ("POST", ("sessions", ANY, "permanent_remove"), lambda s, r, a: s.remove_session(*a)),
    ("GET", ("subjects",), lambda s, r, a: s.subjects()),
    ("POST", ("subjects",), lambda s, r, a: (201, s.create_subject(r.json()))),
    ("GET", ("subjects", ANY, "metrics"), lambda s, r, a: s.subject_metrics(
        a[0], r.query_value("start"), r.query_value("end"))),
    ("GET", ("activities",), lambda s, r, a: s.trials_for_subject(r.query())),
    ("GET", ("activities", ANY), lambda s, r, a: s.trial(*a)),
    ("PATCH", ("activities", ANY), lambda s, r, a: s.patch_trial(a[0], r.json())),
    ("DELETE", ("activities", ANY), lambda s, r, a: _delete_trial(s, a[0])),
    ("POST", ("activities", ANY, "modify_tags"), lambda s, r, a: s.modify_tags(a[0], r.json())),
    ("POST", ("activities", ANY, "rename"), lambda s, r, a: s.rename(a[0], r.json())),
    ("GET", ("activities", ANY, "metrics"), lambda s, r, a: s.trial_metrics(*a)),
    ("GET", ("activity-types",), lambda s, r, a: s.activity_tags()),
    ("POST", ("analysis-functions", ANY, "invoke"), lambda s, r, a: s.invoke(a[0], r.json())),
    ("GET", ("analysis-functions", ANY, "task-for-trial", ANY), lambda s, r, a: s.task_for_trial(*a)),
    ("GET", ("analysis-result", ANY), lambda s, r, a: s.analysis_result(*a)),
    ("GET", ("logs", ANY, "on-ready"), lambda s, r, a: s.archive_ready(*a)),
    ("POST", ("videos",), lambda s, r, a: (201, s.upload_video(_form_fields(r)[0]))),
    ("POST", ("results",), lambda s, r, a: (201, s.upload_result(*_form_fields(r)))),
]


def _match(pattern: Tuple[Any, ...], segments: list[str]) -> list[str] | None:
    if len(pattern) != len(segments):
        return None
    captured = []
    for expected, segment in zip(pattern, segments):
        if expected is ANY:
            captured.append(segment)
        elif expected != segment:
            return None
    return captured


class Api:
    def __init__(self, service: Service, api_key: str):
        self.service = service
        self.api_key = api_key.encode("utf-8")

    def check_head(self, method: str, target: str, headers: Any) -> None:
        """Refuses a request without the key on its head alone, before any
        body is read. Result files and videos are reached through their
        unguessable address alone, as downloads from storage are."""
        if (method in ("GET", "HEAD") and target.startswith("/media/")
                and _is_media(path_segments(urlsplit(target).path))):
            return
        key = headers.get("x-api-key")
        if key is None or not hmac.compare_digest(key.encode("latin-1", "replace"), self.api_key):
            raise HttpError(401, "Invalid API key")

    def respond(self, request: Request) -> Answer:
        """The answer to a request that passed :meth:`check_head`."""
        segments = request.segments()
        if _is_media(segments) and request.method in ("GET", "HEAD"):
            return 200, [("Content-Type", "application/octet-stream")], self.service.media(segments[1], segments[2])
        allowed = []
        for method, pattern, operation in ROUTES:
            captured = _match(pattern, segments)
            if captured is None:
                continue
            if method != request.method:
                allowed.append(method)
                continue
            result = operation(self.service, request, captured)
            status, value = result if isinstance(result, tuple) else (200, result)
            if status == 204:
                return 204, [], b""
            if value is None:
                return status, [], b""
            return _json(status, value)
        if allowed:
            return 405, [("Allow", ", ".join(sorted(set(allowed)))), ("Content-Type", JSON_TYPE)], json_bytes(
                {"detail": f"method {request.method} not allowed"})
        raise HttpError(404, "not found")


def _is_media(segments: list[str]) -> bool:
    return len(segments) == 3 and segments[0] == "media"
