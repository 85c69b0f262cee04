"""HTTPS against a real TLS server: nginx on loopback with certificates made
for the run, the SDK pointed at their authority through SSL_CERT_FILE.

The SDK reads SSL_CERT_FILE once per process, so every scenario runs in a
child interpreter of its own and reports what each call gave back."""

import json
import os
import ssl
import subprocess
import sys

import pytest

import payloads
import nginx_process

_unavailable = nginx_process.missing_tools()
if _unavailable:
    pytest.skip(f"no TLS server here: {_unavailable}", allow_module_level=True)

# Each call: [site base URL, new service object?, session id, download its
# videos?]. Each result: the session id (or the videos' sizes), or the
# exception's class name, message and detail.
CLIENT = """
import json, os, sys, kinovel
service, results = None, []
for base_url, new_object, session_id, videos in json.loads(sys.argv[1]):
    if new_object or service is None:
        os.environ["KINOVEL_BASE_URL"] = base_url
        service = kinovel.KinovelService("kv_test_key")
    try:
        session = service.get_session(session_id)
        if videos:
            results.append({"sizes": [len(v) for v in service.videos_for_activity(session.activities[0], "raw")]})
        else:
            results.append({"id": session.id})
    except kinovel.KinovelError as error:
        results.append({"error": type(error).__name__, "message": str(error),
                        "detail": getattr(error, "detail", None)})
print(json.dumps(results))
"""


MEDIA_SESSION_ID = "5e55-media"
VIDEO_BYTES = 256 * 1024


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return nginx_process.TestCertificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def nginx(certificates):
    sites = [
        nginx_process.Site("good", certificates.good),
        # nginx ends these HTTP/2 connections after one answer, without
        # TLS's close_notify.
        nginx_process.Site("one-request", certificates.good, keepalive=False),
        nginx_process.Site("one-request-tls-1.2", certificates.good, protocols=("TLSv1.2",), keepalive=False),
        nginx_process.Site("wrong-host", certificates.wrong_host),
        nginx_process.Site("expired", certificates.expired),
        nginx_process.Site("untrusted", certificates.untrusted),
        nginx_process.Site("tls-1.1", certificates.good, protocols=("TLSv1", "TLSv1.1"), legacy=True),
    ]
    with nginx_process.TlsNginx(sites) as server:
        server.put_json(f"/api/v2/sessions/{payloads.SESSION_ID}/", payloads.session())
        videos = [payloads.video(i, url=f"{server.origin('good')}/media/camera-{i}.mov") for i in range(3)]
        for i in range(3):
            server.put(f"/media/camera-{i}.mov", bytes([i]) * (VIDEO_BYTES + i))
        server.put_json(f"/api/v2/sessions/{MEDIA_SESSION_ID}/",
                        payloads.session(id=MEDIA_SESSION_ID, trials=[payloads.trial(videos=videos)]))
        yield server


@pytest.fixture
def server(nginx):
    nginx.clear_log()
    return nginx


def call(server, certificates, *calls, session_id=payloads.SESSION_ID, videos=False, env=None):
    """Runs get_session (and videos_for_activity) for each (site, new object)
    in a child (with `env` added to its environment); its results."""
    env = {**os.environ, "SSL_CERT_FILE": str(certificates.ca_file), **(env or {})}
    env.pop("KINOVEL_BASE_URL", None)
    plan = [[server.base_url(site), new_object, session_id, videos] for site, new_object in calls]
    done = subprocess.run([sys.executable, "-c", CLIENT, json.dumps(plan)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_a_call_over_https_uses_http2_and_keeps_its_connection(server, certificates):
    results = call(server, certificates, ("good", True), ("good", False), ("good", True))
    assert results == [{"id": payloads.SESSION_ID}] * 3
    logged = server.requests("good")
    assert [entry["protocol"] for entry in logged] == ["HTTP/2.0"] * 3
    assert {entry["tls"] for entry in logged} <= {"TLSv1.2", "TLSv1.3"}
    # One connection for the thread: a second object on it does not
    # handshake again (nothing to resume, the connection is reused).
    assert [entry["reused"] for entry in logged] == ["."] * 3


def test_downloads_take_a_connection_each_while_calls_share_one(server, certificates):
    (result,) = call(server, certificates, ("good", True), session_id=MEDIA_SESSION_ID, videos=True)
    assert result == {"sizes": [VIDEO_BYTES, VIDEO_BYTES + 1, VIDEO_BYTES + 2]}
    protocols = {entry["uri"]: entry["protocol"] for entry in server.requests("good")}
    assert protocols.pop(f"/api/v2/sessions/{MEDIA_SESSION_ID}/") == "HTTP/2.0"
    assert protocols == {f"/media/camera-{i}.mov": "HTTP/1.1" for i in range(3)}


@pytest.mark.parametrize("site, version", [("one-request", "TLSv1.3"), ("one-request-tls-1.2", "TLSv1.2")])
def test_a_new_connection_resumes_the_tls_session(server, certificates, site, version, tmp_path):
    # Each connection is cut off after one answer, the resumed ones too: the
    # session still resumes, on a second object of the thread as well.
    key_log = tmp_path / "keys.log"
    results = call(server, certificates, (site, True), (site, False), (site, True), (site, False),
                   env={"SSLKEYLOGFILE": str(key_log)})
    assert results == [{"id": payloads.SESSION_ID}] * 4
    logged = server.requests(site)
    assert [(entry["protocol"], entry["tls"]) for entry in logged] == [("HTTP/2.0", version)] * 4
    assert [entry["reused"] for entry in logged] == [".", "r", "r", "r"]
    # The sessions' secrets stay in memory, whatever libcurl's debugging aid
    # asks (libcurl opens its file when it starts, but is given nothing).
    assert not key_log.exists() or key_log.read_text() == ""


@pytest.mark.parametrize("site, problem", [
    ("untrusted", "unable to get local issuer certificate"),
    ("wrong-host", "no alternative certificate subject name matches target host name '127.0.0.1'"),
    ("expired", "certificate has expired"),
])
def test_a_certificate_problem_fails_before_any_request(server, certificates, site, problem):
    (result,) = call(server, certificates, (site, True))
    assert result["error"] == "NetworkError"
    assert problem in result["detail"]
    # The handshake failed, so no request (and no API key) reached the server.
    assert server.requests() == []


def test_tls_below_1_2_is_refused(server, certificates):
    # The site does speak TLS 1.1 to a client that allows it.
    assert server.handshake("tls-1.1", ssl.TLSVersion.TLSv1_1, certificates.ca_file) == "TLSv1.1"
    (result,) = call(server, certificates, ("tls-1.1", True))
    assert result["error"] == "NetworkError"
    assert server.requests() == []
