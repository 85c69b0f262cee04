"""The kinovel command, run as a user runs it (python -m kinovel) against the fake service."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import payloads as p
from child_process import _default_sigint
from closed_port import socket_nobody_listens_on

KEY = "kv_secret_0123456789abcdef"
SESSION, ACTIVITY = "ses-1", "act-1"


def kinovel(fake, *args, env=None, key=KEY):
    environment = {k: v for k, v in os.environ.items() if k not in ("KINOVEL_API_KEY", "KINOVEL_LOG")}
    environment["KINOVEL_BASE_URL"] = fake.base_url
    if key is not None:
        environment["KINOVEL_API_KEY"] = key
    environment.update(env or {})
    done = subprocess.run([sys.executable, "-m", "kinovel", *args], capture_output=True, text=True,
                          env=environment, timeout=120)
    assert KEY not in done.stdout + done.stderr and "SECRET" not in done.stdout + done.stderr
    return done


def serve_study(fake, *, status="done", marker_status=200):
    trial = p.trial(id=ACTIVITY, session=SESSION, name="jump 1", status=status, activity_type=None, videos=[],
                    results=[p.result(1, "marker_data", fake.origin + "/files/m.trc", trial=ACTIVITY)])
    fake.route("GET", "/files/m.trc", status=marker_status, body_size=1000)
    fake.route("GET", f"/api/v2/activities/{ACTIVITY}/", body_json=trial)
    fake.route("GET", f"/api/v2/sessions/{SESSION}/", body_json=p.session(id=SESSION, trials=[trial]))
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session(id=SESSION, trials=[trial])])


def test_listing_and_status_as_json_and_tables(fake):
    serve_study(fake)
    sessions = kinovel(fake, "sessions", "--json")
    assert sessions.returncode == 0
    assert json.loads(sessions.stdout) == [{"id": SESSION, "name": "Monday lab", "session_name": "ses-001",
                                            "subject": 7, "activities": 1, "public": False}]
    activities = kinovel(fake, "activities", SESSION, "--json")
    (activity,) = json.loads(activities.stdout)
    assert (activity["id"], activity["name"], activity["status"], activity["results"]) == (
        ACTIVITY, "jump 1", "ready", ["marker_data"])  # the service's "done", in the one vocabulary
    status = kinovel(fake, "status", ACTIVITY, "--json")
    assert json.loads(status.stdout) == {"activity": ACTIVITY, "status": "ready"}
    table = kinovel(fake, "sessions").stdout.splitlines()
    assert table[0].split() == ["ID", "NAME", "SUBJECT", "ACTIVITIES"] and table[1].split()[0] == SESSION


def test_subjects_and_metrics_with_subject_and_units(fake):
    serve_study(fake)
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [p.subject(id=7)]})
    fake.route("GET", f"/api/v2/activities/{ACTIVITY}/metrics/", body_json=p.metrics(activity_id=ACTIVITY))
    (subject,) = json.loads(kinovel(fake, "subjects", "--json").stdout)
    assert (subject["id"], subject["name"], subject["height"]) == (7, "Ana Lima", 168.0)
    rows = json.loads(kinovel(fake, "--json", "metrics", ACTIVITY).stdout)
    assert [(r["metric"], r["side"], r["value"], r["unit"], r["subject"], r["subject_name"]) for r in rows] == [
        ("Jump height", None, 31.5, "cm", 7, "Ana Lima"), ("Peak force", "left", 1200.0, None, 7, "Ana Lima"),
        ("Peak force", "right", None, None, 7, "Ana Lima")]
    csv = kinovel(fake, "metrics", ACTIVITY, "--csv").stdout.splitlines()
    assert csv[0].split(",")[:6] == ["activity_id", "activity_type_id", "group", "metric", "side", "value"]
    assert len(csv) == 4
    both = kinovel(fake, "metrics", ACTIVITY, "--csv", "--json")
    assert both.returncode == 2 and "choose one" in both.stderr


@pytest.mark.parametrize("args, status, expected_code, message", [
    (["wait", ACTIVITY, "--interval", "0.1"], "done", 0, None),
    (["wait", ACTIVITY, "--interval", "0.1"], "error", 1, f"activity {ACTIVITY} (jump 1) failed"),
    (["wait", ACTIVITY, "--timeout", "0"], "processing", 124, f"activity '{ACTIVITY}' still processing after 0 s"),
    (["wait", ACTIVITY, "--timeout", "0"], "recording", 124, f"activity '{ACTIVITY}' still recording after 0 s"),
    (["wait", ACTIVITY, "--interval", "1e10"], "processing", 2, "interval must be between 0.1 and 3600 seconds"),
    (["wait", ACTIVITY, "--interval", "inf"], "processing", 2, "interval must be between 0.1 and 3600 seconds"),
    (["export", "{tmp}/out", "--include", "markers_trc"], "done", 0, None),
    (["wait", ACTIVITY, "--timeout", "soon"], "done", 2, "argument --timeout: not a number of seconds"),
    (["export", "{tmp}", "--jobs", "0"], "done", 2, "argument --jobs: must be from 1 to 64"),
    (["dataset", "{tmp}", "--jobs", "100000"], "done", 2, "argument --jobs: must be from 1 to 64"),
    (["download", ACTIVITY, "--type", "archive"], "done", 2, "argument --type: invalid choice: 'archive'"),
    (["download", ACTIVITY, "--type", "markers_trc,nope"], "done", 2, "argument --type: invalid choice: 'nope'"),
    (["sessions", "-q"], "done", 2, "unrecognized arguments: -q"),
    (["-q", "sessions"], "done", 2, "-q/--quiet does not apply to sessions"),
    (["nonsense"], "done", 2, "invalid choice: 'nonsense'"),
])
def test_exit_codes_and_one_line_errors(fake, tmp_path, args, status, expected_code, message):
    serve_study(fake, status=status)
    done = kinovel(fake, *[a.format(tmp=tmp_path) for a in args])
    assert done.returncode == expected_code, done.stderr
    errors = [line for line in done.stderr.splitlines() if line.startswith("kinovel: error: ")]
    if message is None:
        assert errors == []
    else:
        assert len(errors) == 1 and message in errors[0] and "Traceback" not in done.stderr


def _refused_key(fake, tmp_path):
    fake.route("GET", "/api/v2/sessions/valid/", status=401, body_json={"detail": "Invalid API key"})
    return ["sessions"], "authentication failed (401: Invalid API key)"


def _unknown_activity(fake, tmp_path):
    fake.route("GET", "/api/v2/activities/nope/", status=404, body_json={"detail": "activity not found"})
    return ["status", "nope"], "activity 'nope' not found (404: activity not found)"


def _unknown_session(fake, tmp_path):
    fake.route("GET", "/api/v2/sessions/nope/", status=404, body_json={"detail": "session not found"})
    return ["activities", "nope"], "session 'nope' not found (404: session not found)"


def _dest_a_file(fake, tmp_path):
    (tmp_path / "taken").write_text("mine")
    return ["export", str(tmp_path / "taken")], f"cannot write into {tmp_path / 'taken'}: not a folder"


def _download_into_a_file(fake, tmp_path):
    (tmp_path / "taken").write_text("mine")
    return (["download", ACTIVITY, "-o", str(tmp_path / "taken")],
            f"cannot write into {tmp_path / 'taken'}: not a folder")


@pytest.mark.parametrize("setup", [_refused_key, _unknown_activity, _unknown_session, _dest_a_file,
                                   _download_into_a_file])
def test_one_error_line_says_what_and_what_the_service_said(fake, tmp_path, setup):
    serve_study(fake)
    args, line = setup(fake, tmp_path)
    done = kinovel(fake, *args)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"kinovel: error: {line}", done.stderr
    assert "Traceback" not in done.stderr and "Errno" not in done.stderr
    assert not any(request["path"] == "/files/m.trc" for request in fake.requests())  # failed before fetching


def test_a_stopped_server_is_named_and_each_retry_said(fake, tmp_path):
    with socket_nobody_listens_on() as port:
        done = kinovel(fake, "export", str(tmp_path / "study"), env={"KINOVEL_BASE_URL": f"http://127.0.0.1:{port}"})
    lines = done.stderr.splitlines()
    assert done.returncode == 1
    assert lines[-1] == f"kinovel: error: cannot connect to http://127.0.0.1:{port} (connection refused) after 4 attempts"
    # Each retry said as it starts (the tests' back-off is shorter than the SDK's).
    assert [re.sub(r"in [0-9.]+ s", "in N s", line) for line in lines[:-1]] == [
        f"kinovel: cannot connect to http://127.0.0.1:{port} (connection refused); retrying in N s ({n} of 3)"
        for n in (1, 2, 3)]
    assert not (tmp_path / "study").exists()  # no empty folder left behind


def _downloaded(fake, tmp_path, *extra):
    done = kinovel(fake, "download", ACTIVITY, "--type", "markers_trc", "-o", str(tmp_path), "--json", *extra)
    return done, json.loads(done.stdout)


def test_download_skips_identical_files_and_replaces_a_different_one_only_when_told(fake, tmp_path):
    serve_study(fake)
    first, summary = _downloaded(fake, tmp_path)
    (path,) = summary["written"]
    assert first.returncode == 0 and path.startswith("jump 1-act-1/")
    again, summary = _downloaded(fake, tmp_path)
    assert again.returncode == 0 and (summary["written"], summary["skipped"]) == ([], [path])
    (tmp_path / path).write_text("edited by hand")
    kept, summary = _downloaded(fake, tmp_path)
    assert kept.returncode == 1 and summary["refused"] == [path]
    assert f"kinovel: not replaced: {path} (a different file is there; --overwrite replaces it)" in kept.stderr
    assert (tmp_path / path).read_text() == "edited by hand"
    replaced, summary = _downloaded(fake, tmp_path, "--overwrite")
    assert replaced.returncode == 0 and summary["written"] == [path]
    assert (tmp_path / path).stat().st_size == 1000


def test_two_activities_download_into_folders_of_their_own(fake, tmp_path):
    serve_study(fake)
    other = p.trial(id="act-2", session=SESSION, name="jump 2", status="done", activity_type=None, videos=[],
                    results=[p.result(2, "marker_data", fake.origin + "/files/m2.trc", trial="act-2")])
    fake.route("GET", "/files/m2.trc", status=200, body_size=2000)
    fake.route("GET", "/api/v2/activities/act-2/", body_json=other)
    for activity in (ACTIVITY, "act-2"):
        done = kinovel(fake, "download", activity, "--type", "markers_trc", "-o", str(tmp_path))
        assert done.returncode == 0 and "1 written" in done.stderr
    sizes = {path.parent.name: path.stat().st_size for path in tmp_path.rglob("*.trc")}
    assert sizes == {"jump 1-act-1": 1000, "jump 2-act-2": 2000}


def test_failed_file_exits_1_and_is_named(fake, tmp_path):
    serve_study(fake, marker_status=404)
    done = kinovel(fake, "download", ACTIVITY, "--type", "markers_trc", "-o", str(tmp_path))
    assert done.returncode == 1
    assert f"kinovel: failed: {SESSION}/{ACTIVITY} markers_trc: HTTP error: Client error (status 404)" in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_key_from_a_file_and_never_shown(fake, tmp_path):
    serve_study(fake)
    key_file = tmp_path / "key"
    key_file.write_text(KEY + "\n")
    assert kinovel(fake, "sessions", "--api-key-file", str(key_file), key=None).returncode == 0
    assert fake.requests()[-1]["headers"]["x-api-key"] == KEY
    # Refused keys, locally and by the service, plain and in debug mode (with a traceback): never shown.
    fake.route("GET", "/api/v2/sessions/valid/", status=401)
    for bad in ("SECRET_without_prefix", "kv_" + "SECRET" * 3):
        for env, traceback in (({}, False), ({"KINOVEL_LOG": "debug"}, True)):
            key_file.write_text(bad)
            done = kinovel(fake, "sessions", "--api-key-file", str(key_file), key=None, env=env)
            assert done.returncode == 1 and "kinovel: error: " in done.stderr
            assert ("Traceback" in done.stderr) == traceback
    missing = kinovel(fake, "sessions", key=None)
    assert missing.returncode == 2 and "no API key: set KINOVEL_API_KEY or pass --api-key-file" in missing.stderr
    empty = tmp_path / "empty"
    empty.write_text("\n")
    assert kinovel(fake, "sessions", "--api-key-file", str(empty), key=None).returncode == 2


@pytest.mark.parametrize("signum, code, said", [(signal.SIGINT, 130, "interrupted"),
                                                (signal.SIGTERM, 143, "terminated")])
def test_ctrl_c_during_export_says_what_was_kept_and_leaves_no_partial_file(fake, tmp_path, signum, code, said):
    serve_study(fake)
    quick = p.trial(id="act-2", session=SESSION, name="jump 2", status="done", activity_type=None, videos=[],
                    results=[p.result(2, "marker_data", fake.origin + "/files/m2.trc", trial="act-2")])
    slow = p.trial(id=ACTIVITY, session=SESSION, name="jump 1", status="done", activity_type=None, videos=[],
                   results=[p.result(1, "marker_data", fake.origin + "/files/m.trc", trial=ACTIVITY)])
    fake.route("GET", "/api/v2/activities/act-2/", body_json=quick)
    fake.route("GET", f"/api/v2/sessions/{SESSION}/", body_json=p.session(id=SESSION, trials=[slow, quick]))
    fake.route("GET", "/files/m2.trc", body_size=1000)
    # 4 MiB in 64 KiB pieces, 50 ms apart: about three seconds of transfer.
    fake.route("GET", "/files/m.trc", body_size=4 << 20, piece_delay_ms=50)
    environment = dict(os.environ, KINOVEL_BASE_URL=fake.base_url, KINOVEL_API_KEY=KEY)
    environment.pop("KINOVEL_LOG", None)
    dest = tmp_path / "study"
    child = subprocess.Popen([sys.executable, "-m", "kinovel", "export", str(dest), "--include", "markers_trc",
                              "--session", SESSION], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=environment, preexec_fn=_default_sigint)
    try:
        deadline = time.monotonic() + 60
        manifest = dest / "manifest.json"
        # Stopped once the quick file is in the manifest and the slow one is under way.
        while not (manifest.exists() and '"act-2"' in manifest.read_text() and any(e["path"] == "/files/m.trc" for e in fake.requests())):
            assert time.monotonic() < deadline and child.poll() is None, "the downloads never got going"
            time.sleep(0.02)
        child.send_signal(signum)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == code and "Traceback" not in err
    assert (f"kinovel: {said}: 1 complete file (1000 B) kept in {dest}; run the same command again to resume"
            in err.splitlines())
    assert [path.name for path in dest.rglob("*.trc")] == ["markers_trc.trc"]
    assert {path.name for path in dest.rglob("*") if path.is_file()} <= {"manifest.json", "markers_trc.trc",
                                                                         ".kinovel-export.lock"}


def test_sandbox_command_is_the_sandbox(tmp_path):
    child = subprocess.Popen([sys.executable, "-m", "kinovel", "sandbox", "--port", "0", "--seed", "3"],
                             stdout=subprocess.PIPE, text=True)
    try:
        banner = [child.stdout.readline().strip() for _ in range(2)]
    finally:
        child.terminate()
        child.communicate(timeout=30)
    assert banner[0].startswith("KINOVEL_BASE_URL=http://127.0.0.1:") and banner[1].startswith("KINOVEL_API_KEY=kv_")
    helped = subprocess.run([sys.executable, "-m", "kinovel", "sandbox", "--help"], capture_output=True, text=True,
                            timeout=60)
    assert helped.stdout.startswith("usage: kinovel sandbox ") and "(default: 7357)" in helped.stdout


def test_version():
    import kinovel

    done = subprocess.run([sys.executable, "-m", "kinovel", "--version"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"kinovel {kinovel.__version__}\n")


@pytest.mark.parametrize("args, expected", [
    (["export", "--session", "a", "DEST"], {"dest": "DEST", "sessions": ["a"]}),
    (["export", "--session", "a,b", "--include", "markers_trc,report", "DEST"],
     {"dest": "DEST", "sessions": ["a", "b"], "include": ["markers_trc", "report"]}),
    (["export", "DEST", "--include", "markers_trc", "--include", "report", "--session", "a", "--session", "b"],
     {"dest": "DEST", "sessions": ["a", "b"], "include": ["markers_trc", "report"]}),
    (["download", "--type", "report", "ACT"], {"activity_id": "ACT", "types": ["report"]}),
    (["dataset", "--subject", "1,2", "--session", "s", "DEST"], {"dest": "DEST", "subjects": [1, 2], "sessions": ["s"]}),
    (["--json", "-q", "--api-key-file", "k", "export", "DEST"], {"json": True, "quiet": True, "api_key_file": "k"}),
    (["export", "DEST", "--json", "-q", "--api-key-file", "k"], {"json": True, "quiet": True, "api_key_file": "k"}),
    (["--json", "sessions"], {"json": True}),
])
def test_options_never_take_a_positional_and_global_options_go_either_side(args, expected):
    from kinovel.cli import build_parser

    options = vars(build_parser().parse_args(args))
    assert {name: options.get(name) for name in expected} == expected


@pytest.mark.parametrize("args, says", [
    (["export", "DEST", "--session", "a", "b"], "unrecognized arguments: b"),
    (["dataset", "DEST", "--subject", "x"], "argument --subject: not a subject id"),
])
def test_values_an_option_cannot_take_are_usage_errors(args, says, capsys):
    from kinovel.cli import build_parser

    with pytest.raises(SystemExit) as exit:
        build_parser().parse_args(args)
    assert exit.value.code == 2 and says in capsys.readouterr().err


@pytest.fixture(scope="module")
def processed_study():
    """A sandbox holding one subject's session with a processed, analysed jump."""
    import kinovel
    from kinovel.sandbox import Sandbox
    from kinovel.waiters import wait_for_activity, wait_for_analysis

    with Sandbox(speed=50, seed=5) as sandbox:
        service = kinovel.KinovelService(sandbox.api_key)
        subject = service.create_subject(kinovel.SubjectParameters("Ana Lima", 61.5, 168))
        session = service.create_session()
        service.calibrate_camera(session, kinovel.CheckerboardDetails(5, 4, 35, "perpendicular"), None)
        service.calibrate_subject(subject, session, None)
        activity = service.start_recording("Jump 1", session, activity_type="counter_movement_jump")
        service.stop_recording(session)
        activity = wait_for_activity(service, activity, timeout=60, interval=0.1)
        wait_for_analysis(service, service.start_analysis("counter_movement_jump", activity, session),
                          timeout=60, interval=0.1)
        yield sandbox, session.id, activity.id


