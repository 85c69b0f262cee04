"""kinovel.dataset: a study written as Parquet, read back, resumed, on a dask cluster and on S3."""
import hashlib
import json
import os
import pathlib
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import kinovel  # noqa: E402
import payloads as p  # noqa: E402
from kinovel.data import read_motion  # noqa: E402
from kinovel.dataset import ForeignFolderError, build_dataset, open_dataset  # noqa: E402
from kinovel.sandbox import Sandbox  # noqa: E402

MOTION = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "fixtures" / "motion"


# --- a small study in the sandbox ---------------------------------------------------------

def _record(service, session, name, activity_type):
    activity = service.start_recording(name, session, activity_type=activity_type)
    service.stop_recording(session)
    return activity


@pytest.fixture(scope="module")
def study():
    """Two subjects (two typed activities and one still recording; one squat), and a session
    without a subject holding an untyped activity; everything processed and analysed."""
    with Sandbox(speed=50) as sandbox:
        service = kinovel.KinovelService(sandbox.api_key)
        ana = service.create_subject(kinovel.SubjectParameters("Ana Lima", 61.5, 168))
        ben = service.create_subject(kinovel.SubjectParameters("Ben Okafor", 80, 181))
        first, second, loose = (service.create_session() for _ in range(3))
        service.calibrate_subject(ana, first, None)
        service.calibrate_subject(ben, second, None)
        done = [_record(service, first, "walk", "gait"), _record(service, first, "jump", "counter_movement_jump"),
                _record(service, second, "squat", "squats"), _record(service, loose, "free", None)]
        recording = service.start_recording("still going", first, activity_type="gait")
        deadline = time.monotonic() + 60
        while not all(service.fetch_activity(a.id).status == "done" and
                      (a.activity_type is None or service.activity_metrics(a.id) is not None) for a in done):
            assert time.monotonic() < deadline, "the sandbox did not process the study"
            time.sleep(0.1)
        yield {"sandbox": sandbox, "service": service, "subjects": {ana.id: ana.name, ben.id: ben.name},
               "done": [service.fetch_activity(a.id) for a in done], "recording": recording,
               "sessions": {first.id: ana.id, second.id: ben.id, loose.id: None}}


@pytest.fixture
def sandbox_env(study, monkeypatch):
    monkeypatch.setenv("KINOVEL_BASE_URL", study["sandbox"].base_url)
    monkeypatch.setenv("KINOVEL_API_KEY", study["sandbox"].api_key)
    return study


@pytest.fixture(scope="module")
def built(study, tmp_path_factory):
    dest = tmp_path_factory.mktemp("dataset")
    events = []
    with pytest.MonkeyPatch.context() as env:
        env.setenv("KINOVEL_BASE_URL", study["sandbox"].base_url)
        summary = build_dataset(study["service"], dest, api_key=study["sandbox"].api_key, jobs=2,
                                progress=events.append)
    return dest, summary, events


def _source(study, activity, kind):
    (data,) = study["service"].motion_data_for_activity(activity, [kind])
    return data.data


def _bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def _digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _parquet_files(dest):
    return sorted(str(f.relative_to(dest)) for f in dest.rglob("*.parquet"))


# --- layout, values, units, names ------------------------------------------------------------

