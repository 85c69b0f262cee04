"""Large files go from the network straight into their files: memory per transfer stays a
buffer's, a local write failure names the file, and no failure leaves a file behind."""
import errno
import hashlib
import json
import os
import textwrap

import pytest

import kinovel
import payloads as p
from child_process import spawn_python
from fake_service import pattern_bytes
from kinovel._kinovel import _download_to_file

VIDEO_MIB = 192
# The design holds libcurl's receive buffer (10 MiB) per transfer; a file held whole needs its size.
GROWTH_BOUND_MIB = VIDEO_MIB // 4


def big_video_activity(fake, size):
    fake.route("GET", "/files/big.mp4", body_size=size)
    trial = p.trial(id="act-big", videos=[p.video(0, trial="act-big", url=fake.origin + "/files/big.mp4")],
                    results=[])
    fake.route("GET", "/api/v2/activities/act-big/", body_json=trial)


def run_child(code, *args):
    child = spawn_python(textwrap.dedent(code), *args, env=dict(os.environ))
    try:
        out, _ = child.communicate(timeout=300)
    finally:
        child.kill()
        child.stdout.close()
    assert child.returncode == 0, out
    return json.loads(out)


def test_memory_per_transfer_is_bounded_by_a_buffer_not_the_file(fake, tmp_path):
    size = VIDEO_MIB << 20
    big_video_activity(fake, size)
    figures = run_child("""
        import json, sys, kinovel
        from kinovel.export import download_activity

        def peak():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

        service = kinovel.KinovelService("kv_test_key")
        activity = service.fetch_activity("act-big")
        before = peak()
        summary = download_activity(service, activity, sys.argv[1], include=["videos"])
        print(json.dumps({"growth": peak() - before, "written": [(f.path, f.bytes, f.sha256) for f in summary.written]}))
    """, str(tmp_path))
    ((path, written, digest),) = figures["written"]
    assert written == size and digest == hashlib.sha256(pattern_bytes(size)).hexdigest()
    assert (tmp_path / path).stat().st_size == size
    assert figures["growth"] < GROWTH_BOUND_MIB << 20, f"resident growth {figures['growth'] >> 20} MiB"


def test_a_write_that_fails_names_the_file_and_leaves_nothing(fake, tmp_path):
    # A file-size limit makes the core's own writes fail (EFBIG), past the start of the body.
    big_video_activity(fake, 1 << 20)
    result = run_child("""
        import json, resource, signal, sys, kinovel
        from kinovel.export import download_activity

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        service = kinovel.KinovelService("kv_test_key")
        summary = download_activity(service, service.fetch_activity("act-big"), sys.argv[1], include=["videos"])
        print(json.dumps([f.error for f in summary.failed]))
    """, str(tmp_path))
    folder = "jump-1-act-big"
    assert result == [f"cannot write {folder}/videos/video-0.mp4: {os.strerror(errno.EFBIG).lower()}"]
    assert list(tmp_path.rglob("*")) == []  # no part, and no folder made for a file that never came


@pytest.mark.parametrize("route, raised", [
    ({"status": 404, "body_json": {"detail": "gone"}}, kinovel.KinovelError),
    ({"drop": True}, kinovel.KinovelError),
])
def test_a_failed_transfer_leaves_no_file(fake, service, tmp_path, route, raised):
    fake.route("GET", "/files/f", **route)
    with pytest.raises(raised):
        _download_to_file(service, fake.origin + "/files/f", tmp_path / "f")
    assert list(tmp_path.iterdir()) == []


def test_the_file_must_be_new_and_the_arguments_right(fake, service, tmp_path):
    fake.route("GET", "/files/f", body="abc")
    taken = tmp_path / "taken"
    taken.write_bytes(b"mine")
    with pytest.raises(FileExistsError):
        _download_to_file(service, fake.origin + "/files/f", taken)
    assert taken.read_bytes() == b"mine"
    assert _download_to_file(service, fake.origin + "/files/f", str(tmp_path / "new")) == (
        3, hashlib.sha256(b"abc").hexdigest())
    with pytest.raises(TypeError):
        _download_to_file(object(), fake.origin + "/files/f", tmp_path / "other")
    with pytest.raises(TypeError, match="source"):
        _download_to_file(service, 42, tmp_path / "other")
    assert [e["path"] for e in fake.requests()].count("/files/f") == 1  # the taken name sent nothing


def test_a_video_that_fails_after_another_came_keeps_the_one_that_came(fake, service, tmp_path):
    fake.route("GET", "/files/v0.mp4", body_size=1000)
    fake.route("GET", "/files/v1.mp4", status=404)
    trial = p.trial(id="act-2", results=[], videos=[p.video(i, trial="act-2", url=f"{fake.origin}/files/v{i}.mp4")
                                                    for i in range(2)])
    fake.route("GET", "/api/v2/activities/act-2/", body_json=trial)
    summary = kinovel.export.download_activity(service, service.fetch_activity("act-2"), tmp_path,
                                               include=["videos"])
    (failed,) = summary.failed
    assert "404" in failed.error
    # What is on disk is what the summary lists: the first video, whole.
    assert [f.path for f in summary.written] == ["jump-1-act-2/videos/video-0.mp4"]
    assert sorted(str(f.relative_to(tmp_path)) for f in tmp_path.rglob("*") if f.is_file()) == [
        "jump-1-act-2/videos/video-0.mp4"]
    assert (tmp_path / "jump-1-act-2/videos/video-0.mp4").read_bytes() == pattern_bytes(1000)
