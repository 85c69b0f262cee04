"""kinovel.aio: the asyncio service against the fake service, side by side with the blocking one."""
import asyncio
import inspect
import os
import threading
import time

import pytest

import kinovel
import payloads as p
from kinovel.aio import AsyncKinovelService, wait_for_activities, wait_for_activity
from kinovel.progress import observe

S = f"/api/v2/sessions/{p.SESSION_ID}/"
TRIAL = f"/api/v2/activities/{p.TRIAL_ID}/"


@pytest.fixture
def aservice(fake):
    service = AsyncKinovelService("kv_test_key")
    yield service
    service._close()


def methods_of(cls):
    return {name: getattr(cls, name) for name in dir(cls) if not name.startswith("_")}


def test_the_surface_is_the_blocking_clients():
    blocking = methods_of(kinovel.KinovelService)
    awaitable = {name: m for name, m in methods_of(AsyncKinovelService).items() if name != "aclose"}
    assert awaitable.keys() == blocking.keys()
    for name, method in blocking.items():
        assert inspect.signature(awaitable[name]) == inspect.signature(method), name


def outcome(call):
    try:
        return "ok", repr(call())
    except Exception as error:  # noqa: BLE001 - compared as a whole
        return type(error), str(error), getattr(error, "status", None), getattr(error, "detail", None)


async def async_outcome(call):
    try:
        return "ok", repr(await call())
    except Exception as error:  # noqa: BLE001
        return type(error), str(error), getattr(error, "status", None), getattr(error, "detail", None)


