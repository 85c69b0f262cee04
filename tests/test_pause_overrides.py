"""The retry back-off at its real length, and the private variables that
shorten it and the polling pause for this suite."""
import pytest

import kinovel
import payloads as p

SESSION = "/api/v2/sessions/s/"


def retried_session(fake):
    fake.route("GET", SESSION, [{"status": 503}] * 3 + [{"body_json": p.session(id="s")}])
    assert kinovel.KinovelService("kv_test_key").get_session("s").id == "s"
    times = [e["time"] for e in fake.requests() if e["path"] == SESSION]
    assert len(times) == 4
    return [later - earlier for earlier, later in zip(times, times[1:])]


@pytest.mark.real_pauses
def test_retries_wait_half_a_second_then_double(fake):
    gaps = retried_session(fake)
    assert [gap >= least for gap, least in zip(gaps, (0.5, 1.0, 2.0))] == [True] * 3, gaps


def test_a_shorter_base_delay_keeps_the_doubling(fake, monkeypatch):
    monkeypatch.setenv("_KINOVEL_RETRY_DELAY_MS", "100")
    gaps = retried_session(fake)
    assert [gap >= least for gap, least in zip(gaps, (0.1, 0.2, 0.4))] == [True] * 3, gaps


@pytest.mark.parametrize("name", ["_KINOVEL_RETRY_DELAY_MS", "_KINOVEL_POLL_INTERVAL_MS"])
@pytest.mark.parametrize("value", ["abc", "-1", "1.5", " 5", "60001"])
def test_invalid_values_are_refused_at_construction(fake, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(kinovel.KinovelError) as info:
        kinovel.KinovelService("kv_test_key")
    assert type(info.value) is kinovel.KinovelError
    assert str(info.value) == f"Invalid {name}: expected whole milliseconds from 0 to 60000"
