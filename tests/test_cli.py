"""The kinovel command, run as a user runs it (python -m kinovel) against the fake service."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import payloads as p
from child_process import _default_sigint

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
        ACTIVITY, "jump 1", "done", ["marker_data"])
    status = kinovel(fake, "status", ACTIVITY, "--json")
    assert json.loads(status.stdout) == {"activity": ACTIVITY, "status": "ready"}
    table = kinovel(fake, "sessions").stdout.splitlines()
    assert table[0].split() == ["ID", "NAME", "SUBJECT", "ACTIVITIES"] and table[1].split()[0] == SESSION


@pytest.mark.parametrize("args, status, expected_code, message", [
    (["wait", ACTIVITY, "--interval", "0.01"], "done", 0, None),
    (["wait", ACTIVITY, "--interval", "0.01"], "error", 1, f"activity {ACTIVITY} (jump 1) failed"),
    (["wait", ACTIVITY, "--timeout", "0"], "processing", 1, "still ActivityStatusProcessing after 0 s"),
    (["status", "missing"], "done", 1, "not found: HTTP error: Client error (status 404)"),
    (["export", "{tmp}/out", "--include", "markers_trc"], "done", 0, None),
    (["wait", ACTIVITY, "--timeout", "soon"], "done", 2, "argument --timeout: not a number of seconds"),
    (["export", "{tmp}", "--jobs", "0"], "done", 2, "argument --jobs: must be at least 1"),
    (["download", ACTIVITY, "--type", "archive"], "done", 2, "argument --type: invalid choice: 'archive'"),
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
def test_ctrl_c_during_export_exits_130_without_partial_files(fake, tmp_path, signum, code, said):
    serve_study(fake)
    # 4 MiB in 64 KiB pieces, 50 ms apart: about three seconds of transfer.
    fake.route("GET", "/files/m.trc", body_size=4 << 20, piece_delay_ms=50)
    environment = dict(os.environ, KINOVEL_BASE_URL=fake.base_url, KINOVEL_API_KEY=KEY)
    child = subprocess.Popen([sys.executable, "-m", "kinovel", "export", str(tmp_path), "--include", "markers_trc"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                             preexec_fn=_default_sigint)
    try:
        deadline = time.monotonic() + 60
        while not any(e["path"] == "/files/m.trc" for e in fake.requests()):
            assert time.monotonic() < deadline and child.poll() is None, "the download never started"
            time.sleep(0.02)
        child.send_signal(signum)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == code and f"kinovel: {said}" in err and "Traceback" not in err
    assert sorted(path.name for path in tmp_path.rglob("*") if path.is_file()) == [".kinovel-export.lock",
                                                                                  "manifest.json"]
    assert json.loads((tmp_path / "manifest.json").read_text())["files"] == []


def test_sandbox_command_is_the_sandbox(tmp_path):
    child = subprocess.Popen([sys.executable, "-m", "kinovel", "sandbox", "--port", "0", "--seed", "3"],
                             stdout=subprocess.PIPE, text=True)
    try:
        banner = [child.stdout.readline().strip() for _ in range(2)]
    finally:
        child.terminate()
        child.communicate(timeout=30)
    assert banner[0].startswith("KINOVEL_BASE_URL=http://127.0.0.1:") and banner[1].startswith("KINOVEL_API_KEY=kv_")


@pytest.mark.parametrize("args", [
    ["export", "DEST", "--include", "markers_trc", "report", "--session", "a", "b"],
    ["export", "DEST", "--include", "markers_trc", "--include", "report", "--session", "a", "--session", "b"],
], ids=["listed", "repeated"])
def test_list_options_take_several_values_either_way(args):
    from kinovel.cli import build_parser

    options = build_parser().parse_args(args)
    assert (options.dest, options.include, options.sessions) == ("DEST", ["markers_trc", "report"], ["a", "b"])
