"""The sandbox as a process, over plain HTTP: its command line, its key,
its answers to bad and hostile requests, and the capture, import and upload
endpoints end to end."""
import http.client
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import uuid
from urllib.parse import urlsplit

import pytest

from kinovel.sandbox import Sandbox
from kinovel.sandbox.launcher import ChildServer
from kinovel.sandbox.process import child_environment
from kinovel.sandbox.server import MAX_BODY


class Client:
    def __init__(self, base_url, api_key):
        split = urlsplit(base_url)
        self.host, self.port, self.api_key = split.hostname, split.port, api_key

    def raw(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, answer.getheader("Content-Type"), answer.read()
        finally:
            connection.close()

    def call(self, method, path, body=None, *, expect=(200,), headers=None):
        headers = {"x-api-key": self.api_key, **(headers or {})}
        if body is not None and not isinstance(body, bytes):
            body, headers["Content-Type"] = json.dumps(body).encode(), "application/json"
        status, _, data = self.raw(method, path, body, headers)
        assert status in expect, (method, path, status, data)
        return json.loads(data) if data else None

    def download(self, url):
        split = urlsplit(url)
        assert (split.hostname, split.port) == (self.host, self.port)
        status, _, data = self.raw("GET", split.path)  # no key: the address is the permission
        assert status == 200
        return data


@pytest.fixture(scope="module")
def sandbox():
    with Sandbox(speed=50, seed=1, cameras=3) as running:
        yield running


@pytest.fixture
def client(sandbox):
    return Client(sandbox.base_url, sandbox.api_key)


def multipart(fields, file_field, filename, data, content_type="application/octet-stream"):
    boundary = uuid.uuid4().hex
    chunks = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
              for k, v in fields.items()]
    chunks.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{file_field}"; '
                  f'filename="{filename}"\r\nContent-Type: {content_type}\r\n\r\n'.encode() + data + b"\r\n")
    chunks.append(f"--{boundary}--\r\n".encode())
    return b"".join(chunks), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


# -- the process ---------------------------------------------------------------

