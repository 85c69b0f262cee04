"""import_session through the fake service, with a second fake as the video host."""
import json
from types import SimpleNamespace

import pytest

import kinovel
import payloads as p
from call_deadline import call_deadline

NEW = "new-session"
API = "/api/v2"
DEFAULT_SETTINGS = {
    "settings_data_sharing": ["Share processed data and identified videos"],
    "settings_scaling_setup": ["upright_standing_pose"], "settings_framerate": ["120"],
    "settings_openSimModel": ["LaiUhlrich2022_shoulder"], "settings_coreengine_model": ["v1.0"],
    "settings_filter_frequency": ["default"]}
# Every import runs inside this; a wrong implementation may otherwise poll or wait forever.
DEADLINE_S = 60
GOOD_CONFIG = dict(framerate="fps_60", opensim_model="lai_uhlrich_2022", scaling_setup="any_pose",
                   core_engine="v0_3", data_sharing="share_processed_data",
                   filter_frequency=kinovel.FilterFrequencyDefault())


@pytest.fixture
def subject(fake, service):
    fake.route("GET", API + "/subjects/", body_json={"subjects": [p.subject(id=7)]})
    (subject,) = service.subject_list()
    fake.reset()
    return subject


def script_service(fake, trial_ids=("trial-1",)):
    """Routes every request of an import to a plain success; the trials the
    record requests create get the ids given, in order."""
    fake.route("GET", API + "/sessions/new/", body_json=[p.session(id=NEW, trials=[])])
    fake.route("GET", f"{API}/sessions/{NEW}/set_metadata/", body_json=p.session(id=NEW, trials=[]))
    fake.route("PATCH", f"{API}/sessions/{NEW}/", body_json=p.session(id=NEW, trials=[]))
    fake.route("GET", f"{API}/sessions/{NEW}/set_subject/", body_json=p.session(id=NEW, trials=[]))
    fake.route("GET", f"{API}/sessions/{NEW}/record/",
               responses=[{"body_json": p.trial(id=t, session=NEW, status="recording", videos=[])}
                          for t in trial_ids])
    fake.route("PATCH", path_regex=API + "/activities/[^/]+/", body_json=p.trial(session=NEW))
    fake.route("POST", API + "/videos/", status=201, body_json={"id": "v"})
    fake.route("POST", f"{API}/sessions/{NEW}/permanent_remove/", body_json=None)
    fake.route("GET", f"{API}/sessions/{NEW}/", body_json=p.session(
        id=NEW, trials=[p.trial(id=t, session=NEW) for t in trial_ids]))


def video(url, device="cam-0", parameters=None):
    return {"video": url, "device_id": device, "parameters": {"rotation": 0} if parameters is None else parameters}


def run_import(service, subject, activities, **kwargs):
    """The import's result and the status reports, as (class name, fields)."""
    reports = []

    def callback(status):
        fields = {name: getattr(status, name) for name in ("session_id", "trial", "uploaded", "total")
                  if hasattr(status, name)}
        reports.append((type(status).__name__, fields))

    text = activities if isinstance(activities, str) else json.dumps(activities)
    with call_deadline(DEADLINE_S):
        session = service.import_session(text, subject, status_callback=callback, **kwargs)
    return session, reports


def line(entry):
    return f"{entry['method']} {entry['path']}"


def opening(session_settings=True):
    """The requests before the first activity."""
    lines = [f"GET {API}/sessions/new/", "GET " + API + f"/sessions/{NEW}/set_metadata/?"]
    lines.append(lines[1] if session_settings else f"PATCH {API}/sessions/{NEW}/")
    return lines + [f"GET {API}/sessions/{NEW}/set_subject/?subject_id=7"]


