"""Result downloads (motion and analysis data) through the fake service."""
import json
import pathlib
import sys

import pytest

import kinovel
import payloads as p

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "core" / "tests" / "fixtures" / "motion"
TRC = (FIXTURES / "walk.trc").read_bytes()
TRC_CSV = (FIXTURES / "walk.csv").read_bytes()
MOT = (FIXTURES / "gait.mot").read_bytes()
MOT_CSV = (FIXTURES / "gait.csv").read_bytes()


def activity_with(fake, service, results, activity_type=8):
    """An Activity whose results point at the fake's /files/ paths."""
    fake.route("GET", "/api/v2/activities/t/", body_json=p.trial(
        id="t", activity_type=activity_type,
        results=[p.result(i, tag, None if path is None else fake.origin + path) for i, (tag, path) in enumerate(results)]))
    activity = service.fetch_activity("t")
    fake.reset()
    return activity


def downloads(fake):
    return [e["path"] for e in fake.requests()]


def test_marker_file_is_downloaded_once_for_raw_and_csv(fake, service):
    activity = activity_with(fake, service, [("marker_data", "/files/markers.trc")])
    fake.route("GET", "/files/markers.trc", body_b64=__import__("base64").b64encode(TRC).decode())
    # The CSV is made from the body before the raw types take it (the last one without a copy).
    items = service.motion_data_for_activity(
        activity, [kinovel.MotionDataType.MARKERS_TRC, "markers_csv", kinovel.MotionDataType.tagged("marker_data")])
    assert [(i.type, i.data) for i in items] == [("markers_trc", TRC), ("markers_csv", TRC_CSV),
                                                 ("marker_data", TRC)]
    assert downloads(fake) == ["/files/markers.trc"]
    assert fake.requests()[0]["headers"]["x-api-key"] == "kv_test_key"
    assert all(type(i.data) is bytes and i.data is i.data for i in items)  # one object, not a copy per read
    data = items[-1].data
    del items
    assert sys.getrefcount(data) == 2  # the record held the only other reference, and let it go


def test_kinematics_conversion_and_silent_drops(fake, service):
    activity = activity_with(fake, service, [
        ("ik_results", "/files/ik.mot"), ("opensim_model", None), ("opensim_model", "/files/late.osim"),
        ("visualizerTransforms-json", "/files/missing.json"), ("acme-sensor", "/files/acme.bin")])
    fake.route("GET", "/files/ik.mot", body_b64=__import__("base64").b64encode(MOT).decode())
    fake.route("GET", "/files/missing.json", status=404)
    fake.route("GET", "/files/acme.bin", body="\x00\x01raw")
    items = service.motion_data_for_activity(activity, (
        "kinematics_csv", "kinematics_mot", "model", "animation", "markers_trc",
        kinovel.MotionDataType.tagged("acme-sensor"), "kinematics_csv"))
    by_type = [(i.type, i.data) for i in items]
    assert ("kinematics_csv", MOT_CSV) in by_type and ("kinematics_mot", MOT) in by_type
    assert [t for t, _ in by_type].count("kinematics_csv") == 2  # requested twice, yielded twice
    assert ("acme-sensor", b"\x00\x01raw") in by_type
    assert not {"model", "animation", "markers_trc"} & {t for t, _ in by_type}
    # Each file once: the late opensim_model is never tried, the 404 is retried by nobody.
    assert sorted(downloads(fake)) == ["/files/acme.bin", "/files/ik.mot", "/files/missing.json"]


def test_invalid_mot_yields_nothing_for_its_csv(fake, service):
    activity = activity_with(fake, service, [("ik_results", "/files/ik.mot")])
    fake.route("GET", "/files/ik.mot", body_b64="//5ub3QgVVRGLTg=")  # not UTF-8: conversion fails
    items = service.motion_data_for_activity(activity, ["kinematics_csv", "kinematics_mot"])
    assert [(i.type, i.data) for i in items] == [("kinematics_mot", b"\xff\xfenot UTF-8")]


@pytest.mark.parametrize("data_types, exc, message", [
    ("model", TypeError, "argument 'data_types': "),
    (["kinematics_csv", "fps_60"], ValueError, "Invalid value: fps_60"),
    ([1], TypeError, "argument 'data_types': "),
])
def test_motion_data_type_arguments(fake, service, data_types, exc, message):
    activity = activity_with(fake, service, [("opensim_model", "/files/m.osim")])
    with pytest.raises(exc, match="^" + message):
        service.motion_data_for_activity(activity, data_types)
    assert fake.requests() == []