def test_layout_and_values_bit_for_bit_with_units_and_rate(study, built):
    dest, summary, events = built
    assert summary.ok and not summary.skipped
    # The export's events, so the command line draws the same bars: each planned file settles once.
    finished = [e for e in events if isinstance(e, kinovel.export.FileFinished)]
    assert sum(e.files for e in events if isinstance(e, kinovel.export.ExportPlanned)) == len(finished)
    assert len({(e.file, e.outcome) for e in finished}) == len(finished)
    assert any(isinstance(e, kinovel.export.FileBytes) for e in events)
    assert summary.not_processed == [study["recording"].id]
    # The subject calibrations have no motion files: nothing to convert, and no failure.
    calibrations = {a.id for sid in study["sessions"] for a in study["service"].get_session(sid).activities
                    if a.name == "neutral"}
    assert len(calibrations) == 2 and {key.activity for key in summary.unavailable} == calibrations
    expected = []
    for activity in study["done"]:
        subject = study["sessions"][activity.session]
        part = f"subject={'none' if subject is None else subject}/{activity.id}.parquet"
        expected += [f"kinematics/{part}", f"markers/{part}"]
    assert _parquet_files(dest) == sorted(expected + ["activities.parquet", "metrics.parquet"])

    for activity, path in ((a, f) for a in study["done"] for f in expected if a.id in f):
        kind, source = ("kinematics_mot", "mot") if path.startswith("kinematics/") else ("markers_trc", "trc")
        data = _source(study, activity, kind)
        motion = read_motion(data, format=source)
        table = pq.read_table(dest / path)
        if motion.kind == "markers":
            names = [f"{m}_{axis}" for m in motion.names for axis in "xyz"]
            values = motion.values.reshape(len(motion), -1)
        else:
            names, values = list(motion.names), motion.values
        assert table.column_names == ["activity", "session", "time", *names]
        assert pa.types.is_dictionary(table.schema.field("activity").type)
        assert table["activity"].to_pylist() == [activity.id] * len(motion)
        assert set(table["session"].to_pylist()) == {activity.session}
        assert np.array_equal(_bits(table["time"].to_numpy()), _bits(motion.time))
        stored = np.column_stack([table[name].to_numpy() for name in names])
        assert np.array_equal(_bits(stored), _bits(values))

        metadata = table.schema.metadata
        assert float(metadata[b"rate"]) == motion.rate
        assert metadata[b"source_sha256"].decode() == hashlib.sha256(data).hexdigest()
        units = {name: (table.schema.field(name).metadata or {}).get(b"unit", b"").decode() for name in names}
        if motion.kind == "markers":
            assert set(units.values()) == {motion.units}
        else:
            assert motion.units == "degrees"
            assert units["pelvis_tx"] == "m" and units["knee_angle_r"] == "degrees"

    manifest = json.loads((dest / "manifest.json").read_text())["files"]
    assert sorted(manifest) == _parquet_files(dest)
    for path, entry in manifest.items():
        assert (entry["bytes"], entry["sha256"]) == ((dest / path).stat().st_size, _digest(dest / path))
    assert not list(dest.rglob("*.kinovel-part"))


def test_gaps_stay_nan_across_row_bands_and_read_the_same_everywhere(tmp_path):
    # More frames than one band of the rows-to-columns copy, a marker missing mid-file.
    from kinovel._dataset_tables import motion_arrow, parquet_bytes

    frames = 1300
    lines = ["PathFileType\t4\t(X/Y/Z)\tgap.trc",
             "DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\tOrigDataRate\tOrigDataStartFrame\tOrigNumFrames",
             f"100\t100\t{frames}\t2\tmm\t100\t1\t{frames}", "Frame#\tTime\tA\t\t\tB", "\t\tX1\tY1\tZ1\tX2\tY2\tZ2", ""]
    for i in range(frames):
        b = "\t\t" if 600 <= i < 700 else f"{i + 0.25}\t{i + 0.5}\t{i + 0.75}"
        lines.append(f"{i + 1}\t{i / 100}\t{i}\t{-i}\t{2 * i}\t{b}")
    motion = read_motion(("\n".join(lines) + "\n").encode(), format="trc")
    assert np.isnan(motion.values[600:700, 1]).all()
    path = tmp_path / "gap.parquet"
    path.write_bytes(parquet_bytes(motion_arrow(motion, "act", "ses", "markers_trc", "0" * 64)))

    expected = motion.values.reshape(frames, -1)
    columns = ["A_x", "A_y", "A_z", "B_x", "B_y", "B_z"]
    table = pq.read_table(path)
    assert table["B_x"].null_count == 0
    assert np.array_equal(_bits(np.column_stack([table[c].to_numpy() for c in columns])), _bits(expected))
    pd = pytest.importorskip("pandas")
    assert np.array_equal(_bits(pd.read_parquet(path)[columns].to_numpy()), _bits(expected))
    polars = pytest.importorskip("polars")
    assert np.array_equal(_bits(polars.read_parquet(path).select(columns).to_numpy()), _bits(expected))
    duckdb = pytest.importorskip("duckdb")
    counted = duckdb.sql(f"select count(*), count(B_x), count(*) filter (where isnan(B_x)) from read_parquet('{path}')").fetchall()[0]
    assert counted == (frames, frames, 100)


