"""Stopping the worker threads of an export or a dataset build."""

from __future__ import annotations

import queue
import threading
import time
from typing import Any, Sequence

# How long a stop waits for the workers in all.
STOP_GRACE_S = 2.0


def stop_workers(stop: threading.Event, tasks: queue.SimpleQueue[Any], workers: Sequence[threading.Thread]) -> None:
    """Tells every worker to stop (the event, then one ``None`` task each) and
    waits for them, at most :data:`STOP_GRACE_S` in all. A worker moving bytes
    stops within about 100 ms (its progress report raises); one waiting on a
    silent server is left behind, and what it may still finish is never
    recorded as done."""
    stop.set()
    for _ in workers:
        tasks.put(None)
    deadline = time.monotonic() + STOP_GRACE_S
    for worker in workers:
        worker.join(max(0.0, deadline - time.monotonic()))
