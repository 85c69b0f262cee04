"""Camera and subject calibration through the fake service: the polling loops
with scripted answer sequences, their failures, and the status callbacks."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kinovel
import payloads as p
from child_process import spawn_python

API = "/api/v2"
S = f"{API}/sessions/{p.SESSION_ID}/"
T = f"{API}/activities/{p.TRIAL_ID}/"
BOARD_QUERY = "set_metadata/?cb_rows=5&cb_cols=7&cb_square=35&cb_placement=Parallel"
# The answer after the last scripted one: a loop that polls once too often
# fails at once instead of hanging.
GONE = {"status": 410, "body_json": {"detail": "polled once too often"}}


def answers(*bodies):
    return [{"body_json": body} for body in bodies] + [GONE]


def describe(status):
    """A status object as a comparable tuple, checking its payload types."""
    name = type(status).__name__
    if name == "CalibrationStatusUploading":
        assert type(status.uploaded) is int and type(status.total) is int
        return ("Uploading", status.uploaded, status.total)
    if name == "CalibrationStatusProcessing":
        assert status.percent is None or type(status.percent) is int
        return ("Processing", status.percent)
    assert name in ("CalibrationStatusRecording", "CalibrationStatusDone"), name
    return (name.removeprefix("CalibrationStatus"),)


class Recorder:
    """A status callback noting each status and how many requests had arrived."""

    def __init__(self, fake):
        self.fake = fake
        self.reports = []
        self.requests_before = []

    def __call__(self, status):
        self.reports.append(describe(status))
        self.requests_before.append(len(self.fake.requests()))


def paths(fake):
    return [entry["path"] for entry in fake.requests()]


def waited_before(fake):
    """The requests that came at least one wait after the one before them,
    measured on the fake's arrival times."""
    log = fake.requests()
    return [b["path"] for a, b in zip(log, log[1:]) if b["time"] - a["time"] >= 1.0]


@pytest.fixture
def subject(fake, service):
    fake.route("GET", f"{API}/subjects/", body_json={"subjects": [p.subject(id=-7)]})
    (subject,) = service.subject_list()
    fake.reset()
    return subject


BOARD = kinovel.CheckerboardDetails(5, 7, 35, "parallel")


def script_camera(fake, images, statuses=(), trials=(), cameras=None):
    fake.route("GET", S + "set_metadata/", body_json=p.session())
    fake.route("GET", S + "record/", body_json=p.trial(status="recording", videos=[], name="calibration"))
    fake.route("GET", S + "calibration_img/", responses=answers(*images))
    fake.route("GET", S + "status/", responses=answers(*statuses))
    fake.route("GET", T, responses=answers(*trials))
    if cameras is not None:
        fake.route("GET", S + "get_n_calibrated_cameras/", responses=answers(cameras))


def script_subject(fake, images, statuses=(), trials=()):
    fake.route("GET", S + "set_subject/", body_json=p.session())
    fake.route("GET", S + "record/", body_json=p.trial(status="recording", videos=[], name="neutral"))
    fake.route("GET", S + "neutral_img/", responses=answers(*images))
    fake.route("GET", S + "status/", responses=answers(*statuses))
    fake.route("GET", T, responses=answers(*trials))


def images(*states):
    return [p.image(state) for state in states]


def at(path):
    """A path of the tables below: "TRIAL" or one under the session."""
    return T if path == "TRIAL" else S + path


def check_failure(fake, calibrate, overrides, error, message, sent):
    """Runs a calibration scripted to fail; it must report nothing and stop
    after exactly the requests `sent`."""
    for path, responses in overrides.items():
        fake.route("GET", at(path), responses=responses)
    recorder = Recorder(fake)
    with pytest.raises(error) as info:
        calibrate(recorder)
    assert type(info.value) is error and str(info.value) == message
    assert recorder.reports == []
    assert paths(fake) == [at(path) for path in sent]


# --- camera calibration -------------------------------------------------------

