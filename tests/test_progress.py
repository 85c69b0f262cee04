"""Byte progress of calls: kinovel.progress.observe over the fake service."""
import threading
import time

import pytest

import kinovel
import payloads as p
from kinovel import _kinovel
from kinovel.progress import observe

PIECE = 64 * 1024  # the fake streams body_size bodies in pieces of this size


def activity_with_files(fake, service, files):
    """An Activity whose tagged results are the fake's /files/<tag>."""
    fake.route("GET", "/api/v2/activities/t/", body_json=p.trial(
        id="t", results=[p.result(i, tag, fake.origin + "/files/" + tag) for i, tag in enumerate(files)]))
    activity = service.fetch_activity("t")
    for tag, response in files.items():
        fake.route("GET", "/files/" + tag, **response)
    return activity


def fetch(service, activity, *tags):
    return service.motion_data_for_activity(activity, [kinovel.MotionDataType.tagged(t) for t in tags])


class Recorder:
    def __init__(self, fail_when=None):
        self.reports = []
        self.threads = set()
        self.fail_when = fail_when

    def __call__(self, done, total):
        self.reports.append((done, total))
        self.threads.add(threading.get_ident())
        if self.fail_when is not None and self.fail_when(done, total):
            raise LookupError(f"stop at {done}")


def test_slow_download_reports_growing_counts_then_the_total(fake, service):
    size = 24 * PIECE
    activity = activity_with_files(fake, service, {"slow": {"body_size": size, "piece_delay_ms": 25}})
    recorder = Recorder()
    started = time.monotonic()
    with observe(recorder):
        (item,) = fetch(service, activity, "slow")
    elapsed = time.monotonic() - started
    assert len(item.data) == size

    reports = recorder.reports
    assert reports[-1] == (size, size)
    assert recorder.threads == {threading.get_ident()}
    done = [d for d, _ in reports]
    assert done == sorted(done)
    assert all(total is None or d <= total for d, total in reports)
    # The head's Content-Length gives the total while the body still arrives.
    assert any(0 < d < size and total == size for d, total in reports[:-1])
    # Periodic reports only when the count moved, at most one per 100 ms
    # (whatever the machine's speed), where libcurl saw each of the pieces.
    periodic = reports[:-1]
    assert all(a != b for a, b in zip(periodic, periodic[1:]))
    assert len(periodic) <= elapsed / 0.1 + 1


def test_transfers_of_one_call_are_summed(fake, service):
    activity = activity_with_files(fake, service, {"a": {"body_size": 3000}, "b": {"body": "x" * 500}})
    recorder = Recorder()
    with observe(recorder):
        items = fetch(service, activity, "a", "b")
    assert sorted(len(i.data) for i in items) == [500, 3000]
    assert recorder.reports[-1] == (3500, 3500)


def test_a_call_failing_with_its_own_error_still_reports_its_end(fake, service):
    fake.route("GET", "/api/v2/sessions/gone/", status=404, body='{"detail":"Not found."}')
    recorder = Recorder()
    with observe(recorder), pytest.raises(kinovel.NotFoundError):
        service.get_session("gone")
    assert recorder.reports[-1] == (23, 23)


@pytest.mark.parametrize("fail_when", [
    pytest.param(lambda done, total: 0 < done < (total or 0), id="mid-transfer"),
    pytest.param(lambda done, total: done == total and done > 0, id="final-report"),
])
def test_observer_exception_ends_the_call_and_the_object_stays_usable(fake, service, fail_when):
    size = 24 * PIECE
    activity = activity_with_files(fake, service, {"slow": {"body_size": size, "piece_delay_ms": 25}})
    recorder = Recorder(fail_when)
    with observe(recorder), pytest.raises(LookupError, match="^stop at"):
        fetch(service, activity, "slow")
    assert fail_when(*recorder.reports[-1])
    reported = len(recorder.reports)

    fake.route("GET", "/files/slow", body="quick now")
    (item,) = fetch(service, activity, "slow")
    assert item.data == b"quick now"
    assert len(recorder.reports) == reported  # the block is over


