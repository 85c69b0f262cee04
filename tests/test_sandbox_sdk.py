"""The SDK against the sandbox: tests written the way a user's own tests would
use the ``kinovel_sandbox`` fixture, and the tour in examples/ at a fast pace."""
import importlib.metadata
import io
import os
import pathlib
import socket
import subprocess
import sys
import time
import zipfile

import pytest

import kinovel
from kinovel.sandbox import Sandbox


def wait_for(read, done, timeout_s=30.0):
    deadline = time.monotonic() + timeout_s
    while not done(answer := read()):
        assert time.monotonic() < deadline, f"still {answer!r}"
        time.sleep(0.05)
    return answer


def test_users_test_with_the_fixture(kinovel_sandbox):
    service = kinovel.KinovelService(kinovel_sandbox.api_key)
    subject = service.create_subject(kinovel.SubjectParameters("Ana Maria Lima", 61.5, 168, birth_year=1996,
                                                               sex_at_birth="intersex", gender="non_binary"))
    assert (subject.name, subject.height, subject.sex_at_birth, subject.gender) == (
        "Ana Maria Lima", 168.0, "intersex", "non_binary")
    assert [s.id for s in service.subject_list()] == [subject.id]

    session = service.create_session()
    service.configure_session(session, "fps_240", "lai_uhlrich_2022", "any_pose", "v0_3",
                              kinovel.FilterFrequencyHz(8), "share_no_data")
    assert [s.id for s in service.session_list()] == [session.id]
    assert service.get_session(session.id).activities == []
    assert service.activity_tags()

    archive = service.prepare_archive(session, False)
    wait_for(lambda: service.archive_status(archive), lambda s: isinstance(s, kinovel.ArchiveStatusReady))
    assert zipfile.ZipFile(io.BytesIO(service.archive_data(archive))).namelist() == []

    with pytest.raises(kinovel.NotFoundError):
        service.get_session("no-such-session")
    with pytest.raises(kinovel.AuthenticationError):
        kinovel.KinovelService("kv_not_the_sandbox_key").session_list()


def test_each_test_gets_a_fresh_sandbox(kinovel_sandbox):
    assert os.environ["KINOVEL_BASE_URL"] == kinovel_sandbox.base_url
    assert kinovel.KinovelService(kinovel_sandbox.api_key).session_list() == []


def test_a_proxy_for_other_traffic_does_not_take_the_sandboxs(monkeypatch):
    with socket.socket() as dead:  # a proxy address where nothing answers
        dead.bind(("127.0.0.1", 0))
        proxy = f"http://127.0.0.1:{dead.getsockname()[1]}"
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.setenv(name, proxy)
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    with Sandbox(speed=20) as sandbox:
        assert kinovel.KinovelService(sandbox.api_key).session_list() == []
    assert "NO_PROXY" not in os.environ


def test_installing_the_package_registers_the_fixture(pytestconfig):
    try:
        installed = importlib.metadata.distribution("kinovel")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    location = pathlib.Path(str(installed.locate_file("kinovel"))).resolve() if installed else None
    if location is None or pathlib.Path(kinovel.__file__).resolve().parent != location:
        pytest.skip("kinovel is imported from a staged copy, not from an installation")
    assert pytestconfig.pluginmanager.get_plugin("kinovel_sandbox") is not None


def test_recording_follows_processing_to_its_analysis(kinovel_sandbox):
    service = kinovel.KinovelService(kinovel_sandbox.api_key)
    session = service.create_session()
    activity = service.start_recording("jump", session, activity_type="counter_movement_jump")
    service.stop_recording(session)
    seen = []
    wait_for(lambda: service.activity_status(activity),
             lambda s: seen.append(type(s).__name__) or isinstance(s, kinovel.ActivityStatusReady))
    assert "ActivityStatusAnalyzing" in seen or "ActivityStatusProcessing" in seen
    activity = service.fetch_activity(activity.id)
    markers, as_csv = service.motion_data_for_activity(activity, ["markers_trc", "markers_csv"])
    assert as_csv.data.startswith(b"frame,time,RASI_X,RASI_Y,RASI_Z")
    assert len(as_csv.data.splitlines()) == len(markers.data.splitlines()) - 5
    assert service.activity_metrics(activity.id).groups


@pytest.mark.kinovel_sandbox(cameras=1)
def test_one_camera_is_not_enough_to_calibrate(kinovel_sandbox):
    service = kinovel.KinovelService(kinovel_sandbox.api_key)
    reports = []
    with pytest.raises(kinovel.KinovelError, match="^Calibration error: Not enough cameras$"):
        service.calibrate_camera(service.create_session(), kinovel.CheckerboardDetails(5, 4, 35, "parallel"),
                                 lambda status: reports.append(type(status).__name__))
    assert "CalibrationStatusDone" not in reports


def test_the_tour_runs_against_a_fast_sandbox(tmp_path):
    tour = pathlib.Path(__file__).resolve().parents[1] / "examples" / "tour.py"
    finished = subprocess.run([sys.executable, str(tour), "--speed", "25", "--out", str(tmp_path)],
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stdout + finished.stderr
    out = finished.stdout
    for step in ("CalibrationStatusUploading", "CalibrationStatusProcessing", "CalibrationStatusRecording",
                 "CalibrationStatusDone", "ActivityStatusReady", "Jump height", "ImportStatusUploadingVideo",
                 "ImportStatusProcessing", "attached under tag 'imu_accelerometer'", "same as sent: True"):
        assert step in out, step
    with zipfile.ZipFile(tmp_path / "session-archive.zip") as archive:
        assert any(name.endswith("kinematics.mot") for name in archive.namelist())
    assert (tmp_path / "kinematics.csv").read_bytes().startswith(b"time,pelvis_tilt")
    pytest.importorskip("matplotlib")
    assert (tmp_path / "knee_angle_r.png").read_bytes().startswith(b"\x89PNG")
