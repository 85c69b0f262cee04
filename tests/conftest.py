import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService  # noqa: E402
import kinovel  # noqa: E402
import payloads  # noqa: E402


# --- fake Kinovel API -------------------------------------------------------
# One server process per run; each test starts from an empty script and log.

@pytest.fixture(scope="session")
def fake_server():
    with FakeService() as server:
        yield server


@pytest.fixture
def fake(fake_server, monkeypatch):
    fake_server.reset()
    monkeypatch.setenv("KINOVEL_BASE_URL", fake_server.base_url)
    return fake_server


@pytest.fixture(scope="session")
def _second_fake_server():
    with FakeService() as server:
        yield server


@pytest.fixture
def second_fake(_second_fake_server):
    """Another fake on a different origin, e.g. as a download host."""
    _second_fake_server.reset()
    return _second_fake_server


# --- common objects -----------------------------------------------------------

@pytest.fixture
def service(fake):
    """A service object pointed at the fake (a test module may define its own)."""
    return kinovel.KinovelService("kv_test_key")


@pytest.fixture
def session(fake, service):
    """The payloads' session as the SDK returns it, with the fake's log cleared."""
    fake.route("GET", f"/api/v2/sessions/{payloads.SESSION_ID}/", body_json=payloads.session())
    session = service.get_session(payloads.SESSION_ID)
    fake.reset()
    return session
