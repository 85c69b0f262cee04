"""The fake API the other suites rely on: scripting, logging and transport behaviour."""
import http.client
import os
import json
import time

import pytest

from fake_service import pattern_bytes


def call(fake, method, path, body=None, headers=None, connection=None):
    own = connection is None
    connection = connection or http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        if own:
            connection.close()


def test_responses_are_served_in_order_and_the_last_repeats(fake):
    fake.route("GET", "/api/v2/sessions/", responses=[
        {"status": 503},
        {"status": 200, "body_json": {"n": 1}, "headers": {"X-Trace": "a"}},
    ])
    answers = [call(fake, "GET", "/api/v2/sessions/") for _ in range(3)]
    assert [status for status, _, _ in answers] == [503, 200, 200]
    _, headers, body = answers[1]
    assert json.loads(body) == {"n": 1}
    assert headers["Content-Type"] == "application/json"
    assert headers["X-Trace"] == "a"
    assert headers["Content-Length"] == str(len(body))


def test_matching_by_method_query_regex_and_newest_route_first(fake):
    fake.route("GET", "/api/v2/trials/", body="any query")
    fake.route("GET", "/api/v2/trials/", query="session_id=7", body="session 7")
    fake.route("GET", path_regex=r"/api/v2/trials/[0-9a-f-]+/", body="one trial")
    fake.route("GET", path_regex=r"/api/v2/trials/abc-1/", body="overridden")

    assert call(fake, "GET", "/api/v2/trials/?session_id=7")[2] == b"session 7"
    assert call(fake, "GET", "/api/v2/trials/?session_id=8")[2] == b"any query"
    assert call(fake, "GET", "/api/v2/trials/abc-1/")[2] == b"overridden"
    assert call(fake, "GET", "/api/v2/trials/abc-2/")[2] == b"one trial"
    status, _, body = call(fake, "POST", "/api/v2/trials/", body=b"{}")
    assert (status, json.loads(body)) == (404, {"detail": "no route"})
    # Unmatched requests are logged too; control calls never are.
    assert [r["method"] for r in fake.requests()] == ["GET"] * 4 + ["POST"]


def test_log_records_request_details(fake):
    fake.route("POST", "/api/v2/subjects/", status=201, body_json={"id": 3})
    call(fake, "POST", "/api/v2/subjects/?a=1&a=2&b=", body=json.dumps({"name": "Zoë"}).encode(),
         headers={"X-Api-Key": "k", "Content-Type": "application/json"})
    call(fake, "POST", "/api/v2/subjects/", body=b"\xff\x00")
    first, second = fake.requests()
    assert first["path"] == "/api/v2/subjects/?a=1&a=2&b="
    assert first["query"] == {"a": ["1", "2"], "b": [""]}
    assert first["headers"]["x-api-key"] == "k"
    assert first["json"] == {"name": "Zoë"}
    assert first["body_text"] == '{"name": "Zo\\u00eb"}'
    assert first["form"] is None
    assert second["body"] == b"\xff\x00"
    assert second["body_text"] is None and second["json"] is None
    assert first["time"] <= second["time"] <= time.monotonic()


def test_delay_holds_back_the_answer(fake):
    fake.route("GET", "/slow", delay_ms=300, body="late")
    started = time.monotonic()
    assert call(fake, "GET", "/slow")[2] == b"late"
    assert time.monotonic() - started >= 0.3


def test_drop_closes_the_connection_without_an_answer(fake):
    fake.route("GET", "/gone", drop=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(fake, "GET", "/gone")
    assert len(fake.requests()) == 1


def test_body_size_streams_the_deterministic_pattern(fake):
    size = 3 * 64 * 1024 + 17  # several streamed pieces plus a ragged end
    fake.route("GET", "/big", body_size=size)
    _, headers, body = call(fake, "GET", "/big")
    assert headers["Content-Length"] == str(size)
    assert body == pattern_bytes(size)
    assert body[251:253] == b"\x00\x01" and body[-1] == (size - 1) % 251


def test_multipart_parts_are_split_byte_exact(fake):
    boundary = "----b0und4ry"
    binary = b"\r\n--" + boundary.encode()[:6] + b"\x00\xff\r\n\r\n"  # looks like markup, is data
    body = (
        f"--{boundary}\r\n"
        'Content-Disposition: form-data; name="trial"\r\n\r\n'
        "abc-1\r\n"
        f"--{boundary}\r\n"
        'Content-Disposition: form-data; name="video_file"; filename="cam 1.mp4"\r\n'
        "Content-Type: video/mp4\r\n\r\n"
    ).encode() + binary + f"\r\n--{boundary}--\r\n".encode()
    call(fake, "POST", "/api/v2/videos/", body=body,
         headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    (entry,) = fake.requests()
    field, upload = entry["form"]
    assert (field["name"], field["filename"], field["content_type"], field["text"]) == ("trial", None, None, "abc-1")
    assert (upload["name"], upload["filename"], upload["content_type"]) == ("video_file", "cam 1.mp4", "video/mp4")
    assert upload["data"] == binary and upload["text"] is None


def test_connection_ids_show_keep_alive_reuse(fake):
    fake.route("GET", "/ping", body="pong")
    connection = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
    try:
        for _ in range(2):
            assert call(fake, "GET", "/ping", connection=connection)[2] == b"pong"
    finally:
        connection.close()
    call(fake, "GET", "/ping")
    ids = [r["connection_id"] for r in fake.requests()]
    assert ids[0] == ids[1] != ids[2]


def test_bad_route_scripts_are_refused(fake):
    with pytest.raises(RuntimeError, match="path"):
        fake.route("GET", body="no path")
    with pytest.raises(RuntimeError, match="at most one"):
        fake.route("GET", "/x", body="a", body_json={})


def test_fixtures_give_two_origins_and_point_the_sdk_at_the_first(fake, second_fake):
    assert os.environ["KINOVEL_BASE_URL"] == fake.base_url == fake.origin + "/api/v2"
    assert fake.origin != second_fake.origin
    second_fake.route("GET", "/file", body="elsewhere")
    assert call(second_fake, "GET", "/file")[2] == b"elsewhere"
    assert fake.requests() == []
