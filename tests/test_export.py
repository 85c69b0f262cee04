"""kinovel.export against the fake service: layout, manifest, failures, resume after a kill,
names that must not meet, the destination's checks, and downloads that never overwrite."""
import errno
import hashlib
import json
import logging
import os
import signal
import textwrap
import time
import unicodedata

import pytest

import kinovel
import kinovel._cli_display
import kinovel._export_folder
import payloads as p
from child_process import spawn_python
from closed_port import socket_nobody_listens_on
from fake_service import pattern_bytes
from kinovel._cli_display import Tally
from kinovel.export import DestinationError, download_activity, export_study, safe_name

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
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [p.subject(id=7)]})


INCLUDE = ("markers_trc", "model", "videos")
CMJ = "counter_movement_jump"  # the payloads' activity type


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
    # Beside the ids, the names people know them by.
    assert {(f["subject"], f["subject_name"], f["session"], f["session_name"], f["activity"], f["activity_name"],
             f["activity_type"], f["type"]) for f in files} == {
        (7, "Ana Lima", SESSION, "Monday lab", JUMP, "jump 1", CMJ, "markers_trc"),
        (7, "Ana Lima", SESSION, "Monday lab", JUMP, "jump 1", CMJ, "model"),
        (7, "Ana Lima", SESSION, "Monday lab", JUMP, "jump 1", CMJ, "videos"),
        (7, "Ana Lima", SESSION, "Monday lab", ODD, "../a/b:c\x07", CMJ, "model")}
    assert not (tmp_path / ".kinovel-export.lock").exists()
    finished = [e for e in events if isinstance(e, kinovel.export.FileFinished)]
    assert sorted(e.outcome for e in finished) == ["failed", "unavailable", "written", "written", "written",
                                                    "written"]
    # Progress counts files, not types: the two videos are two of the six planned, none are planned
    # for an activity without videos.
    tally = Tally()
    for event in events:
        tally.take(event)
    assert tally.planned == tally.settled == 6 and tally.finished_bytes == summary.bytes_written
    assert not tally.in_flight  # reading an activity is no file: its bytes are not a transfer left open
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


def test_download_never_replaces_a_different_file_unless_asked(fake, service, tmp_path):
    study(fake)
    jump, odd = service.fetch_activity(JUMP), service.fetch_activity(ODD)
    types = ["markers_trc", "model", "metrics"]
    first = download_activity(service, jump, tmp_path, include=types)
    # Each activity in a folder of its own: the second one's model.osim does not replace the first's.
    download_activity(service, odd, tmp_path, include=types)
    jump_dir, odd_dir = tmp_path / f"jump 1-{JUMP}", tmp_path / f"_a_b_c_-{ODD}"
    assert sorted(f.path for f in first.written) == [f"jump 1-{JUMP}/markers_trc.trc", f"jump 1-{JUMP}/model.osim"]
    assert [k.type for k in first.unavailable] == ["metrics"] and first.ok
    assert (jump_dir / "model.osim").read_bytes() == pattern_bytes(50_000)
    assert (odd_dir / "model.osim").read_bytes() == pattern_bytes(10_000)

    (jump_dir / "model.osim").write_bytes(b"my own edits")
    again = download_activity(service, jump, tmp_path, include=types)
    assert [f.type for f in again.skipped] == ["markers_trc"] and not again.written
    assert [f.path for f in again.refused] == [f"jump 1-{JUMP}/model.osim"] and not again.ok
    assert (jump_dir / "model.osim").read_bytes() == b"my own edits"

    forced = download_activity(service, jump, tmp_path, include=types, overwrite=True)
    assert [f.type for f in forced.written] == ["markers_trc", "model"] and not forced.refused
    assert (jump_dir / "model.osim").read_bytes() == pattern_bytes(50_000)
    assert not list(tmp_path.rglob("*.kinovel-part"))


