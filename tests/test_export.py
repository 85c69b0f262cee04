"""kinovel.export against the fake service: layout, manifest, failures, resume after a kill."""
import hashlib
import json
import logging
import os
import signal
import textwrap
import time

import pytest

import kinovel
import payloads as p
from child_process import spawn_python
from fake_service import pattern_bytes
from kinovel.export import download_activity, export_study, safe_name

SESSION = "ses-1"
JUMP, ODD = "act-jump", "act-odd"


def study(fake, *, delay_ms=0):
    """One session, two activities: 'jump' has markers, a model and two videos;
    the other, named to break paths, has a model, markers whose download fails and no videos."""
    media = fake.origin + "/files"

    def file_route(name, size, **extra):
        fake.route("GET", f"/files/{name}", body_size=size, **extra)
        return f"{media}/{name}"

    jump = p.trial(id=JUMP, session=SESSION, name="jump 1", results=[
        p.result(1, "marker_data", file_route("jump.trc", 200_000, delay_ms=delay_ms), trial=JUMP),
        p.result(2, "opensim_model", file_route("jump.osim", 50_000, delay_ms=delay_ms), trial=JUMP)],
        videos=[p.video(i, trial=JUMP, url=file_route(f"v{i}.mp4", 30_000 + i, delay_ms=delay_ms))
                for i in range(2)])
    odd = p.trial(id=ODD, session=SESSION, name="../a/b:c\x07", videos=[], results=[
        p.result(3, "marker_data", f"{media}/missing.trc", trial=ODD),
        p.result(4, "opensim_model", file_route("odd.osim", 10_000), trial=ODD)])
    fake.route("GET", "/files/missing.trc", status=404)
    for body in (jump, odd):
        fake.route("GET", f"/api/v2/activities/{body['id']}/", body_json=body)
    fake.route("GET", f"/api/v2/sessions/{SESSION}/", body_json=p.session(id=SESSION, trials=[jump, odd], subject=7))
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session(id=SESSION, trials=[jump, odd], subject=7)])


INCLUDE = ("markers_trc", "model", "videos")


def manifest_of(dest):
    return json.loads((dest / "manifest.json").read_text())["files"]


def assert_manifest_matches_disk(dest):
    files = manifest_of(dest)
    assert len({f["path"] for f in files}) == len(files)
    for entry in files:
        data = (dest / entry["path"]).read_bytes()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (entry["bytes"], entry["sha256"]), entry["path"]
    assert not list(dest.rglob("*.kinovel-part"))
    return files


def test_export_layout_manifest_and_outcomes(fake, service, tmp_path):
    study(fake)
    events = []
    summary = export_study(service, tmp_path, include=INCLUDE, jobs=3, api_key="kv_test_key",
                           progress=events.append)
    jump_dir, odd_dir = f"{SESSION}/jump 1-{JUMP}", f"{SESSION}/_a_b_c_-{ODD}"
    assert sorted(f.path for f in summary.written) == [
        f"{odd_dir}/model.osim", f"{jump_dir}/markers_trc.trc", f"{jump_dir}/model.osim",
        f"{jump_dir}/videos/video-0.mp4", f"{jump_dir}/videos/video-1.mp4"]
    assert (tmp_path / jump_dir / "markers_trc.trc").read_bytes() == pattern_bytes(200_000)
    assert (tmp_path / jump_dir / "videos/video-1.mp4").read_bytes() == pattern_bytes(30_001)
    # The failed download carries the reason; a missing result or video list is not a failure.
    (failed,) = summary.failed
    assert (failed.file.activity, failed.file.type) == (ODD, "markers_trc") and "404" in failed.error
    assert [(k.activity, k.type) for k in summary.unavailable] == [(ODD, "videos")]

    files = assert_manifest_matches_disk(tmp_path)
    assert {(f["subject"], f["session"], f["activity"], f["type"]) for f in files} == {
        (7, SESSION, JUMP, "markers_trc"), (7, SESSION, JUMP, "model"), (7, SESSION, JUMP, "videos"),
        (7, SESSION, ODD, "model")}
    finished = [e for e in events if isinstance(e, kinovel.export.FileFinished)]
    planned = sum(e.files for e in events if isinstance(e, kinovel.export.ExportPlanned))
    assert planned == len(finished) == 6
    assert sorted(e.outcome for e in finished) == ["failed", "unavailable", "written", "written", "written",
                                                    "written"]
    # Byte reports of each download only grow and end at what was written.
    for done in finished:
        if done.outcome == "written":
            counts = [e.done for e in events if isinstance(e, kinovel.export.FileBytes) and e.file == done.file]
            assert counts == sorted(counts) and counts[-1] == done.bytes