@pytest.mark.real_pauses
def test_whole_import_in_order(fake, second_fake, service, subject):
    script_service(fake, trial_ids=("trial-1", "trial-2"))
    second_fake.route("GET", "/media/a.mov", body="video a")
    fake.route("GET", "/media/b.mov", body="video b")  # on the service's own origin
    second_fake.route("GET", "/media/n.mov", body="neutral video")
    # The neutral trial is polled until "done"; a poll after that gets an error.
    fake.route("GET", API + "/activities/trial-2/", responses=[
        {"body_json": p.trial(id="trial-2", session=NEW, status="processing")},
        {"body_json": p.trial(id="trial-2", session=NEW, status="done")},
        {"status": 418}])
    meta = {"settings": {"augmentermodel": "v0.3", "coreengine": "old", "datasharing": "x", "framerate": "60"},
            "subject": {"id": 7}}
    activities = [
        {"name": "jump & land", "activity_type": "counter_movement_jump", "meta": {"notes": "ok", "knee": [1, 2]},
         "videos": [video(second_fake.origin + "/media/a.mov", "cam-a", "raw text"),
                    video(fake.origin + "/media/b.mov", "cam-b", {"z": 1, "a": [True, None]})]},
        {"name": "Neutral", "meta": None, "videos": [video(second_fake.origin + "/media/n.mov", "cam-n")]},
    ]
    session, reports = run_import(service, subject, activities, session_meta_json=json.dumps(meta),
                                  session_config=SimpleNamespace(**GOOD_CONFIG))  # ignored: metadata wins

    assert session.id == NEW and [a.id for a in session.activities] == ["trial-1", "trial-2"]
    log = fake.requests()
    lines = [line(e) for e in log]
    assert lines[0] == f"GET {API}/sessions/new/"
    assert lines[1].startswith(f"GET {API}/sessions/{NEW}/set_metadata/?")  # create_session's own
    assert lines[2:4] == [f"PATCH {API}/sessions/{NEW}/", f"GET {API}/sessions/{NEW}/set_subject/?subject_id=7"]
    trial_1, trial_2 = f"{API}/activities/trial-1/", f"{API}/activities/trial-2/"
    assert lines[4:7] == [
        f"GET {API}/sessions/{NEW}/record/?name=jump%20%26%20land&activity_type=8",
        f"PATCH {trial_1}", f"PATCH {trial_1}"]
    # The two transfers run together: only b's download comes before b's upload.
    assert sorted(lines[7:10]) == [f"GET /media/b.mov", f"POST {API}/videos/", f"POST {API}/videos/"]
    assert lines[10:] == [
        f"PATCH {trial_1}",
        f"GET {API}/sessions/{NEW}/record/?name=Neutral",  # untyped: no settings either
        f"POST {API}/videos/", f"PATCH {trial_2}", f"GET {trial_2}", f"GET {trial_2}",
        f"GET {API}/sessions/{NEW}/"]
    # A one-second pause before each trial's processing is asked for, and one between two polls.
    waited = [lines[i] for i in range(1, len(log)) if log[i]["time"] - log[i - 1]["time"] >= 1.0]
    assert waited == [f"PATCH {trial_1}", f"PATCH {trial_2}", f"GET {trial_2}"]

    bodies = [e["json"] for e in log if e["method"] == "PATCH"]
    assert bodies == [
        {"meta": {"settings": {"coreengine": "v0.3", "framerate": "60"}, "subject": {"id": 7}}},
        {"meta": {"notes": "ok", "knee": [1, 2]}},
        {"settings_framerate": "60", "settings_filter_frequency": "default"},
        {"status": "reprocess"},
        {"status": "stopped"}]
    assert log[2]["body_text"] == ('{"meta":{"settings":{"coreengine":"v0.3","framerate":"60"},'
                                   '"subject":{"id":7}}}')  # compact, keys in byte order

    forms = sorted([{part["name"]: (part["text"], part["filename"], part["content_type"]) for part in e["form"]}
                    for e in log if e["path"] == API + "/videos/"], key=lambda f: f["device_id"][0])
    assert forms == [
        {"trial": ("trial-1", None, None), "device_id": ("cam-a", None, None), "parameters": ("raw text", None, None),
         "video": ("video a", "video.mov", "video/quicktime")},
        {"trial": ("trial-1", None, None), "device_id": ("cam-b", None, None),
         "parameters": ('{"a":[true,null],"z":1}', None, None), "video": ("video b", "video.mov", "video/quicktime")},
        {"trial": ("trial-2", None, None), "device_id": ("cam-n", None, None),
         "parameters": ('{"rotation":0}', None, None), "video": ("neutral video", "video.mov", "video/quicktime")}]
    # The key goes to the service only, never with a video download, even on the service's origin.
    downloads = [e for e in log + second_fake.requests() if e["path"].startswith("/media/")]
    assert len(downloads) == 3 and not any("x-api-key" in e["headers"] for e in downloads)
    assert all(e["headers"]["x-api-key"] == "kv_test_key" for e in log if e["path"].startswith(API))

    assert reports == [
        ("ImportStatusCreatingSession", {}),
        ("ImportStatusCreatedSession", {"session_id": NEW}),
        ("ImportStatusUploadingVideo", {"trial": "jump & land", "uploaded": 0, "total": 2}),
        ("ImportStatusUploadingVideo", {"trial": "jump & land", "uploaded": 1, "total": 2}),
        ("ImportStatusUploadingVideo", {"trial": "jump & land", "uploaded": 2, "total": 2}),
        ("ImportStatusUploadingVideo", {"trial": "Neutral", "uploaded": 0, "total": 1}),
        ("ImportStatusUploadingVideo", {"trial": "Neutral", "uploaded": 1, "total": 1}),
        ("ImportStatusProcessing", {}),
    ]


