"""A guard for tests whose way of failing is a call that never returns."""
from __future__ import annotations

import contextlib
import signal
from typing import Iterator


class CallDeadlineExceeded(Exception):
    pass


@contextlib.contextmanager
def call_deadline(seconds: int) -> Iterator[None]:
    """Raises CallDeadlineExceeded in the main thread after `seconds`: a
    KinovelService call still running is abandoned (as on Ctrl-C) and the test
    fails instead of hanging."""
    def expire(signum, frame):
        raise CallDeadlineExceeded(f"the call was still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
