"""What the server (or libcurl) said about a failure: the exceptions' status and detail."""
import pickle
import socket
import ssl
import subprocess
import threading

import pytest

import kinovel
import payloads as p
from closed_port import socket_nobody_listens_on

API_KEY = "kv_detail_secret_key"
SESSION = "/api/v2/sessions/s1/"


@pytest.fixture
def service(fake):
    return kinovel.KinovelService(API_KEY)


@pytest.mark.parametrize("answer, exc, message, detail", [
    ({"status": 400, "body_json": {"detail": "start must be a date (YYYY-MM-DD)"}},
     kinovel.KinovelError, "HTTP error: Client error (status 400)", "start must be a date (YYYY-MM-DD)"),
    ({"status": 404, "body_json": {"message": "no such session"}},
     kinovel.NotFoundError, "HTTP error: Client error (status 404)", "no such session"),
    ({"status": 403, "body_json": {"error": "key revoked", "detail": None}},
     kinovel.AuthenticationError, "Network error: User authentication required", "key revoked"),
    ({"status": 422, "body_json": {"detail": [{"loc": ["body", "weight"], "msg": "field required"}]}},
     kinovel.KinovelError, "HTTP error: Client error (status 422)",
     '[{"loc":["body","weight"],"msg":"field required"}]'),
    # No known member: the text itself. Characters are counted, not bytes.
    ({"status": 409, "body": "  " + "é" * 600 + "\n"},
     kinovel.KinovelError, "HTTP error: Client error (status 409)", "é" * 500),
    # A long body is looked at only in part, cut between characters.
    ({"status": 409, "body": "x" + "é" * 40_000},
     kinovel.KinovelError, "HTTP error: Client error (status 409)", "x" + "é" * 499),
    ({"status": 400, "body": '{"code": 7}'}, kinovel.KinovelError, "HTTP error: Client error (status 400)",
     '{"code": 7}'),
    ({"status": 400, "body": ""}, kinovel.KinovelError, "HTTP error: Client error (status 400)", None),
    ({"status": 400, "body_b64": "/wD+AQ=="}, kinovel.KinovelError, "HTTP error: Client error (status 400)", None),
    ({"status": 203, "body_json": {"detail": "not an error text"}},
     kinovel.KinovelError, "HTTP error: Unexpected status code: 203", None),
])
def test_status_and_detail_of_answers(fake, service, answer, exc, message, detail):
    fake.route("GET", SESSION, **answer)
    with pytest.raises(exc) as raised:
        service.get_session("s1")
    assert str(raised.value) == message
    assert raised.value.status == answer["status"]
    assert raised.value.detail == detail


def test_detail_never_holds_the_key_or_a_signed_query(fake, second_fake, service):
    fake.route("GET", SESSION, status=400, body=f"bad key {API_KEY}!")
    with pytest.raises(kinovel.KinovelError) as raised:
        service.get_session("s1")
    assert raised.value.detail == "bad key [redacted]!"

    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    fake.route("GET", "/api/v2/sessions/s/async-download/", body_json={"task_id": "t1"})
    archive = service.prepare_archive(service.get_session("s"), False)
    signed = "/bucket/a.zip?X-Signature=c2lnbmF0dXJl&X-Credential=AKID%2F2026"
    fake.route("GET", "/api/v2/logs/t1/on-ready/", body_json={"url": second_fake.origin + signed})
    second_fake.route("GET", "/bucket/a.zip", status=400,
                      body=f"<Error>No match for {signed} (signature c2lnbmF0dXJl, credential AKID/2026)</Error>")
    with pytest.raises(kinovel.KinovelError) as raised:
        service.archive_data(archive)
    assert raised.value.status == 400
    detail = raised.value.detail
    assert detail.startswith("<Error>No match for /bucket/a.zip?[redacted]")
    assert "c2lnbmF0dXJl" not in detail and "AKID" not in detail


def test_attributes_survive_pickling_and_default_to_none(fake, service):
    fake.route("GET", SESSION, status=400, body_json={"detail": "bad id"})
    with pytest.raises(kinovel.KinovelError) as raised:
        service.get_session("s1")
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), str(copy), copy.status, copy.detail) == (kinovel.KinovelError, str(raised.value), 400, "bad id")
    plain = kinovel.NetworkError("made by hand")
    assert (plain.status, plain.detail) == (None, None)


def test_transport_failure_names_the_proxy_without_its_password(monkeypatch):
    for name in ("no_proxy", "NO_PROXY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KINOVEL_BASE_URL", "http://127.0.0.2:9/api/v2")
    with socket_nobody_listens_on() as port:
        monkeypatch.setenv("http_proxy", f"http://user:proxy-password@127.0.0.1:{port}")
        with pytest.raises(kinovel.NetworkError) as raised:
            kinovel.KinovelService(API_KEY).get_session("s1")
    assert str(raised.value) == "Network error: Cannot connect to host"
    assert raised.value.status is None
    assert f"port {port}" in raised.value.detail  # libcurl did go to the proxy
    assert raised.value.detail.endswith(f"(proxy http://127.0.0.1:{port})")
    assert "proxy-password" not in raised.value.detail


@pytest.fixture
def self_signed_server(tmp_path):
    """An HTTPS server on loopback whose certificate nobody trusts (made now, never kept)."""
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            try:
                with context.wrap_socket(connection, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass  # the client refused the certificate
            finally:
                connection.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    stop.set()
    # Closing alone leaves accept() blocked on Linux; shutting down wakes it.
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    thread.join(timeout=10)
    assert not thread.is_alive()


def test_untrusted_certificate_is_described(self_signed_server, monkeypatch):
    monkeypatch.setenv("KINOVEL_BASE_URL", f"https://127.0.0.1:{self_signed_server}/api/v2")
    with pytest.raises(kinovel.NetworkError) as raised:
        kinovel.KinovelService(API_KEY).get_session("s1")
    assert str(raised.value) == "Network error: Cannot connect to host"
    assert raised.value.status is None
    assert "SSL certificate problem" in raised.value.detail
