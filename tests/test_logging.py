"""Logging through the standard logging module, logger "kinovel"."""
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kinovel
import payloads as p
from closed_port import socket_nobody_listens_on

API_KEY = "kv_log_secret_key"
PACKAGE_ROOT = str(Path(kinovel.__file__).resolve().parent.parent)
TESTS = str(Path(__file__).resolve().parent)


@pytest.fixture
def service(fake):
    return kinovel.KinovelService(API_KEY)


@pytest.fixture
def records():
    """The records of logger "kinovel", captured at the level each test sets."""
    captured = []
    handler = logging.Handler()
    handler.emit = captured.append
    logger = logging.getLogger("kinovel")
    logger.addHandler(handler)
    level = logger.level
    yield captured
    logger.removeHandler(handler)
    logger.setLevel(level)


def lines(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelno == level]


@pytest.mark.real_pauses
def test_attempts_and_retries_without_key_or_body(fake, service, records):
    logging.getLogger("kinovel").setLevel(logging.DEBUG)
    fake.route("GET", "/api/v2/sessions/s1/", [{"status": 503}, {"body_json": p.session(id="s1")}])
    fake.route("POST", "/api/v2/subjects/", status=201, body_json=p.subject(id=3))

    assert service.get_session("s1").id == "s1"
    service.create_subject(kinovel.SubjectParameters("Body Only Name", 60, 170))

    url = fake.base_url + "/sessions/s1/"
    debug, info = lines(records, logging.DEBUG), lines(records, logging.INFO)
    assert debug[0].startswith(f"GET {url} -> 503 (attempt 1, ")
    assert debug[1].startswith(f"GET {url} -> 200 (attempt 2, ")
    assert debug[0].endswith(" ms)")
    assert info == [f"Retrying GET {url} in 500 ms (retry 1 of 3) after: "
                    "HTTP error: Server error (status 503)"]
    assert debug[2].startswith(f"POST {fake.base_url}/subjects/ -> 201 (attempt 1, ")
    assert all(r.name == "kinovel" for r in records)
    for text in lines(records):
        assert API_KEY not in text and "Body Only Name" not in text


def test_retry_and_attempt_lines_carry_the_detail(fake, service, records):
    logging.getLogger("kinovel").setLevel(logging.DEBUG)
    fake.route("GET", "/api/v2/sessions/s1/", [{"status": 503, "body": "busy:\nback soon"},
                                               {"body_json": p.session(id="s1")}])
    service.get_session("s1")
    url = fake.base_url + "/sessions/s1/"
    debug, info = lines(records, logging.DEBUG), lines(records, logging.INFO)
    assert debug[0].startswith(f"GET {url} -> 503 (attempt 1, ")
    assert debug[0].endswith(" ms); detail: busy: back soon")  # one line, whatever the server sent
    assert len(info) == 1 and info[0].startswith(f"Retrying GET {url} in ")
    assert info[0].endswith(" ms (retry 1 of 3) after: HTTP error: Server error (status 503); detail: busy: back soon")
    assert debug[1].endswith(" ms)")  # the 200


def test_transport_failure_is_logged_per_attempt(service, records, monkeypatch):
    logging.getLogger("kinovel").setLevel(logging.DEBUG)
    with socket_nobody_listens_on() as port:
        monkeypatch.setenv("KINOVEL_BASE_URL", f"http://127.0.0.1:{port}/api/v2")
        quick = kinovel.KinovelService(API_KEY)
        with pytest.raises(kinovel.NetworkError):
            quick.session_list()
    debug = lines(records, logging.DEBUG)
    assert len(debug) == 4  # the first attempt and three retries
    assert all(line.startswith(f"GET http://127.0.0.1:{port}/api/v2/sessions/valid/ -> Network error")
               for line in debug), debug
    assert [line.split(" (retry ")[1][:6] for line in lines(records, logging.INFO)] == ["1 of 3", "2 of 3", "3 of 3"]


def test_dropped_video_is_a_warning_with_a_clean_url(fake, second_fake, service, records):
    host = second_fake.origin.split("://")[1]
    signed = f"http://user:pa55word@{host}/gone.mov?signature=S3CRET"
    fake.route("GET", "/api/v2/activities/t/", body_json=p.trial(
        id="t", videos=[p.video(0, url=fake.origin + "/files/a.mov"), p.video(1, url=signed)]))
    fake.route("GET", "/files/a.mov", body="video-a")
    second_fake.route("GET", "/gone.mov", status=404)
    activity = service.fetch_activity("t")

    assert service.videos_for_activity(activity, "raw") == [b"video-a"]

    (warning,) = lines(records, logging.WARNING)
    assert warning == (f"Video from http://{host}/gone.mov?... left out of the result: "
                       "HTTP error: Client error (status 404)")