def test_activities_and_metrics_name_subjects_and_types(study, built):
    import pandas as pd

    dest, _, _ = built
    study_tables = open_dataset(dest)
    activities = study_tables.activities().set_index("activity")
    names = study["subjects"]
    for activity in study["done"]:
        row = activities.loc[activity.id]
        subject = study["sessions"][activity.session]
        cells = [None if pd.isna(cell) else cell for cell in row[["session", "name", "activity_type", "status",
                                                                   "subject", "subject_name"]]]
        assert cells == [activity.session, activity.name, activity.activity_type, "done", subject, names.get(subject)]
        frames = len(read_motion(_source(study, activity, "kinematics_mot"), format="mot"))
        assert (row["frames"], row["rate"]) == (frames, 100.0)
    waiting = activities.loc[study["recording"].id]
    assert waiting["status"] != "done" and waiting["frames"] is pd.NA

    metrics = study_tables.metrics()
    jump = next(a for a in study["done"] if a.activity_type == "counter_movement_jump")
    rows = metrics[metrics["activity"] == jump.id]
    assert set(rows["subject_name"]) == {names[study["sessions"][jump.session]]}
    assert set(rows["activity_type"]) == {"counter_movement_jump"}
    given = {m.name: m for g in study["service"].activity_metrics(jump.id).groups for m in g.metrics}
    height = rows[rows["metric"] == "Jump height"].iloc[0]
    assert (height["group"], height["value"], height["unit"], pd.isna(height["side"])) == (
        "Performance", given["Jump height"].value.value, "cm", True)
    # The unit read from the description, the description as the service gives it; one row per side.
    ankle = rows[rows["metric"] == "Ankle dorsiflexion"]
    assert ankle[["side", "unit", "description"]].values.tolist() == [
        ["left", "degrees", "degrees, left side only"], ["right", "degrees", "degrees, left side only"]]
    assert pd.isna(ankle["value"].iloc[1]) and given["Ankle dorsiflexion"].value.right is None


def test_the_folder_reads_as_it_is_and_open_dataset_filters(study, built):
    dest, _, _ = built
    import duckdb
    import pandas as pd
    import polars as pl

    frames = sum(len(read_motion(_source(study, a, "kinematics_mot"), format="mot")) for a in study["done"])
    assert len(pd.read_parquet(dest / "kinematics")) == frames
    assert pl.scan_parquet(f"{dest}/kinematics/**/*.parquet").select(pl.len()).collect().item() == frames
    count = duckdb.sql(f"select count(*) from read_parquet('{dest}/kinematics/*/*.parquet', "
                       "hive_partitioning=true)").fetchall()[0][0]
    assert count == frames

    gait = next(a for a in study["done"] if a.activity_type == "gait")
    ana = study["sessions"][gait.session]
    table = open_dataset(dest).table("kinematics", columns=["knee_angle_r"], subjects=[ana], activity_types=["gait"])
    assert list(table.columns) == ["activity", "session", "subject", "time", "knee_angle_r"]
    assert set(table["activity"]) == {gait.id} and set(table["subject"]) == {ana}
    motion = read_motion(_source(study, gait, "kinematics_mot"), format="mot")
    assert np.array_equal(_bits(table["knee_angle_r"].to_numpy()), _bits(motion.values[:, motion.names.index(
        "knee_angle_r")]))
    loose = open_dataset(dest).table("markers", subjects=[None])
    assert set(loose["subject"].isna()) == {True} and len(loose)
    assert len(open_dataset(dest).to_dask("kinematics").compute()) == frames


# --- a second build, an interrupted one ----------------------------------------------------

def test_second_build_writes_nothing_and_mends_what_changed(study, tmp_path, sandbox_env):
    service, key = study["service"], study["sandbox"].api_key
    build_dataset(service, tmp_path, api_key=key)
    before = {f: (tmp_path / f).stat().st_mtime_ns for f in _parquet_files(tmp_path)}
    again = build_dataset(service, tmp_path, api_key=key)
    assert again.ok and not again.written and len(again.skipped) == len(before)
    assert {f: (tmp_path / f).stat().st_mtime_ns for f in _parquet_files(tmp_path)} == before

    removed, edited = [f for f in before if "/" in f][:2]
    (tmp_path / removed).unlink()
    (tmp_path / edited).write_bytes(b"PAR1 not really")
    mended = build_dataset(service, tmp_path, api_key=key)
    assert sorted(f.path for f in mended.written) == sorted([removed, edited])
    assert pq.read_table(tmp_path / edited).num_rows > 0


