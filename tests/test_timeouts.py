"""KINOVEL_TIMEOUT: a stalled server fails the request, a slow one that keeps
sending does not."""
import json
import socket
import threading
import time

import pytest

import kinovel
import payloads as p


def silent_listener():
    """A socket that completes connections (the kernel does) and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener


def pending_connections(listener):
    listener.setblocking(False)
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        connection.close()
        count += 1


def test_a_server_that_never_answers_times_out_after_the_retries(monkeypatch):
    with silent_listener() as listener:
        monkeypatch.setenv("KINOVEL_BASE_URL", f"http://127.0.0.1:{listener.getsockname()[1]}/api/v2")
        monkeypatch.setenv("KINOVEL_TIMEOUT", "1")
        service = kinovel.KinovelService("kv_test_key")
        with pytest.raises(kinovel.NetworkError) as info:
            service.get_session("s")
        assert str(info.value) == "Network error: Request timeout"
        assert pending_connections(listener) == 4  # the first attempt and three retries


class DribblingServer(threading.Thread):
    """Answers one request with a session whose first bytes come one at a time."""

    def __init__(self, body, dribbled, pause):
        super().__init__(daemon=True)
        self.body, self.dribbled, self.pause = body, dribbled, pause
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.dribble_seconds = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}/api/v2"

    def run(self):
        connection, _ = self.listener.accept()
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                request += connection.recv(4096)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               b"Content-Length: %d\r\n\r\n" % len(self.body))
            started = time.monotonic()
            for i in range(self.dribbled):
                connection.sendall(self.body[i:i + 1])
                time.sleep(self.pause)
            self.dribble_seconds = time.monotonic() - started
            connection.sendall(self.body[self.dribbled:])


def test_an_answer_that_keeps_coming_is_not_cut(monkeypatch):
    body = json.dumps(p.session(id="dribbled")).encode()
    server = DribblingServer(body, dribbled=10, pause=0.3)
    server.start()
    monkeypatch.setenv("KINOVEL_BASE_URL", server.base_url)
    monkeypatch.setenv("KINOVEL_TIMEOUT", "1")
    session = kinovel.KinovelService("kv_test_key").get_session("dribbled")
    server.join(10)
    assert session.id == "dribbled"
    assert server.dribble_seconds >= 3.0  # longer than the time-out, in steps shorter than it


@pytest.mark.parametrize("value", [
    "abc", "-1", "+5", "1e3", "inf", "nan", " 5", "5 ", "1,5", ".", "1.2.3", "0x10", "5s",
])
def test_invalid_timeouts_are_refused_at_construction(fake, monkeypatch, value):
    monkeypatch.setenv("KINOVEL_TIMEOUT", value)
    with pytest.raises(kinovel.KinovelError) as info:
        kinovel.KinovelService("kv_test_key")
    assert type(info.value) is kinovel.KinovelError
    assert str(info.value).startswith("Invalid KINOVEL_TIMEOUT")
    assert fake.requests() == []


@pytest.mark.parametrize("value, roomy", [
    ("0", True), ("2.5", True), ("300", True), ("7.", True), ("", True), ("99999999999999999999", True),
    (".5", False), ("0.0001", False),
])
def test_valid_timeouts_are_accepted(fake, monkeypatch, value, roomy):
    monkeypatch.setenv("KINOVEL_TIMEOUT", value)
    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    service = kinovel.KinovelService("kv_test_key")
    if roomy:  # long enough (or off) for a call on a loaded machine
        assert service.get_session("s").id == "s"
