"""Calls and Python threads: the interpreter lock is given up while a call
waits, one object runs one call at a time, several objects run side by side."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kinovel
import payloads as p
from fake_service import pattern_bytes
from child_process import spawn_python

SESSION_PATH = "/api/v2/sessions/{}/"


def route_session(fake, session_id, delay_ms=0):
    fake.route("GET", SESSION_PATH.format(session_id), delay_ms=delay_ms, body_json=p.session(id=session_id))


def arrivals(fake, path):
    return [e["time"] for e in fake.requests() if e["path"] == path]


def wait_for_arrival(fake, path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not arrivals(fake, path):
        assert time.monotonic() < deadline, f"{path} never arrived"
        time.sleep(0.02)


def wait_until_asleep(pid, tid, timeout=10.0):
    """Waits until thread `tid` of process `pid` is seen asleep twice in a row,
    20 ms apart: settled in a wait, not passing between two steps."""
    deadline = time.monotonic() + timeout
    asleep_before = False
    while True:
        with open(f"/proc/{pid}/task/{tid}/stat") as stat:
            asleep = stat.read().rsplit(")", 1)[1].split()[0] == "S"
        if asleep and asleep_before:
            return
        asleep_before = asleep
        assert time.monotonic() < deadline, f"thread {tid} never settled into a wait"
        time.sleep(0.02)


class Worker(threading.Thread):
    """Runs `call` in a thread of its own, keeping what it returned or raised."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call, self.result, self.error = call, None, None

    def run(self):
        try:
            self.result = self.call()
        except BaseException as error:  # noqa: BLE001 - reported by the test
            self.error = error

    def outcome(self, timeout=30):
        self.join(timeout)
        assert not self.is_alive(), "the call did not end"
        if self.error is not None:
            raise self.error
        return self.result


def test_other_threads_run_while_a_call_waits(fake, service):
    route_session(fake, "slow", delay_ms=2000)
    worker = Worker(lambda: service.get_session("slow"))
    worker.start()
    # This thread runs Python (polling the fake's log, then computing) while
    # the call is still waiting for its answer.
    wait_for_arrival(fake, SESSION_PATH.format("slow"))
    total = sum(range(100_000))
    assert worker.is_alive()
    assert total == 4_999_950_000
    assert worker.outcome().id == "slow"


class SlowTags:
    """A sequence whose items take a while. Halfway through a conversion it sets
    `halfway` and waits for `go_on`, so other threads can call in the middle."""

    def __init__(self, count):
        self.count = count
        self.halfway, self.go_on = threading.Event(), threading.Event()

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        if not 0 <= index < self.count:
            raise IndexError(index)
        if index == self.count // 2:
            self.halfway.set()
            self.go_on.wait(30)
        time.sleep(0.002)
        return f"tag-{index}"


@pytest.mark.parametrize("first, second", [
    ("get_session", "get_session"),
    ("create_session", "get_session"),
    ("get_session", "create_session"),
])
def test_two_threads_sharing_an_object_run_one_after_the_other(fake, service, first, second):
    route_session(fake, "s", delay_ms=300)
    fake.route("GET", "/api/v2/sessions/new/", delay_ms=300, body_json=[p.session(id="s")])
    fake.route("GET", SESSION_PATH.format("s") + "set_metadata/", body_json=p.session(id="s"))
    calls = {"get_session": lambda: service.get_session("s"), "create_session": service.create_session}
    first_path = {"get_session": SESSION_PATH.format("s"), "create_session": "/api/v2/sessions/new/"}[first]
    workers = [Worker(calls[first]), Worker(calls[second])]
    workers[0].start()
    wait_for_arrival(fake, first_path)
    workers[1].start()
    assert [worker.outcome().id for worker in workers] == ["s", "s"]
    # The second call's first request came after the first call's answers.
    log = fake.requests()
    first_calls = {"get_session": 1, "create_session": 2}[first]
    assert log[first_calls]["time"] >= log[0]["time"] + 0.3


