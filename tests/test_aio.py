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


# --- status callbacks and progress ------------------------------------------------


def script_calibration(fake):
    session = blocking_fetch(fake, S, p.session())
    fake.route("GET", S + "set_metadata/", body_json=p.session())
    fake.route("GET", S + "record/", body_json=p.trial(status="recording", videos=[], name="calibration"))
    fake.route("GET", S + "calibration_img/", responses=[{"body_json": p.image(s)} for s in
                                                        ("processing", "processing", "done")])
    fake.route("GET", S + "status/", body_json=p.session_status())
    fake.route("GET", TRIAL, body_json=p.trial(status="processing", videos=[p.video(0)]))
    fake.route("GET", S + "get_n_calibrated_cameras/", body_json={"data": 2})
    return session, kinovel.CheckerboardDetails(5, 7, 35, "parallel")


@pytest.mark.asyncio
async def test_status_callbacks_run_on_the_loop_thread_and_failures_are_dropped(fake, aservice):
    session, board = script_calibration(fake)
    seen = []

    def callback(status):
        seen.append((type(status).__name__, threading.get_ident()))
        raise ValueError("a failing callback does not disturb the calibration")

    assert await aservice.calibrate_camera(session, board, callback) is None
    assert seen and {thread for _, thread in seen} == {threading.get_ident()}
    assert seen[-1][0] == "CalibrationStatusDone"


def test_ctrl_c_in_a_callback_abandons_the_call_only(fake):
    session, board = script_calibration(fake)

    def callback(status):
        raise KeyboardInterrupt("pressed in the callback")

    async def main():
        service = AsyncKinovelService("kv_test_key")
        other = asyncio.ensure_future(service.get_session(p.SESSION_ID))
        try:
            await service.calibrate_camera(session, board, callback)
        finally:
            assert (await other).id == p.SESSION_ID  # the other call went on
            sent = len(fake.requests())
            await asyncio.sleep(0.2)
            assert len(fake.requests()) == sent

    fake.route("GET", S, body_json=p.session(), delay_ms=100)
    with pytest.raises(KeyboardInterrupt, match="^pressed in the callback$"):
        asyncio.run(main())


@pytest.mark.asyncio
async def test_progress_is_observed_per_task(fake, aservice):
    trials = [blocking_fetch(fake, TRIAL, p.trial(videos=[p.video(i, url=f"{fake.origin}/media/v{i}")]))
              for i in range(2)]
    sizes = [300_000, 500_000]
    for i, size in enumerate(sizes):
        fake.route("GET", f"/media/v{i}", body_size=size)

    async def download(trial):
        reports = []
        with observe(lambda done, total: reports.append((done, total))):
            await aservice.videos_for_activity(trial, "raw")
        return reports

    reports = await asyncio.gather(*(download(trial) for trial in trials))
    for size, seen in zip(sizes, reports):
        assert seen[-1] == (size, size)
        assert all(done <= size for done, _ in seen)


@pytest.mark.asyncio
async def test_an_observer_that_raises_ends_its_call(fake, aservice):
    trial = blocking_fetch(fake, TRIAL, p.trial(videos=[p.video(0, url=f"{fake.origin}/media/v0")]))
    fake.route("GET", "/media/v0", body_size=8 << 20, piece_delay_ms=20)

    def stop(done, total):
        raise LookupError("enough")

    with observe(stop):
        with pytest.raises(LookupError, match="^enough$"):
            await aservice.videos_for_activity(trial, "raw")
    fake.route("GET", S, body_json=p.session())
    assert (await aservice.get_session(p.SESSION_ID)).id == p.SESSION_ID


# --- loops, threads and fork ------------------------------------------------------


async def many_calls_and_a_cancel(service, count=20):
    sessions = await asyncio.gather(*(service.get_session(p.SESSION_ID) for _ in range(count)))
    slow = asyncio.ensure_future(service.get_session("slow"))
    await asyncio.sleep(0.1)
    slow.cancel()
    with pytest.raises(asyncio.CancelledError):
        await slow
    return [s.id for s in sessions]


def test_uvloop_drives_it_too(fake):
    uvloop = pytest.importorskip("uvloop")
    fake.route("GET", S, body_json=p.session())
    fake.route("GET", "/api/v2/sessions/slow/", body_json=p.session(), delay_ms=3000)

    async def main():
        async with AsyncKinovelService("kv_test_key") as service:
            return await many_calls_and_a_cancel(service)

    assert uvloop.run(main()) == [p.SESSION_ID] * 20


def test_objects_on_loops_of_different_threads(fake):
    fake.route("GET", S, body_json=p.session())
    fake.route("GET", "/api/v2/sessions/slow/", body_json=p.session(), delay_ms=3000)
    results = {}

    def run(name):
        async def main():
            async with AsyncKinovelService("kv_test_key") as service:
                return await many_calls_and_a_cancel(service)
        results[name] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n,)) for n in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == {n: [p.SESSION_ID] * 20 for n in range(3)}