def test_subjects_pick_sessions_and_a_later_build_keeps_the_others_rows(study, tmp_path, sandbox_env):
    service, key = study["service"], study["sandbox"].api_key
    ben = max(study["subjects"])
    ben_session = next(s for s, subject in study["sessions"].items() if subject == ben)
    loose = next(s for s, subject in study["sessions"].items() if subject is None)
    build_dataset(service, tmp_path, subjects=[ben], api_key=key)
    assert set(open_dataset(tmp_path).activities()["session"]) == {ben_session}
    assert [p.split("/")[1] for p in _parquet_files(tmp_path) if "/" in p] == [f"subject={ben}"] * 2  # his squat
    build_dataset(service, tmp_path, sessions=[loose], api_key=key)
    activities = open_dataset(tmp_path).activities()
    assert set(activities["session"]) == {ben_session, loose}
    assert set(open_dataset(tmp_path).metrics()["session"]) == {ben_session}  # the loose activity has no type


def test_interrupted_build_leaves_only_whole_files_and_resumes(study, tmp_path, sandbox_env):
    service, key = study["service"], study["sandbox"].api_key

    def interrupt(event):
        if isinstance(event, kinovel.export.FileFinished) and event.outcome == "written":
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        build_dataset(service, tmp_path, api_key=key, jobs=2, progress=interrupt)
    manifest = json.loads((tmp_path / "manifest.json").read_text())["files"]
    written = _parquet_files(tmp_path)
    assert written and "activities.parquet" not in written
    for path in written:  # whatever is under a final name is whole, listed or not
        assert pq.read_table(tmp_path / path).num_rows > 0
    resumed = build_dataset(service, tmp_path, api_key=key)
    assert resumed.ok and {f.path for f in resumed.skipped} == set(manifest)
    assert len(_parquet_files(tmp_path)) == 2 * len(study["done"]) + 2
    assert not list(tmp_path.rglob("*.kinovel-part"))


# --- bad input: destinations, sources, missing extras ---------------------------------------

def _unwritable(tmp_path):
    if os.geteuid() != 0:
        folder = tmp_path / "locked"
        folder.mkdir()
        folder.chmod(0o500)
        return folder / "study"
    return pathlib.Path("/proc/kinovel-dataset")  # not even root makes folders there


@pytest.mark.parametrize("case, error, message", [
    ("below a file", NotADirectoryError, "is a file"),
    ("a file", NotADirectoryError, "is a file"),
    ("unwritable", PermissionError, "cannot write into"),
    ("an export's folder", ForeignFolderError, "not a kinovel dataset's"),
    ("not JSON", ForeignFolderError, "not a kinovel dataset's"),
])
def test_bad_destination_fails_before_anything_is_fetched(fake, service, tmp_path, case, error, message):
    (tmp_path / "file").write_text("x")
    dest = {"below a file": tmp_path / "file" / "study", "a file": tmp_path / "file",
            "unwritable": _unwritable(tmp_path)}.get(case, tmp_path / "other")
    if case == "an export's folder":
        dest.mkdir()
        (dest / "manifest.json").write_text(json.dumps({"version": 1, "files": []}))
    elif case == "not JSON":
        dest.mkdir()
        (dest / "manifest.json").write_text("{")
    with pytest.raises(error, match=message):
        build_dataset(service, dest)
    assert fake.requests() == []


def test_missing_and_corrupt_sources_fail_alone(fake, service, tmp_path):
    good_mot, good_trc = (MOTION / "gait.mot").read_bytes(), (MOTION / "walk.trc").read_bytes()
    files = {"good.mot": good_mot, "good.trc": good_trc, "bad.mot": good_mot + b"0.05\t1.5e\t1\t2\t3\n"}
    for name, data in files.items():
        fake.route("GET", f"/files/{name}", body=data.decode())
    fake.route("GET", "/files/gone.trc", status=404)
    media = fake.origin + "/files"
    trials = [p.trial(id="good", results=[p.result(1, "ik_results", f"{media}/good.mot", trial="good"),
                                          p.result(2, "marker_data", f"{media}/good.trc", trial="good")]),
              p.trial(id="bad", results=[p.result(3, "ik_results", f"{media}/bad.mot", trial="bad"),
                                         p.result(4, "marker_data", f"{media}/gone.trc", trial="bad")])]
    for trial in trials:
        fake.route("GET", f"/api/v2/activities/{trial['id']}/", body_json=trial)
    fake.route("GET", "/api/v2/activities/good/metrics/", body_json=p.metrics(activity_id="good"))
    fake.route("GET", "/api/v2/activities/bad/metrics/", status=404)
    fake.route("GET", f"/api/v2/sessions/{p.SESSION_ID}/", body_json=p.session(trials=trials))
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [p.subject()]})

    summary = build_dataset(service, tmp_path, sessions=[p.SESSION_ID], jobs=2)
    failed = {(f.activity, f.table): f.error for f in summary.failed}
    assert set(failed) == {("bad", "kinematics"), ("bad", "markers")}
    assert "line " in failed["bad", "kinematics"] and "is not a number" in failed["bad", "kinematics"]
    assert "404" in failed["bad", "markers"]
    assert _parquet_files(tmp_path) == ["activities.parquet", "kinematics/subject=7/good.parquet",
                                        "markers/subject=7/good.parquet", "metrics.parquet"]
    manifest = json.loads((tmp_path / "manifest.json").read_text())["files"]
    assert not any("bad" in path for path in manifest)
    assert open_dataset(tmp_path).activities()["subject_name"].tolist() == ["Ana Lima", "Ana Lima"]

    # Metrics that cannot be read this time: reported, and those read before are kept.
    metrics = open_dataset(tmp_path).metrics()
    fake.route("GET", "/api/v2/activities/good/metrics/", status=500)
    again = build_dataset(service, tmp_path, sessions=[p.SESSION_ID], jobs=2)
    assert ("good", "metrics") in {(f.activity, f.table) for f in again.failed}
    assert len(metrics) == 3 and open_dataset(tmp_path).metrics().equals(metrics)