SESSION_ROUTES = [
    ({"body_json": p.session()}, lambda s: s.get_session(p.SESSION_ID)),
    ({"status": 404, "body_json": {"detail": "no such session"}}, lambda s: s.get_session(p.SESSION_ID)),
    ({"status": 503, "body": "down for maintenance"}, lambda s: s.get_session(p.SESSION_ID)),
    ({"body_json": {"id": 1}}, lambda s: s.get_session(p.SESSION_ID)),
    ({"drop": True}, lambda s: s.get_session(p.SESSION_ID)),
    ({"body_json": p.session()}, lambda s: s.get_session(17)),  # refused before sending
    ({"body_json": p.session()}, lambda s: s.get_session()),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("response, call", SESSION_ROUTES)
async def test_results_and_errors_equal_the_blocking_clients(fake, aservice, response, call):
    fake.route("GET", S, **response)
    expected = outcome(lambda: call(kinovel.KinovelService("kv_test_key")))
    sent_by_blocking = [e["path"] for e in fake.requests()]
    fake.reset()
    fake.route("GET", S, **response)
    assert await async_outcome(lambda: call(aservice)) == expected
    # Where the requests went (how often a dropped connection is tried again
    # depends on whether libcurl had it from its pool).
    assert {e["path"] for e in fake.requests()} == set(sent_by_blocking)


@pytest.mark.asyncio
async def test_calls_run_at_once_and_the_loop_keeps_ticking(fake, aservice):
    fake.route("GET", S, body_json=p.session())
    await aservice.get_session(p.SESSION_ID)  # a first connection, as a running program has
    fake.reset()
    fake.route("GET", S, body_json=p.session(), delay_ms=400)
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    ticking = asyncio.create_task(ticker())
    sessions = await asyncio.gather(*(aservice.get_session(p.SESSION_ID) for _ in range(8)))
    ticking.cancel()
    assert [s.id for s in sessions] == [p.SESSION_ID] * 8
    arrivals = sorted(entry["time"] for entry in fake.requests())
    # All eight arrived before the first could have been answered.
    assert len(arrivals) == 8 and arrivals[-1] - arrivals[0] < 0.4
    assert ticks >= 10


async def requests_after(fake, count, seconds=10.0):
    """Waits until the fake has logged `count` requests."""
    deadline = time.monotonic() + seconds
    while len(log := await asyncio.to_thread(fake.requests)) < count:
        assert time.monotonic() < deadline, log
        await asyncio.sleep(0.02)
    return log


def blocking_fetch(fake, path, body):
    fake.route("GET", path, body_json=body)
    service = kinovel.KinovelService("kv_test_key")
    record = service.get_session(p.SESSION_ID) if path == S else service.fetch_activity(p.TRIAL_ID)
    fake.reset()
    return record


def script_stage(fake, stage):
    """Routes for a call that stays in `stage`: the call, and how many requests reach it."""
    if stage == "waiting for the head":
        fake.route("GET", S, body_json=p.session(), delay_ms=3000)
        return (lambda s: s.get_session(p.SESSION_ID)), 1
    if stage == "reading the body":
        trial = blocking_fetch(fake, TRIAL, p.trial(videos=[p.video(0, url=fake.origin + "/media/v0")]))
        fake.route("GET", "/media/v0", body_size=64 << 20, piece_delay_ms=20)
        return (lambda s: s.videos_for_activity(trial, "raw")), 1
    if stage == "retry back-off":
        fake.route("GET", S, status=503)
        return (lambda s: s.get_session(p.SESSION_ID)), 1
    session = blocking_fetch(fake, S, p.session())
    fake.route("GET", S + "set_metadata/", body_json=p.session())
    fake.route("GET", S + "record/", body_json=p.trial(status="recording", videos=[], name="calibration"))
    fake.route("GET", S + "calibration_img/", body_json=p.image("processing"))
    fake.route("GET", S + "status/", body_json=p.session_status())
    fake.route("GET", TRIAL, body_json=p.trial(status="processing", videos=[p.video(0)]))
    board = kinovel.CheckerboardDetails(5, 7, 35, "parallel")
    # One round of polling (image, status, activity), then the pause.
    return (lambda s: s.calibrate_camera(session, board, lambda status: None)), 5


@pytest.mark.asyncio
@pytest.mark.real_pauses
@pytest.mark.parametrize("stage", ["waiting for the head", "reading the body", "retry back-off",
                                   "calibration polling pause"])
async def test_cancellation_abandons_the_operation_at_each_stage(fake, aservice, stage):
    call, reached = script_stage(fake, stage)
    task = asyncio.ensure_future(call(aservice))
    await requests_after(fake, reached)
    await asyncio.sleep(0.2)  # into the body, the back-off or the pause
    started = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert time.monotonic() - started < 0.1
    before = await asyncio.to_thread(fake.requests)
    await asyncio.sleep(1.3)  # longer than the back-off and the polling pause
    assert await asyncio.to_thread(fake.requests) == before
    fake.route("GET", S, body_json=p.session())
    assert (await aservice.get_session(p.SESSION_ID)).id == p.SESSION_ID


@pytest.mark.asyncio
async def test_wait_for_cancels_through_a_timeout(fake, aservice):
    fake.route("GET", S, body_json=p.session(), delay_ms=3000)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(aservice.get_session(p.SESSION_ID), 0.2)
    fake.route("GET", S, body_json=p.session())
    assert (await aservice.get_session(p.SESSION_ID)).id == p.SESSION_ID


@pytest.mark.asyncio
async def test_aclose_abandons_running_calls_and_refuses_new_ones(fake):
    fake.route("GET", S, body_json=p.session(), delay_ms=3000)
    async with AsyncKinovelService("kv_test_key") as service:
        running = asyncio.ensure_future(service.get_session(p.SESSION_ID))
        await requests_after(fake, 1)
    with pytest.raises(RuntimeError, match="closed while the call ran"):
        await running
    await service.aclose()  # again: nothing happens
    with pytest.raises(RuntimeError, match="^AsyncKinovelService is closed$"):
        await service.get_session(p.SESSION_ID)


def test_a_call_needs_a_running_loop(fake):
    service = AsyncKinovelService("kv_test_key")
    with pytest.raises(RuntimeError, match="event loop running"):
        service.get_session(p.SESSION_ID)
    assert fake.requests() == []


@pytest.mark.asyncio
async def test_constructor_follows_the_blocking_rules(fake, monkeypatch):
    for key, error in [("", kinovel.AuthenticationError), ("nope", kinovel.AuthenticationError)]:
        with pytest.raises(error) as blocking:
            kinovel.KinovelService(key)
        with pytest.raises(error) as awaitable:
            AsyncKinovelService(key)
        assert str(awaitable.value) == str(blocking.value)
    monkeypatch.setenv("KINOVEL_TIMEOUT", "soon")
    with pytest.raises(kinovel.KinovelError, match="^Invalid KINOVEL_TIMEOUT"):
        AsyncKinovelService("kv_test_key")
