"""The sandbox's service in-process, on a hand-driven clock: the lifecycles of
recordings, captures, analyses and archives, persistence and determinism."""
import io
import threading
import zipfile

import pytest

from kinovel.sandbox import files
from kinovel.sandbox.httpkit import HttpError
from kinovel.sandbox.lifecycle import ANALYSIS_S, ARCHIVE_S, CAPTURE_STAGE_S, PROCESSING_S, UPLOAD_S
from kinovel.sandbox.service import Service
from kinovel.sandbox.store import Store


class Clock:
    def __init__(self):
        self.now = 1_800_000_000.0

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture
def clock():
    return Clock()


def make_service(clock, store=None, **options):
    return Service(store or Store(), clock=clock, origin="http://127.0.0.1:9", **options)


@pytest.fixture
def service(clock):
    return make_service(clock, seed=3, cameras=3, speed=2.0)


def new_session(service):
    return service.new_session()[0]["id"]


def fetch(service, url):
    """Reads a media URL of the service the way a download would."""
    token, name = url.rsplit("/", 2)[-2:]
    return service.media(token, name)


def test_a_recording_moves_through_upload_processing_and_its_analysis(service, clock):
    session = new_session(service)
    trial = service.record(session, "jump 1", "8", None)
    assert trial["status"] == "recording" and trial["videos"] == []
    assert service.status(session)["status"] == "recording"

    stopped = service.stop(session)
    assert stopped["status"] == "stopped"
    assert [v["video"] for v in stopped["videos"]] == [None] * 3

    # speed 2 halves every phase. Half-way through the upload some cameras are in.
    clock.advance(UPLOAD_S / 2 / 2 + 0.01)
    status = service.status(session)
    assert status["status"] == "uploading" and 0 < status["n_videos_uploaded"] < 3
    clock.advance(UPLOAD_S / 2 / 2)
    assert service.trial(trial["id"])["status"] == "processing"
    assert service.status(session)["progress_info"]["percent"] < 10
    clock.advance(PROCESSING_S / 2)
    done = service.trial(trial["id"])
    assert done["status"] == "done"
    assert all(v["video"] for v in done["videos"])
    assert {r["tag"] for r in done["results"]} >= {"ik_results", "marker_data", "opensim_model",
                                                   "visualizerTransforms-json", "video-sync"}

    # The service started the type's analysis (function 36) by itself.
    task = service.task_for_trial("36", trial["id"])["task_id"]
    assert service.analysis_result(task) == (202, {"state": "processing"})
    with pytest.raises(HttpError) as missing:
        service.trial_metrics(trial["id"])
    assert missing.value.status == 404
    clock.advance(ANALYSIS_S / 2)
    status, body = service.analysis_result(task)
    assert (status, body["state"]) == (200, "successfull")
    tags = [r["tag"] for r in service.trial(trial["id"])["results"]]
    assert {"analysis_function_result:36", "cmj_data", "cmj_report"} <= set(tags)
    metrics = service.trial_metrics(trial["id"])
    assert metrics["activity_type_id"] == 8
    kinds = {("bilateral" if m["bilateral"] else "scalar", m.get("value_right") is None)
             for g in metrics["groups"] for m in g["metrics"]}
    assert kinds == {("scalar", True), ("bilateral", False), ("bilateral", True)}


def test_an_untyped_recording_is_done_without_analysis(service, clock):
    session = new_session(service)
    trial = service.record(session, "free", None, None)
    service.stop(session)
    clock.advance(UPLOAD_S + PROCESSING_S)
    assert service.trial(trial["id"])["status"] == "done"
    for function in ("36", "1"):
        with pytest.raises(HttpError) as error:
            service.task_for_trial(function, trial["id"])
        assert error.value.status == 404


def capture_stages(service, clock, session, kind, step):
    """Polls the image endpoint, advancing the clock by ``step`` between polls."""
    seen = []
    while not seen or seen[-1] != "done":
        seen.append(service.capture_image(session, kind)["status"])
        clock.advance(step)
        assert len(seen) < 20
    return seen


@pytest.mark.parametrize("speed, step", [(1000.0, 0.001), (1.0, 0.4), (1.0, 5.0)])
def test_captures_show_every_stage_at_any_speed(clock, speed, step):
    service = make_service(clock, cameras=3, speed=speed)
    session = new_session(service)
    service.record(session, "calibration", None, None)
    stages = capture_stages(service, clock, session, "calibration", step)
    # Each stage is served at least once; a stage lasts until its time is up.
    assert [s for i, s in enumerate(stages) if i == 0 or stages[i - 1] != s] == [
        "recording", "uploading", "processing", "done"]
    if step * speed >= CAPTURE_STAGE_S:
        assert stages == ["recording", "uploading", "processing", "done"]
    else:
        assert len(stages) > 4
    assert service.calibrated_cameras(session) == {"data": 3}