def test_missing_extras_are_named_and_import_kinovel_stays_light(service, tmp_path, monkeypatch):
    code = ("import sys, kinovel, kinovel.dataset; "
            "print(sorted(m for m in ('pyarrow', 'fsspec', 'dask', 'distributed') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match=r"kinovel\[dataset\]"):
        build_dataset(service, tmp_path)
    monkeypatch.undo()
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"kinovel\[dask\]"):
        build_dataset(service, tmp_path, client=object())


# --- on a cluster of worker processes, and into S3 -----------------------------------------

def _same_files(a, b):
    files = _parquet_files(a)
    assert files == _parquet_files(b)
    for path in files:
        assert (a / path).read_bytes() == (b / path).read_bytes(), path


def test_local_cluster_of_processes_builds_the_same_files(study, built, tmp_path, sandbox_env, monkeypatch):
    distributed = pytest.importorskip("distributed")
    package = str(pathlib.Path(kinovel.__file__).resolve().parent.parent)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    with distributed.LocalCluster(n_workers=0, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        # One worker at a time: two started together may fork while the other's thread holds a lock.
        for count in (1, 2):
            cluster.scale(count)
            client.wait_for_workers(count, timeout=120)
        summary = build_dataset(study["service"], tmp_path, client=client)
        pids = client.run(os.getpid)
    assert summary.ok and len(pids) == 2 and os.getpid() not in pids.values()
    _same_files(built[0], tmp_path)


@pytest.fixture
def s3(monkeypatch):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-c", "from moto.server import main; main()", "-H", "127.0.0.1",
                               "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline and server.poll() is None, "moto_server did not start"
                time.sleep(0.1)
        for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
            monkeypatch.setenv(name, "testing")
        options = {"key": "testing", "secret": "testing",
                   "client_kwargs": {"endpoint_url": f"http://127.0.0.1:{port}", "region_name": "us-east-1"}}
        import boto3

        boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", aws_access_key_id="testing",
                     aws_secret_access_key="testing", region_name="us-east-1").create_bucket(Bucket="study-bucket")
        yield options
    finally:
        server.terminate()
        server.wait(10)


def test_s3_destination_through_a_local_server(study, built, s3, sandbox_env, tmp_path):
    service, key = study["service"], study["sandbox"].api_key
    with pytest.raises(PermissionError, match="cannot write into s3://no-such-bucket/study"):
        build_dataset(service, "s3://no-such-bucket/study", api_key=key, storage_options=s3)
    summary = build_dataset(service, "s3://study-bucket/study", api_key=key, storage_options=s3)
    assert summary.ok and len(summary.written) == 2 * len(study["done"]) + 2
    again = build_dataset(service, "s3://study-bucket/study", api_key=key, storage_options=s3)
    assert not again.written and len(again.skipped) == len(summary.written)

    import s3fs

    s3fs.S3FileSystem(**s3).get("study-bucket/study", str(tmp_path), recursive=True)
    local = tmp_path if (tmp_path / "manifest.json").exists() else tmp_path / "study"
    _same_files(built[0], local)
    remote = open_dataset("s3://study-bucket/study", storage_options=s3)
    assert remote.activities().equals(open_dataset(built[0]).activities())
