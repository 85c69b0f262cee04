"""The command line's reading commands: sessions, subjects, activities, status, wait, metrics.

Every status is said in one vocabulary: recording, uploading, processing,
ready, analyzing, failed.
"""
from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable, Sequence
from typing import Any

from . import _kinovel
from ._cli_errors import PROG, CommandFailed, UsageError, about
from ._kinovel import Activity, KinovelService

EXIT_TIMED_OUT = 124  # as timeout(1) does: apart from a failed processing's 1

# The service's own words for an activity's state, in the command line's vocabulary.
_RAW_STATUS = {"done": "ready", "no_data": "ready", "error": "failed", "stopped": "processing",
               "processing": "processing", "reprocess": "processing", "recording": "recording"}
_TYPED_STATUS = {
    _kinovel.ActivityStatusUploading: "uploading", _kinovel.ActivityStatusProcessing: "processing",
    _kinovel.ActivityStatusReady: "ready", _kinovel.ActivityStatusAnalyzing: "analyzing",
    _kinovel.ActivityStatusFailed: "failed",
}


class TimedOut(Exception):
    """``wait`` gave up; the line is already worded (exit status 124)."""


def print_json(value: Any) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


def print_table(headers: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    cells = [[("" if value is None else str(value)) for value in row] for row in rows]
    widths = [max([len(header), *(len(row[i]) for row in cells)]) for i, header in enumerate(headers)]
    for row in [list(headers), *cells]:
        print("  ".join(value.ljust(width) for value, width in zip(row, widths)).rstrip())


def listed_status(activity: Activity) -> str:
    """An activity's state as far as its record tells (uploading: a video still missing)."""
    word = _RAW_STATUS.get(activity.status, activity.status.lower())
    if word == "processing" and any(not video.video for video in activity.videos):
        return "uploading"
    return word


def status_fields(status: object) -> dict[str, Any]:
    fields: dict[str, Any] = {"status": _TYPED_STATUS.get(type(status), type(status).__name__.lower())}
    if isinstance(status, _kinovel.ActivityStatusUploading):
        fields.update(uploaded=status.uploaded, total=status.total)
    elif isinstance(status, _kinovel.ActivityStatusAnalyzing):
        fields["analysis"] = status.task.id
    return fields


def refined(fields: dict[str, Any], read_activity: Callable[[], Activity]) -> dict[str, Any]:
    """The SDK says "processing" of an activity still recording too; its record tells them apart."""
    if fields["status"] == "processing" and read_activity().status == "recording":
        return {**fields, "status": "recording"}
    return fields


def status_text(fields: dict[str, Any]) -> str:
    if "uploaded" in fields:
        return f"{fields['status']} ({fields['uploaded']}/{fields['total']} videos)"
    if "analysis" in fields:
        return f"{fields['status']} (analysis {fields['analysis']})"
    return str(fields["status"])


def fetch_activity(service: KinovelService, activity_id: str) -> Activity:
    with about("activity", activity_id):
        return service.fetch_activity(activity_id)


# --- the commands -------------------------------------------------------------------------

def cmd_sessions(service: KinovelService, options: argparse.Namespace) -> None:
    sessions = service.session_list()
    if options.json:
        print_json([{"id": s.id, "name": s.name, "session_name": s.session_name, "subject": s.subject,
                     "activities": s.activities_count, "public": s.public} for s in sessions])
        return
    print_table(("ID", "NAME", "SUBJECT", "ACTIVITIES"),
                [(s.id, s.name, s.subject, s.activities_count) for s in sessions])


def cmd_subjects(service: KinovelService, options: argparse.Namespace) -> None:
    subjects = service.subject_list()
    if options.json:
        print_json([{"id": s.id, "name": s.name, "weight": s.weight, "height": s.height,
                     "birth_year": s.birth_year, "age": s.age, "sex_at_birth": s.sex_at_birth,
                     "gender": s.gender, "characteristics": s.characteristics} for s in subjects])
        return
    print_table(("ID", "NAME", "BIRTH_YEAR", "WEIGHT_KG", "HEIGHT_CM"),
                [(s.id, s.name, s.birth_year, _number(s.weight), _number(s.height)) for s in subjects])


def _number(value: float | None) -> str | None:
    return None if value is None else f"{value:g}"


def cmd_activities(service: KinovelService, options: argparse.Namespace) -> None:
    with about("session", options.session_id):
        activities = service.activity_list(options.session_id)
    if options.json:
        print_json([{"id": a.id, "session": a.session, "name": a.name, "status": listed_status(a),
                     "activity_type": a.activity_type, "tags": a.tags, "videos": len(a.videos),
                     "results": [r.tag for r in a.results if r.tag]} for a in activities])
        return
    print_table(("ID", "NAME", "STATUS", "TYPE", "TAGS"),
                [(a.id, a.name, listed_status(a), a.activity_type, ",".join(a.tags)) for a in activities])


def cmd_status(service: KinovelService, options: argparse.Namespace) -> None:
    activity = fetch_activity(service, options.activity_id)
    with about("activity", activity.id):
        fields = refined(status_fields(service.activity_status(activity)), lambda: activity)
    if options.json:
        print_json({"activity": activity.id, **fields})
    else:
        print(status_text(fields))


def cmd_wait(service: KinovelService, options: argparse.Namespace) -> None:
    from .waiters import ProcessingFailed, wait_for_activity

    activity = fetch_activity(service, options.activity_id)
    last: dict[str, Any] = {}

    def show(status: object) -> None:
        last.clear()
        last.update(refined(status_fields(status), lambda: service.fetch_activity(activity.id)))
        if not options.quiet and not options.json:
            print(status_text(last), flush=True)

    def finish(outcome: dict[str, Any]) -> None:
        if options.json:
            print_json({"activity": activity.id, **outcome})

    try:
        with about("activity", activity.id):
            wait_for_activity(service, activity, timeout=options.timeout, interval=options.interval, on_status=show)
    except ValueError as error:  # the waiter's bounds on the interval and the time-out
        raise UsageError(str(error)) from None
    except ProcessingFailed:
        finish({"status": "failed"})
        raise
    except TimeoutError:
        finish({**last, "timed_out": True})
        raise TimedOut(f"activity {activity.id!r} still {last.get('status', 'unknown')} after "
                       f"{options.timeout:g} s") from None
    finish({"status": "ready"})


def cmd_metrics(service: KinovelService, options: argparse.Namespace) -> None:
    from .data import metrics_table

    found = []
    for activity_id in dict.fromkeys(options.activity_ids):
        activity = fetch_activity(service, activity_id)  # an unknown id is named, not taken for one without metrics
        with about("activity", activity_id):
            metrics = service.activity_metrics(activity.id)
        if metrics is None:
            print(f"{PROG}: activity {activity_id!r} has no metrics (yet)", file=sys.stderr)
        else:
            found.append(metrics)
    if not found:
        raise CommandFailed("no metrics to show")
    table = metrics_table(found, subjects=service)
    if options.json:
        print(table.to_json(orient="records", indent=2, force_ascii=False))
    elif options.csv:
        table.to_csv(sys.stdout, index=False)
    else:
        shown = [c for c in ("subject_name", "activity_id", "group", "metric", "side", "value", "unit")
                 if c in table.columns]
        print_table([c.upper() for c in shown],
                    [[_cell(row[c]) for c in shown] for row in table[shown].to_dict("records")])


def _cell(value: object) -> object:
    if isinstance(value, float):
        return "" if value != value else f"{value:.4g}"
    return "" if value is None or str(value) in ("<NA>", "nan") else value