def test_capture_trial_and_status_match_each_stage(clock):
    service = make_service(clock, cameras=3)
    subject = service.create_subject({"first_name": "Ana", "last_name": "Lima", "height": 1.68})
    session = new_session(service)
    trial = service.record(session, "neutral", None, str(subject["id"]))
    seen = {}
    for _ in range(4):
        image = service.capture_image(session, "neutral")
        seen[image["status"]] = (service.trial(trial["id"]), service.status(session), image)
        clock.advance(CAPTURE_STAGE_S)
    uploading_trial, uploading_status, _ = seen["uploading"]
    assert uploading_trial["status"] == "stopped"
    assert sum(v["video"] is None for v in uploading_trial["videos"]) >= 1
    assert uploading_status["n_videos_uploaded"] == 1 and uploading_status["n_cameras_connected"] == 3
    processing_trial, processing_status, _ = seen["processing"]
    assert processing_trial["status"] == "processing" and processing_trial["results"] == []
    assert all(v["video"] for v in processing_trial["videos"])
    assert "percent" in processing_status["progress_info"]
    done_trial, _, done_image = seen["done"]
    assert done_trial["status"] == "done" and len(done_image["img"]) == 3
    assert "opensim_model" in [r["tag"] for r in done_trial["results"]]
    assert seen["recording"][2]["img"] is None


def test_one_camera_calibrates_one_camera(clock):
    service = make_service(clock, cameras=1, speed=1000.0)
    session = new_session(service)
    service.record(session, "calibration", None, None)
    capture_stages(service, clock, session, "calibration", 0.01)
    assert service.calibrated_cameras(session) == {"data": 1}


def test_an_imported_trial_processes_what_was_uploaded(service, clock):
    """Import: record, upload the videos, then ask for processing; a trial named
    neutral stops being a live capture."""
    session = new_session(service)
    trial = service.record(session, "neutral", "1", None)
    service.upload_video({"trial": trial["id"], "device_id": "cam-a", "parameters": "{}", "video": b"one"})
    service.patch_trial(trial["id"], {"meta": {"source": "lab"}})
    patched = service.patch_trial(trial["id"], {"status": "stopped"})
    assert patched["status"] == "processing" and patched["meta"] == {"source": "lab"}
    clock.advance(PROCESSING_S / 2)
    done = service.trial(trial["id"])
    assert done["status"] == "done"
    assert fetch(service, done["videos"][0]["video"]) == b"one"
    assert len([r for r in done["results"] if r["tag"] == "video-sync"]) == 1
    with pytest.raises(HttpError):
        service.capture_image(session, "neutral")


def test_archives_hold_the_session_results_once_ready(service, clock):
    session = new_session(service)
    trial = service.record(session, "walk", None, None)
    service.stop(session)
    clock.advance(UPLOAD_S + PROCESSING_S)
    service.upload_result({"trial": trial["id"], "tag": "imu", "media": b"t,ax\n0,1\n"}, "data.csv")
    plain = service.request_archive(session, "false")["task_id"]
    with_videos = service.request_archive(session, "true")["task_id"]
    assert service.archive_ready(plain) == (202, None)
    clock.advance(1.0)
    names = {}
    for task in (plain, with_videos):
        status, body = service.archive_ready(task)
        assert status == 200
        with zipfile.ZipFile(io.BytesIO(fetch(service, body["url"]))) as archive:
            names[task] = archive.namelist()
            imu = [n for n in names[task] if n.endswith("/imu/data.csv")]
            assert len(imu) == 1 and archive.read(imu[0]) == b"t,ax\n0,1\n"
    assert any(n.endswith("/ik_results/kinematics.mot") for n in names[plain])
    assert not any("/videos/" in n for n in names[plain])
    assert len([n for n in names[with_videos] if "/videos/" in n]) == 3


def test_an_archive_is_built_without_holding_up_other_requests(service, clock, monkeypatch):
    session = new_session(service)
    service.record(session, "walk", None, None)
    service.stop(session)
    clock.advance(UPLOAD_S + PROCESSING_S)
    task = service.request_archive(session, "false")["task_id"]
    clock.advance(ARCHIVE_S)
    url = service.archive_ready(task)[1]["url"]
    answered_meanwhile = []
    build = files.zip_archive

    def build_while_another_request_comes(entries):
        other = threading.Thread(target=lambda: answered_meanwhile.append(service.subjects()), daemon=True)
        other.start()
        other.join(timeout=30)
        return build(entries)

    monkeypatch.setattr(files, "zip_archive", build_while_another_request_comes)
    with zipfile.ZipFile(io.BytesIO(fetch(service, url))) as archive:
        assert any(name.endswith("/ik_results/kinematics.mot") for name in archive.namelist())
    assert answered_meanwhile == [{"subjects": []}]