def test_resume_skips_what_is_on_disk_and_fetches_what_changed(fake, service, tmp_path):
    study(fake)
    export_study(service, tmp_path, include=INCLUDE, api_key="kv_test_key")
    model = next(tmp_path.rglob(f"*{JUMP}/model.osim"))
    model.write_bytes(b"edited")  # no longer what the manifest lists
    fake.reset()
    study(fake)
    summary = export_study(service, tmp_path, include=INCLUDE, api_key="kv_test_key")
    assert [f.type for f in summary.written] == ["model"]
    assert sorted(f.type for f in summary.skipped) == ["markers_trc", "model", "videos", "videos"]
    fetched = [e["path"] for e in fake.requests() if e["path"].startswith("/files/")]
    assert sorted(fetched) == ["/files/jump.osim", "/files/missing.trc"]
    assert model.read_bytes() == pattern_bytes(50_000)
    assert_manifest_matches_disk(tmp_path)

    fake.reset()
    study(fake)
    again = export_study(service, tmp_path, include=INCLUDE, api_key="kv_test_key", resume=False)
    assert len(again.written) == 5 and not again.skipped


def test_resume_after_a_kill_in_the_middle(fake, tmp_path):
    # Videos arrive at once, the markers and the model only after a long delay:
    # the child is killed while those two are in flight.
    study(fake, delay_ms=0)
    for name, size in (("jump.trc", 200_000), ("jump.osim", 50_000)):
        fake.route("GET", f"/files/{name}", body_size=size, delay_ms=60_000)
    code = textwrap.dedent(f"""
        import sys, kinovel
        from kinovel.export import export_study
        export_study(kinovel.KinovelService("kv_test_key"), sys.argv[1], include={INCLUDE!r},
                     api_key="kv_test_key", jobs=3)
    """)
    child = spawn_python(code, str(tmp_path), env=dict(os.environ))
    try:
        deadline = time.monotonic() + 60
        while not ((tmp_path / "manifest.json").exists()
                   and [f["type"] for f in manifest_of(tmp_path)].count("videos") == 2
                   and sum(e["path"] in ("/files/jump.trc", "/files/jump.osim") for e in fake.requests()) == 2):
            assert time.monotonic() < deadline and child.poll() is None, "the export did not get under way"
            time.sleep(0.05)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        child.kill()
        child.stdout.close()
    before = {f["path"] for f in manifest_of(tmp_path)}
    assert before and not any(path.endswith(("markers_trc.trc", f"{JUMP}/model.osim")) for path in before)

    fake.reset()
    study(fake)
    summary = export_study(kinovel.KinovelService("kv_test_key"), tmp_path, include=INCLUDE, api_key="kv_test_key")
    files = assert_manifest_matches_disk(tmp_path)
    assert sorted(f["type"] for f in files) == ["markers_trc", "model", "model", "videos", "videos"]
    assert {f.path for f in summary.skipped} == before
    fetched = [e["path"] for e in fake.requests() if e["path"].startswith("/files/")]
    assert "/files/jump.trc" in fetched and not any(path.endswith(".mp4") for path in fetched)


def test_download_activity_writes_flat_files(fake, service, tmp_path):
    study(fake)
    activity = service.fetch_activity(JUMP)
    summary = download_activity(service, activity, tmp_path / "out", include=["markers_trc", "model", "metrics"])
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["markers_trc.trc", "model.osim"]
    assert [k.type for k in summary.unavailable] == ["metrics"] and not summary.failed


@pytest.mark.parametrize("text, expected", [
    ("jump 1", "jump 1"), ("..", "_"), ("../../etc", "_.._etc"), ("a/b\\c", "a_b_c"), ("x\x00\x1fy\x7f", "x_y_"),
    (" .hidden. ", "hidden"), ('c:*?"<>|', "c_"), ("é" * 80, "é" * 50), ("", "_"),
])
def test_safe_names(text, expected):
    assert safe_name(text) == expected


def test_bad_arguments_are_refused_before_any_request(fake, service, tmp_path):
    with pytest.raises(ValueError, match="unknown type 'kinematics'"):
        export_study(service, tmp_path, include=["kinematics"])
    with pytest.raises(ValueError, match="jobs"):
        export_study(service, tmp_path, jobs=0)
    assert fake.requests() == []


def test_failures_are_told_apart_even_with_the_logger_above_warning(fake, service, tmp_path, caplog):
    # The reason a download was left out comes from the SDK's warning; a user who
    # silenced warnings must still see the file as failed, not as missing.
    logger = logging.getLogger("kinovel")
    logger.setLevel(logging.ERROR)
    try:
        study(fake)
        summary = export_study(service, tmp_path, include=["markers_trc"], api_key="kv_test_key")
        assert [(f.file.activity, "404" in f.error) for f in summary.failed] == [(ODD, True)]
        assert logger.level == logging.ERROR and logger.filters == []
        assert not [r for r in caplog.records if r.name == "kinovel"]
    finally:
        logger.setLevel(logging.NOTSET)


def test_a_second_export_into_the_same_folder_is_refused(fake, service, tmp_path):
    fcntl = pytest.importorskip("fcntl")
    with open(tmp_path / ".kinovel-export.lock", "a+b") as held:
        fcntl.flock(held.fileno(), fcntl.LOCK_EX)
        with pytest.raises(OSError, match="another export is writing into this folder"):
            export_study(service, tmp_path, sessions=[SESSION])
    assert fake.requests() == []