@pytest.mark.parametrize("config, expected", [
    (None, DEFAULT_SETTINGS),
    (SimpleNamespace(framerate="fps_240", opensim_model="lai_uhlrich_2022", scaling_setup="any_pose",
                     core_engine="v0_2", data_sharing="share_no_data", filter_frequency=kinovel.FilterFrequencyHz(9)),
     {"settings_data_sharing": ["Share no data"], "settings_scaling_setup": ["any_pose"],
      "settings_framerate": ["240"], "settings_openSimModel": ["LaiUhlrich2022"],
      "settings_coreengine_model": ["v0.2"], "settings_filter_frequency": ["9"]}),
])
def test_empty_import_configures_the_session(fake, service, subject, config, expected):
    script_service(fake)
    session, reports = run_import(service, subject, [], session_config=config)
    assert session.id == NEW
    log = fake.requests()
    assert [e["path"].split("?")[0] for e in log] == [
        f"{API}/sessions/new/", f"{API}/sessions/{NEW}/set_metadata/", f"{API}/sessions/{NEW}/set_metadata/",
        f"{API}/sessions/{NEW}/set_subject/", f"{API}/sessions/{NEW}/"]
    assert log[1]["query"] == DEFAULT_SETTINGS and log[2]["query"] == expected
    assert reports == [("ImportStatusCreatingSession", {}), ("ImportStatusCreatedSession", {"session_id": NEW})]


@pytest.mark.parametrize("meta, sent", [
    # Without a settings object nothing changes.
    ({"augmentermodel": "v0.3", "datasharing": 1}, {"augmentermodel": "v0.3", "datasharing": 1}),
    ({"settings": ["augmentermodel"]}, {"settings": ["augmentermodel"]}),
    ([1, "two"], [1, "two"]),
    (None, None),
    ({"settings": {"augmentermodel": {"v": [1]}, "datasharing": None, "other": 2.5}},
     {"settings": {"coreengine": {"v": [1]}, "other": 2.5}}),
])
def test_session_metadata_normalisation(fake, service, subject, meta, sent):
    script_service(fake)
    run_import(service, subject, [], session_meta_json=json.dumps(meta))
    (patch,) = [e for e in fake.requests() if e["method"] == "PATCH"]
    assert patch["path"] == f"{API}/sessions/{NEW}/" and patch["json"] == {"meta": sent}
    assert sum("/set_metadata/" in e["path"] for e in fake.requests()) == 1