def clashing_study(fake):
    """Ids that one safe name would merge: by separator, by Unicode form, past the length limit, by case."""
    media = fake.origin + "/files"
    long = "x" * 120
    cafe_nfc, cafe_nfd = unicodedata.normalize("NFC", "café"), unicodedata.normalize("NFD", "café")
    ids = ["act/1", "act_1", "Act_1", long + "a", long + "b"]
    videos = [cafe_nfc, cafe_nfd, "V", "v", "con"]
    trials = []
    for n, trial_id in enumerate(ids):
        fake.route("GET", f"/files/m{n}.osim", body=f"model of {trial_id}")
        trials.append(p.trial(id=trial_id, session=SESSION, name=None, videos=[], results=[
            p.result(n, "opensim_model", f"{media}/m{n}.osim", trial=trial_id)]))
    for n, video_id in enumerate(videos):
        fake.route("GET", f"/files/v{n}.mp4", body=f"video {video_id}")
    trials[0]["videos"] = [dict(p.video(n, trial="act/1", url=f"{media}/v{n}.mp4"), id=video_id)
                           for n, video_id in enumerate(videos)]
    for body in trials:
        fake.route("GET", f"/api/v2/activities/{body['id'].replace('/', '%2F')}/", body_json=body)
    fake.route("GET", f"/api/v2/sessions/{SESSION}/", body_json=p.session(id=SESSION, trials=trials))
    return ids, videos


def test_ids_made_alike_by_the_safe_name_keep_their_own_files(fake, service, tmp_path):
    clashing_study(fake)
    summary = export_study(service, tmp_path, sessions=[SESSION], include=["model", "videos"])
    paths = [f.path for f in summary.written]
    assert len(paths) == 10 and len({path.casefold() for path in paths}) == 10, paths
    contents = {(tmp_path / f.path).read_bytes() for f in summary.written}
    assert len(contents) == 10
    assert f"{SESSION}/act_1/model.osim" not in paths  # taken by none: "act/1" and "act_1" both have a tag
    assert any(path.endswith("/videos/_con.mov") or path.endswith("/videos/_con.mp4") for path in paths)
    assert_manifest_matches_disk(tmp_path)
    # The names do not depend on the order the files arrive in: a resume finds every one.
    again = export_study(service, tmp_path, sessions=[SESSION], include=["model", "videos"])
    assert not again.written and len(again.skipped) == 10


def test_links_planted_in_the_folder_are_not_followed(fake, service, tmp_path):
    study(fake)
    dest, outside = tmp_path / "dest", tmp_path / "outside"
    dest.mkdir(), outside.mkdir()
    (dest / SESSION).symlink_to(outside, target_is_directory=True)
    summary = export_study(service, dest, include=["model"])
    assert list(outside.iterdir()) == [] and not summary.written
    assert {f.file.type for f in summary.failed} == {"model"}
    assert all("not a folder" in f.error and SESSION in f.error for f in summary.failed)

    # A dangling link in the lock file's place is not followed to create its target.
    (dest / SESSION).unlink()
    (dest / ".kinovel-export.lock").symlink_to(outside / "created")
    with pytest.raises(DestinationError, match="is a link"):
        export_study(service, dest, include=["model"])
    assert list(outside.iterdir()) == []


@pytest.mark.parametrize("manifest", [
    '{"version": 1, "files": [{"session": "s", "activity": null, "type": "t", "path": "a", "bytes": 1e999, '
    '"sha256": "00"}]}',
    '{"files": ' + "[" * 100_000 + "]" * 100_000 + "}",
    '{"version": 1, "files": {"path": "x"}}',
    b"\xff\xfe not text",
], ids=["huge-number", "deep-nesting", "wrong-kind", "not-text"])
@pytest.mark.parametrize("resume", [True, False])
def test_an_unreadable_manifest_is_fetched_again_and_said_once(fake, service, tmp_path, caplog, manifest, resume):
    study(fake)
    target = tmp_path / "manifest.json"
    target.write_bytes(manifest if isinstance(manifest, bytes) else manifest.encode())
    with caplog.at_level(logging.WARNING, logger="kinovel.export"):
        summary = export_study(service, tmp_path, include=["model"], resume=resume)
    assert [f.type for f in summary.written] == ["model", "model"]
    assert len(summary.notices) == 1 and "manifest.json could not be read" in summary.notices[0]
    assert [r.getMessage() for r in caplog.records if r.name == "kinovel.export"] == summary.notices
    assert len(assert_manifest_matches_disk(tmp_path)) == 2


