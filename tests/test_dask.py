"""Bulk work on an existing engine: a dask.distributed cluster of worker
processes fetches and converts the motion data of many activities and hands
the records back to the client (the README's recipe, against the fake)."""
import base64
import functools
import os
import pathlib

import pytest

import kinovel
import payloads as p

distributed = pytest.importorskip("distributed")
import dask  # noqa: E402

TESTS = pathlib.Path(__file__).resolve().parent
MOTION = TESTS.parent / "core" / "tests" / "fixtures" / "motion"
MOT = (MOTION / "gait.mot").read_bytes()
MOT_CSV = (MOTION / "gait.csv").read_bytes()
ACTIVITIES = [f"activity-{i:02d}" for i in range(12)]
# Set by the test in the client process: a forked worker sees it, a spawned one
# (which imports this module afresh) does not.
MARK = {"in_client": False}


# --- the recipe: what runs on the workers -------------------------------------

@functools.lru_cache(maxsize=None)
def worker_service() -> kinovel.KinovelService:
    # One client per worker process, made there (the key from the environment).
    return kinovel.KinovelService(os.environ["KINOVEL_API_KEY"])


def kinematics_csv(activity_id: str) -> list[kinovel.MotionData]:
    service = worker_service()
    activity = service.fetch_activity(activity_id)
    return service.motion_data_for_activity(activity, ["kinematics_csv", "kinematics_mot"])


def worker_facts(_: object) -> tuple[int, bool]:
    return os.getpid(), MARK["in_client"]


# -------------------------------------------------------------------------------

@pytest.fixture
def activities(fake):
    for activity_id in ACTIVITIES:
        fake.route("GET", f"/api/v2/activities/{activity_id}/", body_json=p.trial(
            id=activity_id, results=[p.result(1, "ik_results", f"{fake.origin}/files/{activity_id}.mot")]))
    fake.route("GET", path_regex=r"/files/activity-\d+\.mot", body_b64=base64.b64encode(MOT).decode())
    return ACTIVITIES


@pytest.mark.parametrize("start_method", ["spawn", "fork"])
def test_worker_processes_return_converted_records(fake, activities, monkeypatch, start_method):
    # Workers import this module and the package under test as the client does.
    paths = [str(pathlib.Path(kinovel.__file__).resolve().parent.parent), str(TESTS)]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("KINOVEL_API_KEY", "kv_dask_key")
    # A client used in this process before the workers fork from it.
    assert kinovel.KinovelService("kv_dask_key").fetch_activity(activities[0]).id == activities[0]
    monkeypatch.setitem(MARK, "in_client", True)

    with dask.config.set({"distributed.worker.multiprocessing-method": start_method}), \
            distributed.LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                                     dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # One worker at a time: dask starts each worker process from a thread
        # of its own, and a fork while another such thread flushes stdout
        # leaves the child a held stream lock, hanging it at its first flush.
        for count in (1, 2):
            cluster.scale(count)
            client.wait_for_workers(count, timeout=120)
        results = client.gather(client.map(kinematics_csv, activities))
        facts = client.run(worker_facts, None)

    assert len(facts) == 2 and all(pid != os.getpid() for pid, _ in facts.values())
    assert {forked for _, forked in facts.values()} == {start_method == "fork"}
    for records in results:
        assert [(r.type, r.data) for r in records] == [("kinematics_csv", MOT_CSV), ("kinematics_mot", MOT)]
        assert all(isinstance(r, kinovel.MotionData) for r in records)
    fetched = sorted(e["path"] for e in fake.requests() if e["path"].startswith("/api/v2/activities/"))
    assert fetched == sorted([f"/api/v2/activities/{a}/" for a in activities] + [f"/api/v2/activities/{activities[0]}/"])