@pytest.mark.real_pauses
def test_camera_calibration_done_at_once(fake, service, session):
    script_camera(fake, images("done"), [p.session_status(cameras=2)], cameras={"data": 2})
    recorder = Recorder(fake)
    assert service.calibrate_camera(session, BOARD, recorder) is None
    assert paths(fake) == [S + BOARD_QUERY, S + "record/?name=calibration", S + "calibration_img/",
                           S + "status/", S + "get_n_calibrated_cameras/"]
    assert recorder.reports == [("Done",)]
    assert recorder.requests_before == [5]
    assert waited_before(fake) == []


@pytest.mark.real_pauses
def test_camera_calibration_reports_each_iteration(fake, service, session):
    missing = [p.video(0), p.video(1, url=None)]
    script_camera(
        fake, images("recording", "uploading", "processing", "processing", "done"),
        statuses=[p.session_status(uploaded=0, cameras=3), p.session_status(uploaded=1, cameras=3),
                  p.session_status(uploaded=3, cameras=3), p.session_status(uploaded=3, cameras=3),
                  p.session_status(uploaded=3, cameras=3)],
        trials=[p.trial(status="recording", videos=missing),  # not yet collecting: nothing
                p.trial(status="processing", videos=missing),
                p.trial(status="stopped", videos=[p.video(0), p.video(1)]),
                p.trial(status="processing", videos=[])],
        cameras={"data": 3})
    recorder = Recorder(fake)
    service.calibrate_camera(session=session, checkerboard=BOARD, status_callback=recorder)
    iteration = [S + "calibration_img/", S + "status/", T]
    assert paths(fake) == ([S + BOARD_QUERY, S + "record/?name=calibration"] + iteration * 4 +
                           [S + "calibration_img/", S + "status/", S + "get_n_calibrated_cameras/"])
    assert recorder.reports == [("Uploading", 1, 3), ("Processing", None), ("Processing", None), ("Done",)]
    # Each report comes right after the request that decided it.
    assert recorder.requests_before == [8, 11, 14, 17]
    assert waited_before(fake) == [S + "calibration_img/"] * 4


@pytest.mark.parametrize("image_states, overrides, error, message, sent", [
    (["done"], {"get_n_calibrated_cameras/": answers({"data": 1})}, kinovel.KinovelError,
     "Calibration error: Not enough cameras",
     ["calibration_img/", "status/", "get_n_calibrated_cameras/"]),
    (["recording", "error"], {}, kinovel.KinovelError, "Calibration error: Calibration failed",
     ["calibration_img/", "status/", "TRIAL", "calibration_img/", "status/"]),
    ([{"status": "finished"}], {}, kinovel.KinovelError, "Unexpected response from server",
     ["calibration_img/"]),
    (["recording"], {"status/": answers({"status": "recording", "framerate": 60, "n_cameras_connected": 2})},
     kinovel.KinovelError, "Unexpected response from server", ["calibration_img/", "status/"]),
    (["processing"], {"TRIAL": [{"status": 404}]}, kinovel.NotFoundError,
     "HTTP error: Client error (status 404)", ["calibration_img/", "status/", "TRIAL"]),
    (["done"], {"get_n_calibrated_cameras/": answers({"data": 2**31})}, kinovel.KinovelError,
     "Unexpected response from server", ["calibration_img/", "status/", "get_n_calibrated_cameras/"]),
])
def test_camera_calibration_failures_end_the_loop(fake, service, session, image_states, overrides,
                                                  error, message, sent):
    states = [s if isinstance(s, dict) else p.image(s) for s in image_states]
    script_camera(fake, states, [p.session_status()] * 3, [p.trial(status="recording")] * 3,
                  cameras={"data": 3})
    check_failure(fake, lambda callback: service.calibrate_camera(session, BOARD, callback), overrides,
                  error, message, [BOARD_QUERY, "record/?name=calibration", *sent])