@pytest.mark.parametrize("method, data_types, file_body, expected", [
    ("motion_data_for_activity", ["kinematics_csv", "kinematics_mot"], {"status": 500},
     "Motion data kinematics_csv, kinematics_mot from {url} left out of the result: "
     "HTTP error: Server error (status 500)"),
    ("motion_data_for_activity", ["kinematics_csv"], {"body_b64": "//5ub3QgVVRGLTg="},
     "Motion data kinematics_csv from {url} left out of the result: cannot convert to CSV: "),
    ("analysis_data_for_activity", ["metrics"], {"body_json": [1, 2]},
     "Analysis data metrics from {url} left out of the result: not a JSON object"),
])
def test_dropped_result_file_is_a_warning(fake, service, records, method, data_types, file_body, expected):
    url = fake.origin + "/files/f?v=1"  # the service's own origin: the query stays
    fake.route("GET", "/api/v2/activities/t/", body_json=p.trial(id="t", results=[
        p.result(1, "ik_results", url), p.result(2, "analysis_function_result:36", url)]))
    fake.route("GET", "/files/f", **file_body)
    activity = service.fetch_activity("t")

    assert getattr(service, method)(activity, data_types) == []

    (warning,) = lines(records, logging.WARNING)
    assert warning.startswith(expected.format(url=url)), warning


def test_levels_that_are_off_cost_no_python_call_per_request(fake, service, records, monkeypatch):
    logger = logging.getLogger("kinovel")
    logger.setLevel(logging.WARNING)
    fake.route("GET", "/api/v2/sessions/s1/", [{"status": 503}, {"body_json": p.session(id="s1")}])
    service.get_session("s1")  # the levels are read once after a change

    calls = []
    monkeypatch.setattr(logger, "log", lambda *a, **k: calls.append("log"), raising=False)
    monkeypatch.setattr(logger, "isEnabledFor", lambda level: calls.append("isEnabledFor"), raising=False)
    fake.route("GET", "/api/v2/sessions/s1/", [{"status": 503}, {"body_json": p.session(id="s1")}])
    service.get_session("s1")
    assert calls == []
    assert records == []

    monkeypatch.undo()
    logger.setLevel(logging.INFO)  # a level change is seen by the next call
    fake.route("GET", "/api/v2/sessions/s1/", [{"status": 503}, {"body_json": p.session(id="s1")}])
    service.get_session("s1")
    assert [r.levelno for r in records] == [logging.INFO]


def test_a_failing_handler_does_not_fail_the_call(fake, service, records):
    logger = logging.getLogger("kinovel")
    logger.setLevel(logging.DEBUG)
    broken = logging.Handler()
    broken.handle = lambda record: 1 / 0
    logger.addHandler(broken)
    try:
        fake.route("GET", "/api/v2/sessions/s1/", body_json=p.session(id="s1"))
        assert service.get_session("s1").id == "s1"
    finally:
        logger.removeHandler(broken)


# The application configures logging (or not) after importing kinovel.
SCRIPT = """
import logging, sys
import kinovel
{configure}
service = kinovel.KinovelService("kv_env_key")
service.session_list()
"""


@pytest.mark.parametrize("value, configure, in_stderr, in_stdout", [
    ("debug", "", "kinovel DEBUG GET ", None),
    ("INFO", "", None, None),  # nothing at INFO or above in a clean call
    ("debug", "logging.basicConfig(stream=sys.stdout, format='%(levelname)s %(message)s')",
     None, "DEBUG GET "),
    ("verbose", "", "KINOVEL_LOG='verbose' ignored", None),
])
def test_kinovel_log_variable(fake, value, configure, in_stderr, in_stdout):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[])
    env = dict(os.environ, KINOVEL_LOG=value, KINOVEL_BASE_URL=fake.base_url,
               PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, TESTS]))
    done = subprocess.run([sys.executable, "-c", SCRIPT.format(configure=configure)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if in_stderr is None:
        assert "GET " not in done.stderr
    else:
        assert in_stderr in done.stderr
    if in_stdout is None:
        assert "GET " not in done.stdout
    else:
        assert in_stdout in done.stdout
    assert "kv_env_key" not in done.stderr + done.stdout