def test_empty_requests_download_nothing(fake, service):
    activity = activity_with(fake, service, [("opensim_model", "/files/m.osim"), ("cmj_data", "/files/d")])
    assert service.motion_data_for_activity(activity, []) == []
    assert service.analysis_data_for_activity(activity, ()) == []
    assert fake.requests() == []


@pytest.mark.parametrize("activity_type, results, requested, expected", [
    # The activity's own type decides.
    (8, [("cmj_data", "/files/d"), ("cmj_report", "/files/r")], ["report", "data"],
     [("report", "/files/r"), ("data", "/files/d")]),
    # No type: "analysis_function_result:+36" names counter_movement_jump.
    (None, [("analysis_function_result:+36", "/files/m"), ("cmj_data", "/files/d"), ("cmj_report", "/files/r")],
     ["data", "report"], [("data", "/files/d"), ("report", "/files/r")]),
    # No type, no function tag: the first known data tag decides.
    (None, [("sts_report", "/files/r"), ("sts_data", "/files/d")], ["report"], [("report", "/files/r")]),
    # Gait falls back to overground_walking_data.
    (1, [("overground_walking_data", "/files/w")], ["data"], [("data", "/files/w")]),
    # An unknown kind finds neither data nor report.
    (None, [("analysis_function_result:999", "/files/m"), ("x_data", "/files/d")], ["data", "report"], []),
])
def test_analysis_kind_resolution(fake, service, activity_type, results, requested, expected):
    activity = activity_with(fake, service, results, activity_type=activity_type)
    for _, path in results:
        fake.route("GET", path, body=path)
    items = service.analysis_data_for_activity(activity, requested)
    assert [(i.type, i.data) for i in items] == [(t, path.encode()) for t, path in expected]


def test_metrics_member_is_extracted_compactly(fake, service):
    activity = activity_with(fake, service, [("analysis_function_result:36", "/files/metrics.json")])
    document = {"summary": {"ok": True}, "metrics": {"jump_height": 31.5, "a": [1, 2]}}
    fake.route("GET", "/files/metrics.json", body=json.dumps(document, indent=4))
    (item,) = service.analysis_data_for_activity(activity, ["metrics"])
    assert item.type == "metrics"
    assert item.data == b'{"a":[1,2],"jump_height":31.5}'
    assert item.data is item.data

    for body in ['{"summary": 1}', "not json", "[1, 2]"]:
        fake.route("GET", "/files/metrics.json", body=body)
        assert service.analysis_data_for_activity(activity, ["metrics"]) == []
    with pytest.raises(ValueError, match="^Invalid value: summary$"):
        service.analysis_data_for_activity(activity, ["metrics", "summary"])


def test_motion_data_type_enum():
    assert issubclass(kinovel.MotionDataType, str)
    assert [m.value for m in kinovel.MotionDataType] == [
        "animation", "kinematics_mot", "kinematics_csv", "markers_trc", "markers_csv", "model"]
    assert kinovel.MotionDataType.MARKERS_CSV == "markers_csv"
    tagged = kinovel.MotionDataType.tagged("acme")
    assert type(tagged) is kinovel.TaggedMotionDataType and tagged.tag == "acme"
    assert "MotionDataType" in kinovel.__all__ and not hasattr(kinovel._kinovel, "MotionDataType")


def test_download_redirected_onto_the_api_origin_carries_no_key(fake, second_fake, service):
    """A media host steering a result download to an API path gets no authenticated request."""
    media = second_fake.origin + "/media/markers.trc"
    fake.route("GET", "/api/v2/activities/t/", body_json=p.trial(
        id="t", activity_type=8, results=[p.result(0, "marker_data", media)]))
    activity = service.fetch_activity("t")
    fake.reset()
    second_fake.route("GET", "/media/markers.trc", status=302,
                      headers={"Location": fake.base_url + "/sessions/s/stop/"})
    fake.route("GET", "/api/v2/sessions/s/stop/", body_b64=__import__("base64").b64encode(TRC).decode())
    (item,) = service.motion_data_for_activity(activity, ["markers_trc"])
    assert item.data == TRC
    (steered,) = fake.requests()
    assert steered["path"] == "/api/v2/sessions/s/stop/" and "x-api-key" not in steered["headers"]