@pytest.mark.parametrize("method, failing, sent", [
    ("camera", "set_metadata/", [BOARD_QUERY]),
    ("camera", "record/", [BOARD_QUERY, "record/?name=calibration"]),
    ("subject", "set_subject/", ["set_subject/?subject_id=-7"]),
    ("subject", "record/", ["set_subject/?subject_id=-7", "record/?name=neutral&subject_id=-7"]),
])
def test_calibration_start_failures(fake, service, session, subject, method, failing, sent):
    if method == "camera":
        script_camera(fake, images("done"), [p.session_status()], cameras={"data": 3})
    else:
        script_subject(fake, images("done"))
    fake.route("GET", S + failing, status=404)
    recorder = Recorder(fake)
    with pytest.raises(kinovel.NotFoundError):
        if method == "camera":
            service.calibrate_camera(session, BOARD, recorder)
        else:
            service.calibrate_subject(subject, session, recorder)
    assert paths(fake) == [S + path for path in sent]
    assert recorder.reports == []


# --- subject calibration ------------------------------------------------------

@pytest.mark.real_pauses
def test_subject_calibration_reports_each_iteration(fake, service, session, subject):
    uploaded = [p.video(0), p.video(1)]
    script_subject(
        fake, images("recording", "uploading", "processing", "processing", "processing", "uploading",
                     "uploading", "done"),
        statuses=[p.session_status(uploaded=1, cameras=2),
                  p.session_status(uploaded=2, progress={"percent": 40, "message": "Calibrating"}),
                  p.session_status(uploaded=2, progress={}),
                  p.session_status(uploaded=2),
                  p.session_status(uploaded=2, progress={"percent": 90})],
        trials=[p.trial(status="processing", videos=[p.video(0), p.video(1, url=None)]),
                p.trial(status="stopped", videos=uploaded),
                p.trial(status="processing", videos=uploaded),
                p.trial(status="processing", videos=uploaded),
                # Results already there: nothing to report.
                p.trial(status="processing", videos=uploaded, results=[p.result(1, "neutral", "m")]),
                # Not collecting: no session status is read.
                p.trial(status="recording", videos=[p.video(0, url=None)])])
    recorder = Recorder(fake)
    assert service.calibrate_subject(subject, session, recorder) is None
    img, checked = S + "neutral_img/", [S + "neutral_img/", T, S + "status/"]
    assert paths(fake) == ([S + "set_subject/?subject_id=-7", S + "record/?name=neutral&subject_id=-7", img] +
                           checked * 5 + [img, T, img])
    assert recorder.reports == [("Recording",), ("Uploading", 1, 2), ("Processing", 40), ("Processing", 0),
                                ("Processing", None), ("Done",)]
    assert recorder.requests_before == [3, 6, 9, 12, 15, 21]
    assert waited_before(fake) == [img] * 7


@pytest.mark.parametrize("image_states, overrides, error, message, sent", [
    (["error"], {}, kinovel.KinovelError, "Calibration error: Calibration failed", ["neutral_img/"]),
    ([{"status": "DONE"}], {}, kinovel.KinovelError, "Unexpected response from server", ["neutral_img/"]),
    (["uploading"], {"TRIAL": [{"status": 404}]}, kinovel.NotFoundError,
     "HTTP error: Client error (status 404)", ["neutral_img/", "TRIAL"]),
    (["processing"], {"status/": answers({"status": "x"})}, kinovel.KinovelError,
     "Unexpected response from server", ["neutral_img/", "TRIAL", "status/"]),
])
def test_subject_calibration_failures_end_the_loop(fake, service, session, subject, image_states,
                                                   overrides, error, message, sent):
    states = [s if isinstance(s, dict) else p.image(s) for s in image_states]
    script_subject(fake, states, [p.session_status()] * 2,
                   [p.trial(status="processing", videos=[p.video(0)])] * 2)
    check_failure(fake, lambda callback: service.calibrate_subject(subject, session, callback), overrides,
                  error, message, ["set_subject/?subject_id=-7", "record/?name=neutral&subject_id=-7", *sent])


