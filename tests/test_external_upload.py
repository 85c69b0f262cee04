"""add_motion_data_to_activity through the fake service."""
import pytest

import kinovel
import payloads as p
from call_deadline import call_deadline

RESULTS = "/api/v2/results/"
LIMIT = 104857600


@pytest.fixture
def activity(fake, service):
    fake.route("GET", "/api/v2/activities/t-1/", body_json=p.trial(id="t-1", results=[]))
    activity = service.fetch_activity("t-1")
    fake.reset()
    return activity


def tagged(tag, data=b"1,2\n", extension="csv"):
    return kinovel.ExternalResultFile.tagged(tag, extension, data)


def uploads(fake):
    return [e for e in fake.requests() if e["path"] == RESULTS]


def test_files_are_posted_as_forms_then_the_activity_is_read_back(fake, service, activity):
    fake.route("POST", RESULTS, status=201, body_json={"id": 1})
    fake.route("GET", "/api/v2/activities/t-1/", body_json=p.trial(
        id="t-1", results=[p.result(5, "acme-imu", "https://media.example/imu.csv")]))
    payload = bytes(range(256)) * 3  # every byte value, CR and LF included
    refreshed = service.add_motion_data_to_activity(activity, [
        tagged("acme-imu", payload), tagged("acme-force", b'{"n": 1}', "json"),
        kinovel.ExternalResultFile("acme-raw", "dat", bytearray(b"\x00raw"))])

    assert [r.tag for r in refreshed.results] == ["acme-imu"]
    sent = uploads(fake)
    assert all(e["method"] == "POST" and e["headers"]["x-api-key"] == "kv_test_key" for e in sent)
    forms = sorted(([(part["name"], part["filename"], part["content_type"], part["data"]) for part in e["form"]]
                    for e in sent), key=lambda form: form[1][3])
    assert forms == [
        [("trial", None, None, b"t-1"), ("tag", None, None, b"acme-force"),
         ("media", "data.json", "application/octet-stream", b'{"n": 1}')],
        [("trial", None, None, b"t-1"), ("tag", None, None, b"acme-imu"),
         ("media", "data.csv", "application/octet-stream", payload)],
        [("trial", None, None, b"t-1"), ("tag", None, None, b"acme-raw"),
         ("media", "data.dat", "application/octet-stream", b"\x00raw")],
    ]
    # The read-back comes after every upload.
    assert [e["path"] for e in fake.requests()][3:] == ["/api/v2/activities/t-1/"]


def test_tags_close_to_reserved_ones_are_accepted(fake, service, activity):
    fake.route("POST", RESULTS, status=201, body_json={})
    fake.route("GET", "/api/v2/activities/t-1/", body_json=p.trial(id="t-1"))
    tags = ["ik_result", "data", "reports", "analysis_function_result", "IK_RESULTS", "x_data_", "_reports"]
    service.add_motion_data_to_activity(activity, [tagged(tag) for tag in tags])
    assert sorted(e["form"][1]["text"] for e in uploads(fake)) == sorted(tags)


@pytest.mark.parametrize("files, message", [
    ([], "files must not be empty"),
    *[([tagged("acme"), tagged(tag)], f"tag '{tag}' is reserved") for tag in (
        "ik_results", "cmj_report", "x_data", "_data", "analysis_function_result:7", "analysis_function_result:",
        "video-sync", "calibration_parameters_options", "visualizerTransforms-json")],
    # The rules apply in order: reserved before empty, empty before size, size before duplicates.
    ([tagged("marker_data", b"")], "tag 'marker_data' is reserved"),
    ([tagged("acme", b"")], "file data for tag 'acme' must not be empty"),
    ([tagged("acme", b"x"), tagged("big", bytes(LIMIT + 1))], "file for tag 'big' exceeds the 100 MB per-file limit"),
    ([tagged("acme", b"x", "csv"), tagged("acme", b"y", "json")],
     "duplicate tag 'acme': each MotionDataType may appear at most once"),
    # A fault in the third file stops the first two as well.
    ([tagged("a"), tagged("b"), tagged("a_report")], "tag 'a_report' is reserved"),
])
def test_invalid_lists_fail_before_anything_is_sent(fake, service, activity, files, message):
    fake.route("POST", RESULTS, status=201, body_json={})
    with pytest.raises(kinovel.KinovelError) as info:
        service.add_motion_data_to_activity(activity, files)
    assert type(info.value) is kinovel.KinovelError
    assert str(info.value) == "Invalid input: " + message
    assert fake.requests() == []