def test_one_object_serves_one_running_loop_at_a_time(fake):
    fake.route("GET", S, body_json=p.session())
    fake.route("GET", "/api/v2/sessions/slow/", body_json=p.session(), delay_ms=1000)
    service = AsyncKinovelService("kv_test_key")
    started = threading.Event()
    refused = []

    async def hold():
        call = asyncio.ensure_future(service.get_session("slow"))
        started.set()
        await call

    async def intrude():
        started.wait(5)
        try:
            await service.get_session(p.SESSION_ID)
        except RuntimeError as error:
            refused.append(str(error))

    holder = threading.Thread(target=asyncio.run, args=(hold(),))
    holder.start()
    asyncio.run(intrude())
    holder.join(10)
    assert refused == ["AsyncKinovelService is in use on another event loop; make one object per event loop"]
    # Once that loop is done, a new one may use it.
    async def later():
        return await asyncio.wait_for(service.get_session(p.SESSION_ID), 10)
    assert asyncio.run(later()).id == p.SESSION_ID


def test_a_forked_child_starts_clean(fake):
    fake.route("GET", S, body_json=p.session())
    fake.route("GET", "/api/v2/sessions/slow/", body_json=p.session(id="slow"), delay_ms=2000)
    service = AsyncKinovelService("kv_test_key")

    async def parent():
        assert (await service.get_session(p.SESSION_ID)).id == p.SESSION_ID
        slow = asyncio.ensure_future(service.get_session("slow"))
        await asyncio.sleep(0.1)
        pid = os.fork()
        if pid == 0:
            return "child"
        assert (await slow).id == "slow"
        return pid

    pid = asyncio.run(parent())
    if pid == "child":
        code = 1
        try:
            async def child():
                return [s.id for s in await asyncio.gather(*(service.get_session(p.SESSION_ID) for _ in range(5)))]
            code = 0 if asyncio.run(child()) == [p.SESSION_ID] * 5 else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


# --- waiters ----------------------------------------------------------------------


def statuses(*names):
    return [{"body_json": p.trial(status=name, activity_type=None)} for name in names]


@pytest.mark.asyncio
async def test_wait_for_activity_polls_until_ready(fake, aservice):
    activity = blocking_fetch(fake, TRIAL, p.trial())
    fake.route("GET", TRIAL, statuses("processing", "processing", "done"))
    seen = []
    ready = await wait_for_activity(aservice, activity, interval=0.1, on_status=seen.append)
    assert [type(s) for s in seen] == [kinovel.ActivityStatusProcessing, kinovel.ActivityStatusReady]
    assert ready.id == p.TRIAL_ID


@pytest.mark.asyncio
@pytest.mark.parametrize("interval, timeout, error", [
    (0, None, ValueError), (float("nan"), None, ValueError), (1, -1, ValueError), (1e10, None, ValueError),
    (0.1, 0.15, TimeoutError)])
async def test_waiter_arguments_and_time_out(fake, aservice, interval, timeout, error):
    activity = blocking_fetch(fake, TRIAL, p.trial())
    fake.route("GET", TRIAL, statuses("processing"))
    with pytest.raises(error):
        await wait_for_activity(aservice, activity, interval=interval, timeout=timeout)
    if error is ValueError:
        assert fake.requests() == []


@pytest.mark.asyncio
async def test_wait_for_activities_reports_every_failure_after_the_rest(fake, aservice):
    ids = ["a1", "a2", "a3"]
    activities = [blocking_fetch(fake, TRIAL, p.trial(id=i)) for i in ids]
    fake.route("GET", "/api/v2/activities/a1/", statuses("processing", "done"))
    fake.route("GET", "/api/v2/activities/a2/", statuses("error"))
    fake.route("GET", "/api/v2/activities/a3/", statuses("processing", "processing", "error"))
    with pytest.raises(kinovel.aio.ProcessingFailed) as info:
        await wait_for_activities(aservice, activities, interval=0.1)
    assert [f.activity_id for f in info.value.failures] == ["a2", "a3"]


@pytest.fixture
def unanswering_listener():
    """A port whose accept queue is full: a connection to it stays in its handshake."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        fillers.append(filler)
    yield listener.getsockname()[1]
    for sock in fillers + [listener]:
        sock.close()


@pytest.mark.asyncio
async def test_cancelling_while_connecting(unanswering_listener, monkeypatch):
    monkeypatch.setenv("KINOVEL_BASE_URL", f"http://127.0.0.1:{unanswering_listener}/api/v2")
    service = AsyncKinovelService("kv_test_key")
    task = asyncio.ensure_future(service.get_session(p.SESSION_ID))
    await asyncio.sleep(0.3)
    assert not task.done()
    started = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert time.monotonic() - started < 0.1
    await service.aclose()