# --- arguments ------------------------------------------------------------------

def test_argument_errors_send_nothing(fake, service, session, subject):
    callback = Recorder(fake)
    refs = sys.getrefcount(callback)
    bad_board = kinovel.CheckerboardDetails(5, 7, 35, "Parallel")
    for call, error, message in [
        (lambda: service.calibrate_camera(session, bad_board, callback), ValueError, "Invalid value: Parallel$"),
        (lambda: service.calibrate_camera(session, "board", callback), TypeError, "argument 'checkerboard': "),
        # The session is converted first.
        (lambda: service.calibrate_camera("id", bad_board, callback), TypeError, "argument 'session': "),
        (lambda: service.calibrate_camera(session, BOARD), TypeError, ".*status_callback"),
        (lambda: service.calibrate_subject(session, session, callback), TypeError, "argument 'subject': "),
        (lambda: service.calibrate_subject(subject, subject, callback), TypeError, "argument 'session': "),
    ]:
        with pytest.raises(error, match="^" + message):
            call()
    assert fake.requests() == [] and callback.reports == []
    assert sys.getrefcount(callback) == refs


def test_signatures_and_docstrings():
    service = kinovel.KinovelService
    assert service.start_recording.__text_signature__ == (
        "($self, name, session, activity_type=None, framerate=None, filter_frequency=None, tags=None)")
    assert service.stop_recording.__text_signature__ == "($self, session)"
    assert service.calibrate_camera.__text_signature__ == "($self, session, checkerboard, status_callback)"
    assert service.calibrate_subject.__text_signature__ == "($self, subject, session, status_callback)"
    for method in ("start_recording", "stop_recording", "calibrate_camera", "calibrate_subject"):
        assert getattr(service, method).__doc__ == (
            "# Errors\n\nReturns a `KinovelError` subclass on network or API failure.")


# --- the status callback ------------------------------------------------------

class Raising:
    def __init__(self):
        self.calls = 0

    def __call__(self, status):
        self.calls += 1
        raise ValueError("callback failed")


class Exiting(Raising):
    def __call__(self, status):
        self.calls += 1
        raise SystemExit(3)


@pytest.mark.parametrize("make_callback", [Raising, Exiting, lambda: None, object],
                         ids=["raises", "raises-base-exception", "none", "not-callable"])
def test_failing_callbacks_are_discarded(fake, service, session, capfd, monkeypatch, make_callback):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    callback = make_callback()
    refs = sys.getrefcount(callback)
    processing = [p.trial(status="processing", videos=[p.video(0)])]

    script_camera(fake, images("processing", "done"), [p.session_status()] * 2, processing,
                  cameras={"data": 3})
    assert service.calibrate_camera(session, BOARD, callback) is None
    assert len(fake.requests()) == 8
    assert sys.exc_info() == (None, None, None)

    # A failure later in the same call is raised on its own, not chained to
    # what the callback raised.
    fake.reset()
    script_camera(fake, images("processing", "error"), [p.session_status()] * 2, processing)
    with pytest.raises(kinovel.KinovelError, match="^Calibration error: Calibration failed$") as info:
        service.calibrate_camera(session, BOARD, callback)
    assert info.value.__context__ is None and info.value.__cause__ is None

    if isinstance(callback, Raising):
        assert callback.calls == 3
    assert capfd.readouterr() == ("", "")
    assert unraisable == []
    if callback is not None:  # None's count moves with everything else
        assert sys.getrefcount(callback) == refs


class Interrupting(Recorder):
    """Ctrl-C pressed while the callback runs, at its first report."""

    def __call__(self, status):
        super().__call__(status)
        raise KeyboardInterrupt("pressed in the callback")