@pytest.mark.parametrize("files, exc, message", [
    ("not a list", TypeError, "argument 'files': "),
    ([tagged("acme"), b"raw"], TypeError, "argument 'files': 'bytes' object is not an instance of 'ExternalResultFile'"),
])
def test_files_argument_types(fake, service, activity, files, exc, message):
    with pytest.raises(exc, match="^" + message):
        service.add_motion_data_to_activity(activity, files)
    assert fake.requests() == []


@pytest.mark.parametrize("status, exc, message", [
    (200, kinovel.KinovelError, "HTTP error: Server error (status 200)"),  # only 201 is success
    (500, kinovel.KinovelError, "HTTP error: Server error (status 500)"),
    (404, kinovel.NotFoundError, "HTTP error: Client error (status 404)"),
])
def test_upload_status_rule_without_retries(fake, service, activity, status, exc, message):
    fake.route("POST", RESULTS, status=status, body_json={})
    with pytest.raises(exc) as info:
        service.add_motion_data_to_activity(activity, [tagged("acme")])
    assert type(info.value) is exc and str(info.value) == message
    assert [e["path"] for e in fake.requests()] == [RESULTS]  # one attempt, no read-back


def test_first_failed_upload_ends_the_call_at_once(fake, service, activity):
    # The first upload to arrive is held for ten minutes, the second fails:
    # the call must give up the held one instead of waiting for it.
    fake.route("POST", RESULTS, responses=[{"status": 201, "delay_ms": 600_000}, {"status": 400}])
    with call_deadline(60), pytest.raises(kinovel.KinovelError, match=r"^HTTP error: Client error \(status 400\)$"):
        service.add_motion_data_to_activity(activity, [tagged("a"), tagged("b")])
    assert len(uploads(fake)) == 2
    # The service object is usable again right away.
    fake.route("GET", "/api/v2/activities/t-1/", body_json=p.trial(id="t-1"))
    assert service.fetch_activity("t-1").id == "t-1"


def test_the_file_object_can_be_reused_after_the_call(fake, service, activity):
    fake.route("POST", RESULTS, status=201, body_json={})
    fake.route("GET", "/api/v2/activities/t-1/", body_json=p.trial(id="t-1"))
    data = b"payload kept by the file object"
    file = tagged("acme", data)
    del data
    for _ in range(2):
        service.add_motion_data_to_activity(activity, [file])
    assert [e["form"][2]["data"] for e in uploads(fake)] == [b"payload kept by the file object"] * 2


def test_tag_and_extension_cannot_add_or_break_a_part(fake, service, activity):
    fake.route("POST", RESULTS, status=201, body_json={})
    fake.route("GET", "/api/v2/activities/t-1/", body_json=p.trial(id="t-1"))
    injected = '\r\nContent-Disposition: form-data; name="tag"\r\n\r\nhijack'
    tag = 'acme"' + injected
    service.add_motion_data_to_activity(activity, [kinovel.ExternalResultFile(tag, 'csv"' + injected, b"x")])
    (upload,) = uploads(fake)
    assert [part["name"] for part in upload["form"]] == ["trial", "tag", "media"]
    assert upload["form"][1]["text"] == tag  # a field's value travels as it is
    media = upload["form"][2]
    assert media["filename"].startswith("data.csv") and "\r" not in media["filename"]
    assert media["data"] == b"x"
