"""The sandbox as a process, over plain HTTP: its command line, its key,
its answers to bad and hostile requests, and the capture, import and upload
endpoints end to end."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import uuid
from urllib.parse import urlsplit

import pytest

from kinovel.sandbox import Sandbox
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
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_child_env())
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


def _child_env():
    import kinovel

    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(kinovel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    return env


def test_sandbox_sets_and_restores_the_base_url(monkeypatch):
    monkeypatch.setenv("KINOVEL_BASE_URL", "https://staging.example/api/v2")
    with Sandbox(speed=10) as sandbox:
        assert os.environ["KINOVEL_BASE_URL"] == sandbox.base_url
        assert Client(sandbox.base_url, sandbox.api_key).call("GET", "/subjects/") == {"subjects": []}
    assert os.environ["KINOVEL_BASE_URL"] == "https://staging.example/api/v2"
    monkeypatch.delenv("KINOVEL_BASE_URL")
    with Sandbox(speed=10):
        pass
    assert "KINOVEL_BASE_URL" not in os.environ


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

@pytest.mark.parametrize("method, path, headers, body, status", [
    ("GET", "/sessions/valid/", {}, None, 401),
    ("GET", "/sessions/valid/", {"x-api-key": "kv_wrong"}, None, 401),
    ("GET", "/no/such/path/", "key", None, 404),
    ("GET", "/sessions/00000000-0000-4000-8000-000000000000/", "key", None, 404),
    ("DELETE", "/subjects/", "key", None, 405),
    ("POST", "/subjects/", "key", b"{not json", 400),
    ("POST", "/subjects/", "key", b"[" * 100_000 + b"]" * 100_000, 400),
    ("POST", "/videos/", "key", b"plain text", 400),
    ("GET", "/activities/?subject_id=x", "key", None, 400),
    ("GET", "/sessions/%ff%fe/", "key", None, 400),
    ("GET", "/media/../../etc/passwd", {}, None, 401),
    ("GET", "/media/../../etc/passwd", "key", None, 404),
    ("GET", "/media/%2e%2e/passwd", {}, None, 404),
    ("GET", "/media/unknown-token/kinematics.mot", {}, None, 404),
])
def test_refusals_answer_json_with_the_right_status(client, method, path, headers, body, status):
    if headers == "key":
        headers = {"x-api-key": client.api_key}
    got, content_type, data = client.raw(method, path, body, headers)
    assert got == status
    assert content_type == "application/json" and "detail" in json.loads(data)


def raw_exchange(client, data):
    with socket.create_connection((client.host, client.port), timeout=10) as connection:
        connection.sendall(data)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
        return answer


@pytest.mark.parametrize("request_bytes, status", [
    (b"GARBAGE\r\n\r\n", b"400"),
    (b"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", b"400"),
    (b"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", b"400"),
    (b"POST /subjects/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", b"400"),
    (b"POST /results/ HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (MAX_BODY + 1), b"413"),
    (b"POST /results/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % (MAX_BODY + 1), b"413"),
    (b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\n\r\n", b"414"),
    (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 200 + b"\r\n", b"431"),
])
def test_malformed_and_oversized_requests_are_refused_and_the_server_lives_on(client, request_bytes, status):
    answer = raw_exchange(client, request_bytes)
    assert answer.split(b" ", 2)[1] == status
    assert client.call("GET", "/subjects/")["subjects"] is not None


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