def on_sandbox(sandbox, *args, key=True):
    environment = {k: v for k, v in os.environ.items() if k not in ("KINOVEL_API_KEY", "KINOVEL_LOG")}
    environment["KINOVEL_BASE_URL"] = sandbox.base_url
    if key:
        environment["KINOVEL_API_KEY"] = sandbox.api_key
    return subprocess.run([sys.executable, "-m", "kinovel", *args], capture_output=True, text=True,
                          env=environment, timeout=300)


def test_dataset_then_its_report_and_a_rerun_that_skips(processed_study, tmp_path):
    pytest.importorskip("pyarrow")
    sandbox, session, activity = processed_study
    built = on_sandbox(sandbox, "dataset", "--session", session, str(tmp_path / "ds"), "--json")
    assert built.returncode == 0, built.stderr
    summary = json.loads(built.stdout)
    assert summary["activities"] >= 1 and summary["written"] and summary["failed"] == []
    again = json.loads(on_sandbox(sandbox, "dataset", str(tmp_path / "ds"), "--session", session, "--json").stdout)
    assert (again["written"], sorted(again["skipped"])) == ([], sorted(summary["written"]))
    # Without a key the report reads the folder alone.
    report = on_sandbox(sandbox, "report", str(tmp_path / "ds"), "-o", str(tmp_path / "r.html"), key=False)
    assert report.returncode == 0, report.stderr
    assert "Jump height" in (tmp_path / "r.html").read_text()
    missing = on_sandbox(sandbox, "report", str(tmp_path / "nowhere"), "-o", str(tmp_path / "x.html"))
    assert missing.returncode == 1 and missing.stderr.startswith("kinovel: error: ") and not (tmp_path / "x.html").exists()
