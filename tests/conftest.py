import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService  # noqa: E402
import kinovel  # noqa: E402
import payloads  # noqa: E402


# --- pauses -------------------------------------------------------------------
# The SDK's retry back-off (0.5, 1, 2 s) and its one-second polling pause would
# make up most of the suite's time. Every service object made during the run
# (child processes included) uses short ones through the extension's private
# variables, unless its test is marked `real_pauses`. To run the whole suite
# at the real pauses, set both variables to "" beforehand.
PAUSE_VARIABLES = ("_KINOVEL_RETRY_DELAY_MS", "_KINOVEL_POLL_INTERVAL_MS")
os.environ.setdefault("_KINOVEL_RETRY_DELAY_MS", "5")
os.environ.setdefault("_KINOVEL_POLL_INTERVAL_MS", "20")


def pytest_configure(config):
    config.addinivalue_line("markers", "real_pauses: the SDK's own retry and polling pauses, "
                                       "for tests of where and how long it waits")
    # A development run against the staged, uninstalled package has no entry
    # point for the sandbox's pytest plugin: it is registered here instead
    # (its fixture and its marker), as an installed package registers it.
    if not config.pluginmanager.has_plugin("kinovel_sandbox"):
        from kinovel.sandbox import pytest_plugin

        config.pluginmanager.register(pytest_plugin, "kinovel_sandbox")


@pytest.fixture(autouse=True)
def _pauses(request, monkeypatch):
    # Autouse, so it runs before the fixtures that make service objects.
    if request.node.get_closest_marker("real_pauses"):
        for name in PAUSE_VARIABLES:
            monkeypatch.delenv(name, raising=False)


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