@pytest.mark.parametrize("calibrate, script", [
    (lambda service, session, subject, callback: service.calibrate_camera(session, BOARD, callback),
     lambda fake: script_camera(fake, images("processing", "processing", "done"), [p.session_status()] * 3,
                                [p.trial(status="processing", videos=[p.video(0)])] * 3, cameras={"data": 2})),
    (lambda service, session, subject, callback: service.calibrate_subject(subject, session, callback),
     lambda fake: script_subject(fake, images("recording", "recording", "done"))),
], ids=["camera", "subject"])
def test_ctrl_c_in_the_callback_ends_the_calibration(fake, service, session, subject, calibrate, script):
    script(fake)
    callback = Interrupting(fake)
    with pytest.raises(KeyboardInterrupt, match="^pressed in the callback$"):
        calibrate(service, session, subject, callback)
    # Abandoned at once: nothing more reported or sent after the interrupt.
    assert len(callback.reports) == 1
    assert len(fake.requests()) == callback.requests_before[0]
    fake.route("GET", S, body_json=p.session())
    assert service.get_session(p.SESSION_ID).id == p.SESSION_ID  # the object is still usable


@pytest.mark.real_pauses
def test_callback_runs_on_the_calling_thread_and_cannot_reenter(fake, service, session):
    refused = []
    threads = []
    other = kinovel.KinovelService("kv_test_key")
    from_other = []

    def callback(status):
        threads.append(threading.get_ident())
        for method in (lambda: service.get_session(p.SESSION_ID), service.create_session,
                       lambda: service.calibrate_camera(session, BOARD, callback)):
            try:
                method()
            except RuntimeError as error:
                refused.append((type(error), str(error)))
        # Another service object is free: its call runs inside this one's.
        from_other.append(other.get_session(p.SESSION_ID).id)

    script_camera(fake, images("processing", "done"), [p.session_status()] * 2,
                  [p.trial(status="processing", videos=[p.video(0)])], cameras={"data": 2})
    fake.route("GET", S, body_json=p.session())
    service.calibrate_camera(session, BOARD, callback)
    assert threads == [threading.get_ident()] * 2
    assert refused == [(RuntimeError, "Already mutably borrowed"), (RuntimeError, "Already borrowed"),
                       (RuntimeError, "Already borrowed")] * 2
    assert from_other == [p.SESSION_ID] * 2
    # The refused calls sent nothing; the other object's calls came in line.
    sent = paths(fake)
    assert sent.count(S) == 2 and sent[sent.index(S) + 1] == S + "calibration_img/"
    assert len(sent) == 10
    assert waited_before(fake) == [S + "calibration_img/"]
    # The object is idle again.
    assert service.get_session(p.SESSION_ID).id == p.SESSION_ID


CHILD = textwrap.dedent("""
    import sys, kinovel
    service = kinovel.KinovelService("kv_test_key")
    session = service.get_session(sys.argv[1])
    board = kinovel.CheckerboardDetails(5, 7, 35, "perpendicular")
    callback = lambda status: None
    refs = sys.getrefcount(callback)
    print("calling", flush=True)
    try:
        service.calibrate_camera(session, board, callback)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except Exception as error:
        print(type(error).__name__, flush=True)
    print(sys.getrefcount(callback) == refs, service.get_session(sys.argv[1]).id, flush=True)
""")


@pytest.mark.real_pauses
def test_ctrl_c_during_the_wait_interrupts_and_leaves_the_object_usable(fake):
    fake.route("GET", S, body_json=p.session())
    # One iteration that reports nothing; a second poll would fail the call.
    script_camera(fake, images("recording"), [p.session_status()], [p.trial(status="recording")])
    child = spawn_python(CHILD, p.SESSION_ID, env={**os.environ, "KINOVEL_BASE_URL": fake.base_url})
    try:
        assert child.stdout.readline().strip() == "calling"
        deadline = time.monotonic() + 10
        while T not in paths(fake):
            assert time.monotonic() < deadline, "the first iteration never finished"
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "True", p.SESSION_ID]
    assert paths(fake).count(S + "calibration_img/") == 1