def test_a_full_disk_names_the_file(fake, service, tmp_path, monkeypatch):
    study(fake)

    class FullDisk:
        """A file being written when the disk is full."""

        def __init__(self, file):
            if isinstance(file, int):
                os.close(file)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def write(self, data):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def full_disk_open(file, mode="r", *args, **kwargs):
        return FullDisk(file) if "w" in mode else open(file, mode, *args, **kwargs)

    monkeypatch.setattr(kinovel._export_folder, "open", full_disk_open, raising=False)
    # The metrics are taken out of their file, so they are written from memory (a file
    # downloaded as it is meets a full disk in the core: test_export_streaming.py).
    fake.route("GET", f"/api/v2/activities/{JUMP}/", body_json=p.trial(id=JUMP, session=SESSION, name="jump 1", results=[
        p.result(5, "analysis_function_result:1", fake.origin + "/files/metrics.json", trial=JUMP)]))
    fake.route("GET", "/files/metrics.json", body_json={"metrics": {"height": 0.4}})
    summary = export_study(service, tmp_path, sessions=[SESSION], include=["metrics"])
    (failed,) = [f for f in summary.failed if f.file.activity == JUMP]
    assert failed.error == f"cannot write {SESSION}/jump 1-{JUMP}/metrics.json: no space left on device"
    # A manifest that cannot be written ends the export with one line, not an errno.
    (tmp_path / "manifest.json").write_text("damaged")
    with pytest.raises(DestinationError) as info:
        export_study(service, tmp_path, sessions=[SESSION], include=["metrics"])
    assert str(info.value) == f"cannot write into {tmp_path}: manifest.json: no space left on device"


def unwritable(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o500)
    if not os.access(folder, os.W_OK):
        return str(folder / "study"), "permission denied"
    # The superuser writes anywhere but into the kernel's own folders.
    try:
        os.mkdir("/sys/kinovel-export")
    except OSError as error:
        return "/sys/kinovel-export", error.strerror.lower()
    pytest.skip("no folder here refuses this user")


def test_the_destination_is_checked_before_anything_is_fetched(fake, service, tmp_path):
    study(fake)
    activity = service.fetch_activity(JUMP)
    fake.reset()
    a_file = tmp_path / "file"
    a_file.write_text("x")
    locked, words = unwritable(tmp_path)
    for dest, message in ((a_file, f"cannot write into {a_file}: not a folder"),
                          (locked, f"cannot write into {locked}: {words}")):
        for run in (lambda: export_study(service, dest), lambda: download_activity(service, activity, dest)):
            with pytest.raises(DestinationError) as info:
                run()
            assert str(info.value) == message
    assert fake.requests() == []


def test_a_run_that_cannot_connect_leaves_no_folder_behind(monkeypatch, tmp_path):
    with socket_nobody_listens_on() as port:
        monkeypatch.setenv("KINOVEL_BASE_URL", f"http://127.0.0.1:{port}/api/v2")
        service = kinovel.KinovelService("kv_test_key")
        with pytest.raises(kinovel.KinovelError):
            export_study(service, tmp_path / "new" / "study")
        summary = export_study(service, tmp_path / "other", sessions=["s"])
    assert summary.failed and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("text, expected", [
    ("jump 1", "jump 1"), ("..", "_"), ("../../etc", "_.._etc"), ("a/b\\c", "a_b_c"), ("x\x00\x1fy\x7f", "x_y_"),
    (" .hidden. ", "hidden"), ('c:*?"<>|', "c_"), ("é" * 80, "é" * 50), ("", "_"),
    # Names Windows keeps for devices, and bidirectional controls that make a name read backwards.
    ("con", "_con"), ("NUL.txt", "_NUL.txt"), ("com1", "_com1"), ("lpt9.tar.gz", "_lpt9.tar.gz"),
    ("console", "console"), ("\u202egnp.exe", "_gnp.exe"), ("a\u2066b\u200fc", "a_b_c"),
])
def test_safe_names(text, expected):
    assert safe_name(text) == expected


def test_bad_arguments_are_refused_before_any_request(fake, service, tmp_path):
    with pytest.raises(ValueError, match="unknown type 'kinematics'"):
        export_study(service, tmp_path, include=["kinematics"])
    with pytest.raises(ValueError, match="jobs"):
        export_study(service, tmp_path, jobs=0)
    assert fake.requests() == []


