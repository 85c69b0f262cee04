"""The sandbox's clock: how a recorded activity moves through upload and
processing to its analysis, and the wire shapes of activities and sessions.

State changes that take time are stored as events with a due time and
applied whenever a record is read (``_settle``), so no background thread is
needed and a restart with a database picks up where it left off.
"""
from __future__ import annotations

from . import catalog
from .base import Record, ServiceBase, now_text

# Seconds each phase takes at speed 1.
UPLOAD_S = 1.0
PROCESSING_S = 2.0
ANALYSIS_S = 1.5
CAPTURE_STAGE_S = 1.0
ARCHIVE_S = 1.0


class Lifecycle(ServiceBase):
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

    def _settled_trial(self, trial_id: str, *, change: bool = False) -> Record:
        """The trial with what is due applied: to read only, unless ``change``
        (then a copy to change and put)."""
        trial = self._trial(trial_id)
        if change or self._due(trial, self.clock()):
            trial = self.store.get("trials", trial_id) or trial
            self._settle(trial)
        return trial

    # -- the clock ----------------------------------------------------------
    def _due_tasks(self, trial: Record, now: float) -> list[str]:
        due = []
        for task_id in trial.get("tasks", []):
            task = self.store.read("tasks", task_id)
            if task and task["state"] == "processing" and task["done_at"] <= now:
                due.append(task_id)
        return due

    def _due(self, trial: Record, now: float) -> bool:
        return bool(trial["events"] and trial["events"][0][0] <= now) or bool(self._due_tasks(trial, now))

    def _settle(self, trial: Record) -> None:
        """Applies the trial's due events, then its analyses' completions, to
        a trial taken to change."""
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
        for task_id in self._due_tasks(trial, now):
            task = self.store.get("tasks", task_id)
            assert task is not None
            self._complete_analysis(trial, task)
            changed = True
        if changed:
            trial["updated_at"] = now_text(now)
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

    def _schedule_processing(self, trial: Record, start: float) -> None:
        trial["processing"] = [start, start + PROCESSING_S / self.speed]
        trial["events"].append([start, "status", "processing"])
        trial["events"].append([start + PROCESSING_S / self.speed, "finish", None])