@pytest.mark.parametrize("framerate", [60, None, {"fps": "60"}])
def test_typed_activity_without_framerate_text_gets_no_settings(fake, service, subject, framerate):
    script_service(fake)
    meta = {"settings": {"framerate": framerate}}
    run_import(service, subject, [{"name": "run", "activity_type": "sprint", "videos": []}],
               session_meta_json=json.dumps(meta))
    assert [e["json"] for e in fake.requests() if e["path"] == f"{API}/activities/trial-1/"] == [
        {"status": "reprocess"}]


def test_unnamed_activity_without_videos(fake, service, subject):
    script_service(fake, trial_ids=("trial-1", "trial-2"))
    session, reports = run_import(service, subject, [{"videos": []}, {"name": None, "videos": []}])
    records = [e for e in fake.requests() if "/record/" in e["path"]]
    assert [e["path"] for e in records] == [f"{API}/sessions/{NEW}/record/?name=Transferred%20Activity"] * 2
    assert reports[2:] == [("ImportStatusUploadingVideo",
                            {"trial": "Transferred Activity", "uploaded": 0, "total": 0})] * 2
    assert [e["json"] for e in fake.requests() if e["method"] == "PATCH"] == [{"status": "reprocess"}] * 2


@pytest.mark.parametrize("name, waited", [
    ("neutral", True), ("CALIBRATION", True), ("nEuTrAl", True),
    ("walking", False), ("neutral ", False), ("calibration-2", False),
    ("CALİBRATION", False),  # dotted capital I lower-cases to "i" plus a combining dot
])
def test_which_trials_are_stopped_and_waited_for(fake, service, subject, name, waited):
    script_service(fake)
    fake.route("GET", API + "/activities/trial-1/", responses=[
        {"body_json": p.trial(id="trial-1", session=NEW, status="done")}, {"status": 418}])
    _, reports = run_import(service, subject, [{"name": name, "videos": []}])
    patches = [e["json"] for e in fake.requests() if e["method"] == "PATCH"]
    polls = [e for e in fake.requests() if line(e) == f"GET {API}/activities/trial-1/"]
    assert patches == [{"status": "stopped" if waited else "reprocess"}]
    assert len(polls) == (1 if waited else 0)
    assert (reports[-1] == ("ImportStatusProcessing", {})) == waited


@pytest.mark.parametrize("removal", [{"body_json": None}, {"status": 404}, {"drop": True}])
def test_trial_in_error_removes_the_session(fake, service, subject, removal):
    script_service(fake, trial_ids=("trial-1", "trial-2"))
    fake.route("GET", API + "/activities/trial-1/", responses=[
        {"body_json": p.trial(id="trial-1", session=NEW, status="processing")},
        {"body_json": p.trial(id="trial-1", session=NEW, status="error")},
        {"status": 418}])
    fake.route("POST", f"{API}/sessions/{NEW}/permanent_remove/", **removal)
    with pytest.raises(kinovel.KinovelError) as info:
        run_import(service, subject, [{"name": "Calibration", "videos": []}, {"name": "next", "videos": []}])
    assert type(info.value) is kinovel.KinovelError
    assert str(info.value) == "Internal error: Trial 'Calibration' processing failed"
    log = fake.requests()
    removals = [e for e in log if e["path"] == f"{API}/sessions/{NEW}/permanent_remove/"]
    assert removals and all(e["method"] == "POST" and e["body_text"] == "null" for e in removals)
    assert line(log[-1]).startswith(f"POST {API}/sessions/{NEW}/permanent_remove/")
    assert sum("/record/" in e["path"] for e in log) == 1  # the next activity never starts