def test_blocks_nest_and_restore_per_thread(fake, service):
    fake.route("GET", f"/api/v2/sessions/{p.SESSION_ID}/", body_json=p.session())
    seen = []  # (call, observer, report): a slow machine may add periodic reports to a call
    call = None

    def observer(name):
        return lambda done, total: seen.append((call, name, (done, total)))

    def get(label, on=service):
        nonlocal call
        call = label
        on.get_session(p.SESSION_ID)

    def other_thread():
        with observe(observer("elsewhere")):
            get("elsewhere's own", kinovel.KinovelService("kv_test_key"))
        get("elsewhere after", kinovel.KinovelService("kv_test_key"))

    with observe(observer("outer")):
        get("outer")
        with observe(observer("inner")):
            get("both")
            worker = threading.Thread(target=other_thread)
            worker.start()
            worker.join()
        get("outer again")
    get("none")

    def observers_of(label):
        return [name for c, name, _ in seen if c == label]

    assert set(observers_of("outer")) == {"outer"}
    names = observers_of("both")  # each report goes to the inner block first
    assert names[0::2] == ["inner"] * (len(names) // 2) and names[1::2] == ["outer"] * (len(names) // 2)
    assert set(observers_of("elsewhere's own")) == {"elsewhere"}
    assert set(observers_of("outer again")) == {"outer"}
    assert observers_of("elsewhere after") == observers_of("none") == []
    # Each observer's last report of a call is the whole JSON answer.
    answer = seen[-1][2]
    assert answer[0] > 0 and answer[0] == answer[1]
    for label in ("outer", "both", "elsewhere's own", "outer again"):
        last = {name: report for c, name, report in seen if c == label}
        assert set(last.values()) == {answer}
    assert _kinovel._set_progress_observer(None) is None  # nothing left behind


def test_calls_made_by_the_observer_are_not_reported_to_it(fake, service):
    fake.route("GET", f"/api/v2/sessions/{p.SESSION_ID}/", body_json=p.session())
    other = kinovel.KinovelService("kv_test_key")
    recorder = Recorder()

    def observer(done, total):
        recorder(done, total)
        other.get_session(p.SESSION_ID)

    with observe(observer):
        service.get_session(p.SESSION_ID)
    # One request per report, none of which reported again (nor recursed).
    assert len(fake.requests()) == 1 + len(recorder.reports)


def test_calls_from_a_status_callback_count_into_the_running_call(fake, service, session):
    from test_calibration import BOARD, images, script_camera
    size = 12 * PIECE
    other = kinovel.KinovelService("kv_test_key")
    activity = activity_with_files(fake, other, {"slow": {}})

    def calibrate(status_callback):
        fake.reset()
        fake.route("GET", "/files/slow", body_size=size, piece_delay_ms=25)
        script_camera(fake, images("done"), [p.session_status(cameras=2)], cameras={"data": 2})
        recorder = Recorder()
        with observe(recorder):
            service.calibrate_camera(session, BOARD, status_callback)
        return recorder.reports

    alone = calibrate(lambda status: None)[-1][0]
    nesting = calibrate(lambda status: fetch(other, activity, "slow"))
    # The download in the status callback reported the calibration's count,
    # growing by its bytes, never one of its own starting again from 0.
    done = [d for d, _ in nesting]
    assert done == sorted(done)
    assert nesting[-1] == (alone + size, alone + size)
    assert any(alone < d < alone + size for d in done)


def test_observer_must_be_callable():
    with pytest.raises(TypeError, match="callable"):
        with observe(42):  # type: ignore[arg-type]
            pass
    with pytest.raises(TypeError, match="callable or None"):
        _kinovel._set_progress_observer(42)
    assert _kinovel._set_progress_observer(None) is None