@pytest.mark.parametrize("level", [logging.ERROR, logging.WARNING])
def test_failures_are_told_apart_whatever_the_logging(fake, service, tmp_path, caplog, level):
    # Why a download was left out reaches the export itself: with warnings silenced the
    # file is still failed, not missing, and the logger is left as the user set it.
    logger = logging.getLogger("kinovel")
    logger.setLevel(level)
    seen = set()
    try:
        study(fake)
        summary = export_study(service, tmp_path, include=["markers_trc"], api_key="kv_test_key",
                               progress=lambda event: seen.add((logger.level, len(logger.filters))))
        assert [(f.file.activity, "404" in f.error) for f in summary.failed] == [(ODD, True)]
        download = download_activity(service, service.fetch_activity(ODD), tmp_path / "one",
                                     include=["markers_trc"], progress=lambda event: seen.add((logger.level, 0)))
        assert [("404" in f.error) for f in download.failed] == [True]
        assert seen == {(level, 0)}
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


def test_the_archive_is_waited_for_as_a_state(fake, service, tmp_path, monkeypatch):
    monkeypatch.setattr(kinovel.export, "_ARCHIVE_POLL_S", 0.1)
    study(fake)
    fake.route("GET", f"/api/v2/sessions/{SESSION}/async-download/", body_json={"task_id": "t1"})
    fake.route("GET", "/api/v2/logs/t1/on-ready/", [{"status": 202, "body": ""}, {"status": 202, "body": ""},
                                                    {"body_json": {"url": fake.origin + "/files/archive.zip"}}])
    fake.route("GET", "/files/archive.zip", body_size=70_000)
    events = []
    summary = export_study(service, tmp_path, include=["archive"], progress=events.append)
    assert [f.path for f in summary.written] == [f"{SESSION}/archive.zip"]
    assert (tmp_path / SESSION / "archive.zip").read_bytes() == pattern_bytes(70_000)
    kinds = [type(e).__name__ for e in events]
    assert kinds.index("FileState") < kinds.index("FileFinished")
    assert [e.state for e in events if isinstance(e, kinovel.export.FileState)] == ["preparing"]
    assert [e["path"] for e in fake.requests()].count("/api/v2/logs/t1/on-ready/") == 3


def test_ctrl_c_carries_what_was_kept(fake, tmp_path):
    study(fake)
    fake.route("GET", "/files/jump.trc", body_size=4 << 20, piece_delay_ms=50)
    code = textwrap.dedent(f"""
        import json, sys, kinovel
        from kinovel.export import export_study
        try:
            export_study(kinovel.KinovelService("kv_test_key"), sys.argv[1], include=("model", "markers_trc"),
                         jobs=1)
        except KeyboardInterrupt as interrupt:
            summary = interrupt.export_summary
            print(json.dumps([summary.interrupted, sorted(f.path for f in summary.kept)]), flush=True)
    """)
    child = spawn_python(code, str(tmp_path), env=dict(os.environ))
    try:
        deadline = time.monotonic() + 60
        while not any(e["path"] == "/files/jump.trc" for e in fake.requests()):
            assert time.monotonic() < deadline and child.poll() is None, "the download never started"
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    interrupted, kept = json.loads(out)
    # The model came before the markers, whose transfer the interrupt ended.
    assert interrupted and kept == [f"{SESSION}/jump 1-{JUMP}/model.osim"]
    assert kept == [f["path"] for f in manifest_of(tmp_path)]
    assert not (tmp_path / ".kinovel-export.lock").exists()


def test_the_time_left_comes_from_bytes(monkeypatch):
    now = [100.0]
    monkeypatch.setattr(kinovel._cli_display.time, "monotonic", lambda: now[0])
    tally = Tally()
    a, b, c = (kinovel.export.FileKey("s", "a", t) for t in ("model", "videos", "archive"))
    for event in (kinovel.export.ExportPlanned(4), kinovel.export.FileFinished(a, "written", 1000),
                  kinovel.export.FileBytes(b, 500, 3000)):
        tally.take(event)
    now[0] = 101.5  # 1500 bytes in 1.5 s
    # Left: 2500 of the video under way, two files not started at the mean of 1000 bytes each.
    assert tally.seconds_left() == pytest.approx(4.5)
    tally.take(kinovel.export.FileState(c, "preparing"))
    assert tally.seconds_left() is None and tally.state_text() == "archive preparing"