def test_failed_transfer_abandons_the_others_and_stops_the_import(fake, second_fake, service, subject):
    script_service(fake, trial_ids=("trial-1", "trial-2"))
    second_fake.route("GET", "/media/missing.mov", status=404)
    second_fake.route("GET", "/media/slow.mov", body="slow", delay_ms=3000)
    activities = [{"name": "one", "videos": [video(second_fake.origin + "/media/slow.mov", "cam-s"),
                                             video(second_fake.origin + "/media/missing.mov", "cam-m")]},
                  {"name": "two", "videos": []}]
    with pytest.raises(kinovel.NotFoundError, match=r"^HTTP error: Client error \(status 404\)$"):
        run_import(service, subject, activities)
    lines = [line(e) for e in fake.requests()]
    # No upload at all: the slow download was dropped rather than waited for.
    assert lines[-1] == f"GET {API}/sessions/{NEW}/record/?name=one"
    assert sorted(e["path"] for e in second_fake.requests()) == ["/media/missing.mov", "/media/slow.mov"]


def test_a_slow_download_does_not_hold_back_another_upload(fake, second_fake, service, subject):
    script_service(fake)
    delay_s = 3
    second_fake.route("GET", "/media/slow.mov", body="slow", delay_ms=delay_s * 1000)
    second_fake.route("GET", "/media/quick.mov", body="quick")
    _, reports = run_import(service, subject, [{"name": "two cams", "videos": [
        video(second_fake.origin + "/media/slow.mov", "cam-slow"),
        video(second_fake.origin + "/media/quick.mov", "cam-quick")]}])
    (slow_download,) = [e for e in second_fake.requests() if e["path"] == "/media/slow.mov"]
    uploads = {e["form"][1]["text"]: e for e in fake.requests() if e["path"] == API + "/videos/"}
    # Both clocks are the same machine's monotonic clock (the fakes are local processes).
    assert uploads["cam-quick"]["time"] < slow_download["time"] + delay_s
    assert uploads["cam-slow"]["time"] >= slow_download["time"] + delay_s
    assert [r[1]["uploaded"] for r in reports[2:]] == [0, 1, 2]


@pytest.mark.parametrize("url", ["file:///etc/hostname", "ftp://127.0.0.1/v.mov"])
def test_video_urls_other_than_http_are_refused(fake, service, subject, url):
    script_service(fake)
    with pytest.raises(kinovel.NetworkError, match="^Network error: Other network error: "):
        run_import(service, subject, [{"name": "x", "videos": [video(url)]}])
    assert not any(e["path"] == API + "/videos/" for e in fake.requests())


@pytest.mark.parametrize("text", [
    "{not json", '{"videos": []}', '[{"name": "x"}]', '[{"videos": [{"video": "http://a/v", "parameters": 1}]}]',
    '[{"videos": [{"video": "http://a/v", "device_id": "d"}]}]',
    '[{"activity_type": "CounterMovementJump", "videos": []}]', '[{"name": 3, "videos": []}]',
])
def test_invalid_activities_document_sends_and_reports_nothing(fake, service, subject, text):
    script_service(fake)
    with pytest.raises(kinovel.KinovelError) as info:
        run_import(service, subject, text)
    assert type(info.value) is kinovel.KinovelError
    assert str(info.value).startswith("Internal error: Invalid activities JSON: ")
    assert fake.requests() == []


def test_invalid_session_metadata_fails_after_the_session_exists(fake, service, subject):
    script_service(fake)
    reports = []
    with call_deadline(DEADLINE_S), pytest.raises(kinovel.KinovelError) as info:
        service.import_session("[]", subject, None, "{'single': 'quotes'}", reports.append)
    assert str(info.value).startswith("Internal error: Invalid session_meta_json: ")
    assert [type(r).__name__ for r in reports] == ["ImportStatusCreatingSession", "ImportStatusCreatedSession"]
    assert [e["path"].split("?")[0] for e in fake.requests()] == [
        f"{API}/sessions/new/", f"{API}/sessions/{NEW}/set_metadata/"]


