"""Analyses: starting one, following its task, and the metrics it yields."""
from __future__ import annotations

from typing import Any

from . import catalog, files
from .base import Record
from .httpkit import HttpError
from .lifecycle import Lifecycle
from .params import date_bound, int_param


class AnalysisOperations(Lifecycle):
    def invoke(self, function_text: str, body: Any) -> Record:
        function_id = int_param(function_text, "analysis function")
        if function_id not in catalog.BY_FUNCTION_ID:
            raise HttpError(404, "analysis function not found")
        if not isinstance(body, dict) or not isinstance(body.get("session_id"), str):
            raise HttpError(400, "session_id is required")
        names = body.get("specific_trial_names")
        if not isinstance(names, list) or not names or not all(isinstance(n, str) for n in names):
            raise HttpError(400, "specific_trial_names must be a non-empty list of names")
        with self._transaction():
            session = self._session(body["session_id"])
            trials = [self._settled_trial(t) for t in session["trials"]]
            named = [t for t in trials if t["name"] == names[0]]
            if not named:
                raise HttpError(404, f"no activity named {names[0]!r} in this session")
            trial = self._settled_trial(named[-1]["id"], change=True)
            if trial["status"] != "done":
                raise HttpError(409, "the activity has not been processed yet")
            task = self._start_task(trial, function_id, self.clock())
            self.store.put("trials", trial["id"], trial)
            return {"task_id": task["id"]}

    def task_for_trial(self, function_text: str, trial_id: str) -> Record:
        function_id = int_param(function_text, "analysis function")
        with self._transaction():
            trial = self._settled_trial(trial_id)
            tasks = [task for task in (self.store.read("tasks", t) for t in trial.get("tasks", []))
                     if task is not None and task["function"] == function_id]
            if not tasks:
                raise HttpError(404, "no analysis for this activity")
            return {"task_id": tasks[-1]["id"]}

    def analysis_result(self, task_id: str) -> tuple[int, Record]:
        with self._transaction():
            task = self.store.read("tasks", task_id)
            if task is None:
                raise HttpError(404, "analysis not found")
            if self.store.read("trials", task["trial"]) is not None:
                self._settled_trial(task["trial"])
                task = self.store.read("tasks", task_id) or task  # as settling left it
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
        with self._transaction():
            view = self._metrics_view(self._settled_trial(trial_id))
            if view is None:
                raise HttpError(404, "no metrics for this activity yet")
            return view

    def subject_metrics(self, subject_text: str, start: str | None, end: str | None) -> list[Any]:
        subject_id = int_param(subject_text, "subject id")
        bounds = [date_bound(start, "start"), date_bound(end, "end")]
        with self._transaction():
            self._subject(subject_id)
            trials = sorted((t for t in self.store.all("trials") if t["subject"] == subject_id),
                            key=lambda t: (t["created"], t["seq"]))
            answer = []
            for listed in trials:
                trial = self._settled_trial(listed["id"])
                day = trial["created_at"][:10]
                if (bounds[0] and day < bounds[0]) or (bounds[1] and day > bounds[1]):
                    continue
                view = self._metrics_view(trial)
                if view is not None:
                    answer.append(view)
            return answer