def test_subject_activities_and_metrics_follow_the_subject(service, clock):
    subject = service.create_subject({"first_name": "Bo", "last_name": "", "weight": 70, "height": 1.8})
    assert subject["height"] == 180.0 and subject["name"] == "Bo"
    session = new_session(service)
    service.set_subject(session, str(subject["id"]))
    first = service.record(session, "a", "6", None)
    service.stop(session)
    second = service.record(session, "b", None, None)
    page = service.trials_for_subject({"subject_id": [str(subject["id"])], "offset": ["0"], "limit": ["1"]})
    assert page["count"] == 2 and [t["id"] for t in page["results"]] == [second["id"]]
    clock.advance(UPLOAD_S + PROCESSING_S + ANALYSIS_S)
    metrics = service.subject_metrics(str(subject["id"]), None, None)
    assert [m["activity_id"] for m in metrics] == [first["id"]]
    assert service.subject_metrics(str(subject["id"]), "2999-01-01", None) == []


@pytest.mark.parametrize("call", [
    lambda s, sid: s.set_metadata(sid, {"settings_framerate": ["61"]}),
    lambda s, sid: s.set_metadata(sid, {"cb_rows": ["5"]}),
    lambda s, sid: s.record(sid, "", None, None),
    lambda s, sid: s.record(sid, "x", "16", None),
    lambda s, sid: s.set_subject(sid, "abc"),
    lambda s, sid: s.patch_trial("nope", {"status": "stopped"}),
    lambda s, sid: s.invoke("36", {"session_id": sid, "specific_trial_names": ["missing"]}),
    lambda s, sid: s.modify_tags("nope", {"trialNewTags": "a"}),
    lambda s, sid: s.create_subject([1]),
    lambda s, sid: s.subject_metrics("1", "yesterday", None),
])
def test_bad_requests_are_refused_without_changing_state(service, call):
    session = new_session(service)
    before = service.session(session)
    with pytest.raises(HttpError) as error:
        call(service, session)
    assert 400 <= error.value.status < 500
    assert service.session(session) == before


def test_a_database_keeps_everything_across_restarts(tmp_path, clock):
    path = str(tmp_path / "sandbox.db")
    first = make_service(clock, Store(path), seed=1)
    session = new_session(first)
    trial = first.record(session, "jump", "8", None)
    first.stop(session)
    upload = first.upload_result({"trial": trial["id"], "tag": "imu", "media": b"\x00\x01"}, "data.bin")
    first.store.close()

    clock.advance(UPLOAD_S + PROCESSING_S)
    second = make_service(clock, Store(path), seed=1)
    again = second.trial(trial["id"])
    assert again["status"] == "done"  # the clock kept running while it was down
    assert fetch(second, upload["media"]) == b"\x00\x01"
    assert new_session(second) != session  # ids carry on, they do not repeat
    second.store.close()


def test_ids_and_files_follow_the_seed(clock):
    def run(seed):
        service = make_service(clock, seed=seed, speed=1000.0)
        session = new_session(service)
        trial = service.record(session, "jump", "8", None)
        service.stop(session)
        clock.advance(1)
        done = service.trial(trial["id"])
        return trial["id"], {r["tag"]: fetch(service, r["media"]) for r in done["results"]
                             if r["tag"] in ("ik_results", "marker_data")}

    first, again, other = run(5), run(5), run(6)
    assert first == again
    assert first[0] != other[0] and first[1]["ik_results"] != other[1]["ik_results"]


@pytest.mark.parametrize("activity_type", ["counter_movement_jump", "gait", "squats", None])
def test_generated_motion_is_smooth_and_plausible(activity_type):
    motion = files.motion(0, "trial", activity_type)
    assert len(motion.times) == files.DURATION_S * files.RATE_HZ
    for name in ("knee_angle_r", "hip_flexion_l"):
        values = motion.angles[name]
        steps = [abs(b - a) for a, b in zip(values, values[1:])]
        assert max(steps) < 5.0  # degrees per 10 ms: no jumps
        assert 20 < max(values) - min(values) < 150  # it does move
    feet = [min(motion.markers["RHEE"][i][1], motion.markers["LHEE"][i][1]) for i in range(len(motion.times))]
    if activity_type in ("squats", None):
        assert max(abs(y) for y in feet) < 0.05  # the feet stay on the ground
    mot = files.mot_file(motion).decode().splitlines()
    header_end = mot.index("endheader")
    assert len(mot[header_end + 1].split("\t")) == len(files.COORDINATES) + 1
    trc = files.trc_file(motion).decode().splitlines()
    markers = [f for f in trc[3].split("\t")[2:] if f]
    assert markers == list(files.MARKERS)
    assert len(trc[6].split("\t")) == 2 + 3 * len(files.MARKERS)