class Recorder:
    """A session_config that records which attributes are read."""

    def __init__(self, read, **values):
        self.__dict__["_read"] = read
        self.__dict__.update(values)

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_read").append(name)
        return object.__getattribute__(self, name)


ORDER = ["framerate", "opensim_model", "scaling_setup", "core_engine", "data_sharing", "filter_frequency"]


@pytest.mark.parametrize("overrides, missing, exc, message, read", [
    ({}, "filter_frequency", AttributeError, "filter_frequency", ORDER),
    ({}, "framerate", AttributeError, "framerate", ORDER[:1]),
    ({"framerate": "fps_30"}, "opensim_model", ValueError, "^Invalid value: fps_30$", ORDER[:1]),
    ({"core_engine": 2}, None, TypeError, "^argument 'core_engine': ", ORDER[:4]),
    ({"filter_frequency": 6}, None, ValueError,
     "^filter_frequency must be FilterFrequencyDefault or FilterFrequencyHz$", ORDER),
])
def test_session_config_attributes_are_read_in_order(fake, service, subject, overrides, missing, exc, message, read):
    values = {**GOOD_CONFIG, **overrides}
    if missing:
        del values[missing]
    seen = []
    with pytest.raises(exc, match=message):
        service.import_session("[]", subject, Recorder(seen, **values))
    assert seen == read
    assert fake.requests() == []


@pytest.mark.parametrize("make_args, message", [
    (lambda subject: (b"[]", subject), "^argument 'activities_json': "),
    (lambda subject: ("[]", 7), "^argument 'subject': "),
    (lambda subject: ("[]", subject, None, b"{}"), "^argument 'session_meta_json': "),
])
def test_argument_types(fake, service, subject, make_args, message):
    with pytest.raises(TypeError, match=message):
        service.import_session(*make_args(subject))
    assert fake.requests() == []


def test_without_callback_and_with_a_failing_one(fake, service, subject):
    script_service(fake)
    with call_deadline(DEADLINE_S):
        assert service.import_session("[]", subject).id == NEW
        assert service.import_session(activities_json="[]", subject=subject, status_callback=lambda s: 1 / 0).id == NEW


@pytest.mark.parametrize("stop_at, last_request", [
    ("ImportStatusCreatingSession", None),  # nothing sent at all
    ("ImportStatusProcessing", f"PATCH {API}/activities/trial-1/"),  # the polling never starts
])
def test_ctrl_c_in_the_callback_ends_the_import(fake, service, subject, stop_at, last_request):
    script_service(fake)
    fake.route("GET", API + "/activities/trial-1/", body_json=p.trial(id="trial-1", session=NEW, status="done"))
    reports = []

    def callback(status):
        reports.append(type(status).__name__)
        if reports[-1] == stop_at:
            raise KeyboardInterrupt

    with call_deadline(DEADLINE_S), pytest.raises(KeyboardInterrupt):
        service.import_session('[{"name": "neutral", "videos": []}]', subject, status_callback=callback)
    assert reports[-1] == stop_at
    lines = [line(e) for e in fake.requests()]
    assert (lines[-1] if lines else None) == last_request
    with call_deadline(DEADLINE_S):
        assert service.import_session("[]", subject).id == NEW  # the object is still usable


def test_registration_signature_and_docstring():
    methods = [name for name in vars(kinovel.KinovelService) if not name.startswith("_")]
    assert methods.index("import_session") == methods.index("prepare_archive") - 1
    method = kinovel.KinovelService.import_session
    assert method.__text_signature__ == (
        "($self, activities_json, subject, session_config=None, session_meta_json=None, status_callback=None)")
    assert method.__doc__ == (
        "Import a set of activities into Kinovel.\n\n"
        "Creates a new session, downloads each video from the activities JSON array,\n"
        "uploads them, triggers server processing and polls until every activity is\n"
        "ready. Returns the newly created session.\n\n"
        "# Errors\n\nReturns a `KinovelError` subclass on network or API failure.")
