"""The sandbox's service: sessions, subjects, activities (trials), captures,
analyses and archives, moving on a clock that ``speed`` scales.

Each area of operations lives in a module of its own; they share the state
of :class:`~.base.ServiceBase` and the clock of :class:`~.lifecycle.Lifecycle`.
"""
from __future__ import annotations

from .analysis import AnalysisOperations
from .archives import ArchiveOperations
from .imports import ImportOperations
from .recording import RecordingOperations
from .sessions import SessionOperations


class Service(SessionOperations, RecordingOperations, AnalysisOperations, ArchiveOperations, ImportOperations):
    """The whole API's operations; :mod:`.routes` maps requests onto them."""
