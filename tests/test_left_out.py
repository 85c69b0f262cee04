"""The per-thread observer of downloads a list result leaves out, in place of the log."""
import logging
import threading

import pytest

import kinovel
import payloads as p
from kinovel import _kinovel
from kinovel._left_out import left_out_reasons


@pytest.fixture
def activity(fake, service):
    """Two videos, the second of which cannot be had."""
    fake.route("GET", "/api/v2/activities/t/", body_json=p.trial(
        id="t", videos=[p.video(0, url=fake.origin + "/files/a.mov"), p.video(1, url=fake.origin + "/files/b.mov")]))
    fake.route("GET", "/files/a.mov", body="video-a")
    fake.route("GET", "/files/b.mov", status=404)
    return service.fetch_activity("t")


def warnings_logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kinovel" and r.levelno == logging.WARNING]


def test_the_observer_takes_what_the_log_would_have_said(service, activity, caplog):
    caplog.set_level(logging.WARNING, logger="kinovel")
    other_thread = []
    with left_out_reasons() as reasons:
        assert service.videos_for_activity(activity, "raw") == [b"video-a"]
        # Another thread's calls are not this thread's: they still go to the log.
        worker = threading.Thread(target=lambda: other_thread.append(service.videos_for_activity(activity, "raw")))
        worker.start()
        worker.join()
    assert reasons == ["HTTP error: Client error (status 404)"] and other_thread == [[b"video-a"]]
    (logged,) = warnings_logged(caplog)
    assert logged.startswith("Video from ") and logged.endswith("left out of the result: HTTP error: "
                                                                 "Client error (status 404)")


def test_an_observer_that_fails_leaves_the_call_and_the_log_as_they_were(service, activity, caplog):
    caplog.set_level(logging.WARNING, logger="kinovel")

    def broken(what, name, reason):
        raise RuntimeError("observer broke")

    _kinovel._set_left_out_observer(broken)
    try:
        assert service.videos_for_activity(activity, "raw") == [b"video-a"]
    finally:
        _kinovel._set_left_out_observer(None)
    assert len(warnings_logged(caplog)) == 1
    with pytest.raises(TypeError, match="left-out observer must be callable"):
        _kinovel._set_left_out_observer(3)