def test_a_thread_converting_a_long_sequence_does_not_turn_others_away(fake, service):
    fake.route("GET", f"/api/v2/activities/{p.TRIAL_ID}/", body_json=p.trial(tags=[]))
    activity = service.fetch_activity(p.TRIAL_ID)
    fake.route("POST", f"/api/v2/activities/{p.TRIAL_ID}/modify_tags/",
               body_json={"data": p.trial(tags=[f"tag-{i}" for i in range(100)])})
    route_session(fake, "s")
    tags = SlowTags(100)
    updating = Worker(lambda: service.update_activity(activity, add_tags=tags))
    updating.start()
    assert tags.halfway.wait(10)
    reading = [Worker(lambda: service.get_session("s")) for _ in range(3)]
    for worker in reading:
        worker.start()
    for worker in reading:  # each waiting for the object, none turned away
        wait_until_asleep(os.getpid(), worker.native_id)
    tags.go_on.set()
    assert len(updating.outcome().tags) == 100
    assert [worker.outcome().id for worker in reading] == ["s"] * 3
    # The readers' requests went out after the update's.
    paths = [e["path"] for e in fake.requests()]
    assert paths.index(f"/api/v2/activities/{p.TRIAL_ID}/modify_tags/") < paths.index(SESSION_PATH.format("s"))


def test_two_objects_in_two_threads_overlap(fake):
    route_session(fake, "a", delay_ms=1000)
    route_session(fake, "b", delay_ms=1000)
    workers = [Worker(lambda i=i: kinovel.KinovelService("kv_test_key").get_session(i)) for i in "ab"]
    for worker in workers:
        worker.start()
    assert [worker.outcome().id for worker in workers] == ["a", "b"]
    (a,), (b,) = arrivals(fake, SESSION_PATH.format("a")), arrivals(fake, SESSION_PATH.format("b"))
    # Both requests were in before either answer went out.
    assert abs(a - b) < 1.0


def test_downloads_in_parallel_threads_are_whole(fake):
    sizes = [3_000_000, 2_000_001, 1_234_567, 4_000_000]
    for i, size in enumerate(sizes):
        fake.route("GET", f"/files/{i}.zip", body_size=size)

    def trial_for(i):
        fake.route("GET", f"/api/v2/activities/t{i}/", body_json=p.trial(
            id=f"t{i}", videos=[p.video(0, trial=f"t{i}", url=f"{fake.origin}/files/{i}.zip")]))
        return kinovel.KinovelService("kv_test_key").fetch_activity(f"t{i}")

    trials = [trial_for(i) for i in range(len(sizes))]
    workers = [Worker(lambda s=kinovel.KinovelService("kv_test_key"), t=trial:
                      [s.videos_for_activity(t, "raw")[0] for _ in range(3)]) for trial in trials]
    for worker in workers:
        worker.start()
    for worker, size in zip(workers, sizes):
        assert worker.outcome() == [pattern_bytes(size)] * 3


INTERRUPTED_WAITER = textwrap.dedent("""
    import threading, kinovel
    service = kinovel.KinovelService("kv_test_key")
    busy = threading.Thread(target=service.get_session, args=("slow",), daemon=True)
    busy.start()
    while not busy.is_alive():
        pass
    print("waiting", flush=True)
    try:
        service.get_session("fast")
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(kinovel.KinovelService("kv_test_key").get_session("fast").id, flush=True)
""")


def test_ctrl_c_interrupts_a_thread_waiting_for_a_busy_object(fake):
    route_session(fake, "slow", delay_ms=60_000)
    route_session(fake, "fast")
    child = spawn_python(INTERRUPTED_WAITER, env={**os.environ, "KINOVEL_BASE_URL": fake.base_url})
    try:
        assert child.stdout.readline().strip() == "waiting"
        wait_for_arrival(fake, SESSION_PATH.format("slow"))
        wait_until_asleep(child.pid, child.pid)  # its main thread, waiting for the object
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "fast"]
    # The interrupted call never started: the only "fast" request is the last line's.
    assert len(arrivals(fake, SESSION_PATH.format("fast"))) == 1


RECURSING = textwrap.dedent("""
    import sys, kinovel
    sys.setrecursionlimit(10_000)
    service = kinovel.KinovelService("kv_test_key")

    class Index:
        def __index__(self):
            return service.activities_for_subject(Index(), 0, 1, "updated_at")

    try:
        service.activities_for_subject(Index(), 0, 1, "updated_at")
    except RecursionError:
        print("RecursionError", flush=True)
""")


def test_a_method_recursing_through_its_arguments_raises_recursion_error(fake):
    child = subprocess.run([sys.executable, "-c", RECURSING], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "KINOVEL_BASE_URL": fake.base_url})
    assert (child.returncode, child.stdout.strip()) == (0, "RecursionError")
    assert fake.requests() == []