@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_prints_its_address_and_key_first_and_exits_cleanly_on_signals(stop_signal):
    process = subprocess.Popen([sys.executable, "-m", "kinovel.sandbox", "--port", "0", "--speed", "10"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_environment())
    try:
        first, second = process.stdout.readline().decode(), process.stdout.readline().decode()
        assert re.fullmatch(r"KINOVEL_BASE_URL=http://127\.0\.0\.1:[1-9][0-9]*\n", first)
        assert re.fullmatch(r"KINOVEL_API_KEY=kv_[0-9a-f]{32}\n", second)
        client = Client(first.strip().split("=", 1)[1], second.strip().split("=", 1)[1])
        assert client.call("GET", "/sessions/valid/") == []
        process.send_signal(stop_signal)
        assert process.wait(timeout=10) == 0
        assert process.stderr.read() == b""
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("before", [
    {"KINOVEL_BASE_URL": "https://staging.example/api/v2", "NO_PROXY": "internal.example", "no_proxy": None},
    {"KINOVEL_BASE_URL": None, "NO_PROXY": None, "no_proxy": "lab.example"},
], ids=["set", "unset"])
def test_overlapping_sandboxes_set_and_restore_the_environment(monkeypatch, before):
    for name, value in before.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    with Sandbox(speed=10) as first:
        assert Client(first.base_url, first.api_key).call("GET", "/subjects/") == {"subjects": []}
        second = Sandbox(speed=10).__enter__()  # opened, then left open past the first, as by another thread
    try:
        assert os.environ["KINOVEL_BASE_URL"] == second.base_url
        assert os.environ["NO_PROXY"].split(",") == [v for v in (before["NO_PROXY"], "127.0.0.1") if v]
        if before["no_proxy"]:
            assert os.environ["no_proxy"] == before["no_proxy"] + ",127.0.0.1"
    finally:
        second.__exit__(None, None, None)
    assert {name: os.environ.get(name) for name in before} == before


def test_a_database_keeps_data_and_key_across_restarts(tmp_path):
    db = tmp_path / "state.db"
    with Sandbox(db=db) as first:
        client = Client(first.base_url, first.api_key)
        subject = client.call("POST", "/subjects/", {"first_name": "Kai", "last_name": "Ito", "height": 1.7},
                              expect=(201,))
        session = client.call("GET", "/sessions/new/")[0]
    with Sandbox(db=db) as second:
        assert second.api_key == first.api_key
        client = Client(second.base_url, second.api_key)
        assert client.call("GET", "/subjects/")["subjects"][0]["id"] == subject["id"]
        assert client.call("GET", f"/sessions/{session['id']}/")["id"] == session["id"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["state.db"]


# -- refusals --------------------------------------------------------------------

def _multipart_head(length):
    return (b"POST /results/ HTTP/1.1\r\nx-api-key: KEY\r\nContent-Type: multipart/form-data; boundary=b0undary"
            b"\r\nContent-Length: %d\r\n\r\n" % length)


_FORM = (b'--b0undary\r\nContent-Disposition: form-data; name="trial"\r\n\r\nTRIAL\r\n'
         b'--b0undary\r\nContent-Disposition: form-data; name="tag"\r\n\r\nimu\r\n'
         b'--b0undary\r\nContent-Disposition: form-data; name="media"; filename="a.bin"\r\n\r\n'
         + b"x" * 3000 + b"\r\n")
_CUT_FORM = _FORM[:1000]  # what arrived of a body announced whole


def _subject_post(body, extra=b""):
    return (b"POST /subjects/ HTTP/1.1\r\nx-api-key: KEY\r\nContent-Type: application/json\r\n" + extra
            + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def _chunked_subject(chunks):
    return b"POST /subjects/ HTTP/1.1\r\nx-api-key: KEY\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks


_NAMED = b'{"first_name": "Eve", "last_name": "X", '
_SUBJECT = _NAMED + b'"weight": 60}'

# (request as sent, KEY and TRIAL standing for the sandbox's key and an
# activity's id; whether the client then stops sending; expected status).
# The client that keeps its side open waits for an answer it must get before
# it sends the body it announced.
BAD_REQUESTS = {
    "no key": (b"GET /sessions/valid/ HTTP/1.1\r\n\r\n", True, 401),
    "wrong key": (b"GET /sessions/valid/ HTTP/1.1\r\nx-api-key: kv_wrong\r\n\r\n", True, 401),
    "no key, body never read": (
        b"POST /subjects/ HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n", False, 401),
    "no key, refused before 100-continue": (
        b"POST /results/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 60000000\r\n\r\n", False, 401),
    "unknown path": (b"GET /no/such/path/ HTTP/1.1\r\nx-api-key: KEY\r\n\r\n", True, 404),
    "unknown session": (b"GET /sessions/00000000-0000-4000-8000-000000000000/ HTTP/1.1\r\nx-api-key: KEY\r\n\r\n",
                        True, 404),
    "wrong method": (b"DELETE /subjects/ HTTP/1.1\r\nx-api-key: KEY\r\n\r\n", True, 405),
    "path not UTF-8": (b"GET /sessions/%ff%fe/ HTTP/1.1\r\nx-api-key: KEY\r\n\r\n", True, 400),
    "query not a number": (b"GET /activities/?subject_id=x HTTP/1.1\r\nx-api-key: KEY\r\n\r\n", True, 400),
    "media outside its folder, no key": (b"GET /media/../../etc/passwd HTTP/1.1\r\n\r\n", True, 401),
    "media outside its folder": (b"GET /media/../../etc/passwd HTTP/1.1\r\nx-api-key: KEY\r\n\r\n", True, 404),
    "media, encoded dots": (b"GET /media/%2e%2e/passwd HTTP/1.1\r\n\r\n", True, 404),
    "media, unknown token": (b"GET /media/unknown-token/kinematics.mot HTTP/1.1\r\n\r\n", True, 404),
    "not JSON": (_subject_post(b"{not json"), True, 400),
    "JSON nested too deep": (_subject_post(b"[" * 100_000 + b"]" * 100_000), True, 400),
    "JSON NaN": (_subject_post(_NAMED + b'"weight": NaN}'), True, 400),
    "JSON Infinity": (_subject_post(_NAMED + b'"height": Infinity}'), True, 400),
    "JSON -Infinity": (_subject_post(_NAMED + b'"height": -Infinity}'), True, 400),
    "JSON 1e999": (_subject_post(_NAMED + b'"weight": 1e999}'), True, 400),
    "JSON lone surrogate": (_subject_post(b'{"first_name": "\\ud800", "last_name": "X"}'), True, 400),
    "form that is plain text": (b"POST /videos/ HTTP/1.1\r\nx-api-key: KEY\r\nContent-Length: 4\r\n\r\ntext", True, 400),
    "request line garbage": (b"GARBAGE\r\n\r\n", True, 400),
    "Content-Length x": (_subject_post(b"{}").replace(b"Content-Length: 2", b"Content-Length: x"), True, 400),
    "Content-Length -5": (_subject_post(b"{}").replace(b"Content-Length: 2", b"Content-Length: -5"), True, 400),
    "Content-Length 1_0": (_subject_post(b'{"a": "b"}').replace(b"Length: 10", b"Length: 1_0"), True, 400),
    "Content-Length +2": (_subject_post(b"{}").replace(b"Content-Length: 2", b"Content-Length: +2"), True, 400),
    "Content-Length twice": (_subject_post(b"{}", b"Content-Length: 2\r\n"), True, 400),
    "Content-Length and chunked": (_subject_post(b"{}", b"Transfer-Encoding: chunked\r\n"), True, 400),
    "Transfer-Encoding xchunked": (_chunked_subject(b"2\r\n{}\r\n0\r\n\r\n").replace(b": chunked", b": xchunked"),
                                   True, 400),
    "chunk size 0x2": (_chunked_subject(b"0x2\r\n{}\r\n0\r\n\r\n"), True, 400),
    "chunk size zz": (_chunked_subject(b"zz\r\n"), True, 400),
    "chunk longer than its size": (_chunked_subject(b"1\r\n{}\r\n0\r\n\r\n"), True, 400),
    "Content-Length not reached": (_multipart_head(len(_FORM) + 14) + _CUT_FORM, True, 400),
    "chunked, no last chunk": (
        _chunked_subject(b"%x\r\n" % len(_SUBJECT) + _SUBJECT + b"\r\n"), True, 400),
    "multipart, no closing boundary": (_multipart_head(len(_FORM)) + _FORM, True, 400),
    "body above the limit": (_multipart_head(MAX_BODY + 1), True, 413),
    "body above the limit, refused before 100-continue": (
        _multipart_head(MAX_BODY + 1).replace(b"\r\n\r\n", b"\r\nExpect: 100-continue\r\n\r\n"), False, 413),
    "chunked body above the limit": (
        b"POST /results/ HTTP/1.1\r\nx-api-key: KEY\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % (MAX_BODY + 1),
        True, 413),
    "target too long": (b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\n\r\n", True, 414),
    "too many headers": (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 200 + b"\r\n", True, 431),
}


@pytest.fixture(scope="module")
def trial_id(sandbox):
    client = Client(sandbox.base_url, sandbox.api_key)
    session = client.call("GET", "/sessions/new/")[0]
    return client.call("GET", f"/sessions/{session['id']}/record/?name=target")["id"]


def exchange(client, data, stop_sending=True):
    """Sends raw bytes; returns the status and JSON body of the first answer
    (an interim "100 Continue" included)."""
    with socket.create_connection((client.host, client.port), timeout=10) as connection:
        connection.sendall(data)
        if stop_sending:
            connection.shutdown(socket.SHUT_WR)
        with connection.makefile("rb") as answer:
            status = int(answer.readline().split()[1])
            headers = http.client.parse_headers(answer)
            assert headers["Content-Type"] == "application/json"
            return status, json.loads(answer.read(int(headers["Content-Length"])))


def stored(client, trial):
    return (client.call("GET", "/subjects/"), client.call("GET", "/sessions/valid/"),
            client.call("GET", f"/activities/{trial}/")["results"])


@pytest.mark.parametrize("name", BAD_REQUESTS)
def test_bad_requests_are_refused_store_nothing_and_the_next_is_served(client, trial_id, name):
    data, stop_sending, status = BAD_REQUESTS[name]
    data = data.replace(b"KEY", client.api_key.encode()).replace(b"TRIAL", trial_id.encode())
    before = stored(client, trial_id)
    got, body = exchange(client, data, stop_sending)
    assert (got, type(body.get("detail"))) == (status, str)
    assert stored(client, trial_id) == before


def test_the_bad_request_table_holds_requests_the_sandbox_would_take_whole(client, trial_id):
    """The cut-short and malformed cases differ from requests that are served
    only where they claim to: mended, each is stored."""
    key, trial = client.api_key.encode(), trial_id.encode()
    form = (_FORM + b"--b0undary--\r\n").replace(b"TRIAL", trial)
    good = [_multipart_head(len(form)) + form, _subject_post(_NAMED + b'"weight": 99}'),
            _chunked_subject(b"%x\r\n" % len(_SUBJECT) + _SUBJECT + b"\r\n0\r\n\r\n")]
    for data in good:
        assert exchange(client, data.replace(b"KEY", key))[0] == 201


@pytest.fixture
def strict_sandbox(request):
    """A sandbox with short head time-outs and room for two connections."""
    head_timeout, max_connections = request.param
    child = ChildServer([sys.executable, "-m", "kinovel.sandbox", "--port", "0", "--watch-stdin",
                         "--head-timeout", str(head_timeout), "--max-connections", str(max_connections)],
                        banner_lines=2, name="sandbox", env=child_environment())
    values = dict(line.partition("=")[::2] for line in child.start())
    yield Client(values["KINOVEL_BASE_URL"], values["KINOVEL_API_KEY"])
    child.stop()


def _closed_by_peer(connection):
    try:
        return select.select([connection], [], [], 0)[0] != [] and connection.recv(4096) == b""
    except ConnectionError:
        return True


@pytest.mark.parametrize("strict_sandbox", [(1.0, 2)], indirect=True)
def test_slow_and_silent_heads_lose_their_connection_and_lock_nobody_out(strict_sandbox):
    client = strict_sandbox
    silent = socket.create_connection((client.host, client.port))
    slow = socket.create_connection((client.host, client.port))
    head = b"GET /subjects/ HTTP/1.1\r\nX-Slow: " + b"a" * 40 + b"\r\n\r\n"
    sent = 0
    try:
        # Both take the two places; the slow one sends a byte every 0.2 s,
        # which kept the connection under the old per-read time-out.
        while sent < len(head) and not _closed_by_peer(slow):
            try:
                slow.send(head[sent:sent + 1])
            except ConnectionError:
                break
            sent += 1
            time.sleep(0.2)
        assert sent < len(head), "the whole head was taken at a byte per 0.2 s"
        deadline = time.monotonic() + 30
        while not _closed_by_peer(silent):
            assert time.monotonic() < deadline, "a connection that sends nothing is kept"
            time.sleep(0.05)
    finally:
        silent.close()
        slow.close()
    wait_until_served(client)


@pytest.mark.parametrize("strict_sandbox", [(30.0, 2)], indirect=True)
def test_a_connection_above_the_cap_is_answered_503(strict_sandbox):
    client = strict_sandbox
    held = [http.client.HTTPConnection(client.host, client.port, timeout=10) for _ in range(2)]
    try:
        for connection in held:  # kept open after their answers
            connection.request("GET", "/subjects/", headers={"x-api-key": client.api_key})
            assert connection.getresponse().read() == b'{"subjects":[]}'
        status, content_type, body = client.raw("GET", "/subjects/", headers={"x-api-key": client.api_key})
        assert (status, content_type) == (503, "application/json") and "detail" in json.loads(body)
    finally:
        for connection in held:
            connection.close()
    wait_until_served(client)


def wait_until_served(client):
    """A place frees up a moment after its connection closes."""
    deadline = time.monotonic() + 30
    while client.raw("GET", "/subjects/", headers={"x-api-key": client.api_key})[0] != 200:
        assert time.monotonic() < deadline, "the places of closed connections never came back"
        time.sleep(0.05)


def test_a_body_at_the_limit_is_read(client):
    session = client.call("GET", "/sessions/new/")[0]
    trial = client.call("GET", f"/sessions/{session['id']}/record/?name=big")
    data = b"x" * (100 * 1024 * 1024)  # the largest file the SDK uploads
    body, headers = multipart({"trial": trial["id"], "tag": "big"}, "media", "data.bin", data)
    client.call("POST", "/results/", body, headers=headers, expect=(201,))
    (result,) = client.call("GET", f"/activities/{trial['id']}/")["results"]
    assert len(client.download(result["media"])) == len(data)


# -- the workflows behind the capture, import and upload methods ---------------------

def test_camera_calibration_over_http(client):
    session = client.call("GET", "/sessions/new/")[0]["id"]
    client.call("GET", f"/sessions/{session}/set_metadata/?cb_rows=5&cb_cols=4&cb_square=35&cb_placement=Perpendicular")
    trial = client.call("GET", f"/sessions/{session}/record/?name=calibration")
    seen = []
    while not seen or seen[-1][0] != "done":
        image = client.call("GET", f"/sessions/{session}/calibration_img/")
        status = client.call("GET", f"/sessions/{session}/status/")
        current = client.call("GET", f"/activities/{trial['id']}/")
        missing = sum(v["video"] is None for v in current["videos"])
        seen.append((image["status"], current["status"], missing, status["n_videos_uploaded"]))
        time.sleep(0.05)
        assert len(seen) < 200
    stages = [s for i, s in enumerate(seen) if i == 0 or seen[i - 1][0] != s[0]]
    assert [s[0] for s in stages] == ["recording", "uploading", "processing", "done"]
    assert stages[1][1] == "stopped" and stages[1][2] > 0 and stages[1][3] == 3 - stages[1][2]
    assert stages[2][1] == "processing" and stages[2][2] == 0
    assert client.call("GET", f"/sessions/{session}/get_n_calibrated_cameras/") == {"data": 3}


def test_import_over_http(client):
    """Session, metadata, subject, a trial per activity with its uploaded videos,
    processing, and the result read back through the session."""
    subject = client.call("POST", "/subjects/", {"first_name": "Lu", "last_name": "", "height": 1.6},
                          expect=(201,))
    session = client.call("GET", "/sessions/new/")[0]["id"]
    meta = client.call("PATCH", f"/sessions/{session}/", {"meta": {"settings": {"framerate": "60"}}})
    assert meta["meta"] == {"settings": {"framerate": "60"}}
    client.call("GET", f"/sessions/{session}/set_subject/?subject_id={subject['id']}")
    trial = client.call("GET", f"/sessions/{session}/record/?name=Squat%201&activity_type=6")
    assert trial["name"] == "Squat 1" and trial["activity_type"] == {"id": 6}
    client.call("PATCH", f"/activities/{trial['id']}/", {"settings_framerate": "60",
                                                        "settings_filter_frequency": "default"})
    for device in ("cam-a", "cam-b"):
        body, headers = multipart({"trial": trial["id"], "device_id": device, "parameters": '{"fps":60}'},
                                  "video", "video.mov", device.encode() * 100, "video/quicktime")
        client.call("POST", "/videos/", body, headers=headers, expect=(201,))
    assert client.call("PATCH", f"/activities/{trial['id']}/", {"status": "reprocess"})["status"] == "processing"
    deadline = time.monotonic() + 10
    while client.call("GET", f"/activities/{trial['id']}/")["status"] != "done":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    read_back = client.call("GET", f"/sessions/{session}/")
    assert read_back["subject"] == subject["id"]
    (done,) = read_back["trials"]
    assert [client.download(v["video"]) for v in done["videos"]] == [b"cam-a" * 100, b"cam-b" * 100]
    by_subject = client.call("GET", f"/activities/?subject_id={subject['id']}&offset=0&limit=10&created_at=desc")
    assert [t["id"] for t in by_subject["results"]] == [trial["id"]]
    # A failed import removes its session.
    assert client.call("POST", f"/sessions/{session}/permanent_remove/", None) is not None
    client.call("GET", f"/sessions/{session}/", expect=(404,))


def test_external_results_upload_with_201_and_download_unchanged(client):
    session = client.call("GET", "/sessions/new/")[0]["id"]
    trial = client.call("GET", f"/sessions/{session}/record/?name=run")
    data = bytes(range(256)) * 4
    body, headers = multipart({"trial": trial["id"], "tag": "imu"}, "media", "data.binary", data)
    client.call("POST", "/results/", body, headers=headers, expect=(201,))
    (result,) = client.call("GET", f"/activities/{trial['id']}/")["results"]
    assert result["tag"] == "imu" and client.download(result["media"]) == data
    body, headers = multipart({"trial": "no-such-trial", "tag": "imu"}, "media", "data.csv", b"1")
    client.call("POST", "/results/", body, headers=headers, expect=(404,))
