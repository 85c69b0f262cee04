"""Archives through the fake service."""
import pytest

import kinovel
import payloads as p
from fake_service import pattern_bytes


@pytest.fixture
def session(fake, service):
    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    s = service.get_session("s")
    fake.reset()
    return s


def prepare(fake, service, session, task="task-1"):
    fake.route("GET", "/api/v2/sessions/s/async-download/", body_json={"task_id": task})
    archive = service.prepare_archive(session, False)
    fake.reset()
    return archive


def test_prepare_archive_query(fake, service, session):
    fake.route("GET", "/api/v2/sessions/s/async-download/", body_json={"task_id": "t9"})
    archive = service.prepare_archive(session, True)
    assert isinstance(archive, kinovel.Archive) and archive.id == "t9"
    service.prepare_archive(session, False)
    assert [e["path"] for e in fake.requests()] == [
        "/api/v2/sessions/s/async-download/?with_videos=true", "/api/v2/sessions/s/async-download/?with_videos=false"]
    with pytest.raises(TypeError, match="^argument 'with_videos': "):
        service.prepare_archive(session, 1)


@pytest.mark.parametrize("response, outcome", [
    ({"status": 202, "body": ""}, kinovel.ArchiveStatusProcessing),
    ({"status": 202, "body_json": {"url": "https://x/a.zip"}}, kinovel.ArchiveStatusProcessing),
    ({"status": 202, "body_json": {"other": 1}}, "Unexpected response from server"),
    ({"status": 200, "body": ""}, "Unexpected response from server"),
    ({"status": 200, "body_json": {}}, "Unexpected response from server"),
    ({"status": 201, "body_json": {"url": "https://x/a.zip"}}, "Unexpected response from server"),
    ({"status": 404}, "HTTP error: Client error (status 404)"),
])
def test_archive_status(fake, service, session, response, outcome):
    archive = prepare(fake, service, session)
    fake.route("GET", "/api/v2/logs/task-1/on-ready/", **response)
    if isinstance(outcome, str):
        with pytest.raises(kinovel.KinovelError) as info:
            service.archive_status(archive)
        assert str(info.value) == outcome
    else:
        assert type(service.archive_status(archive)) is outcome


def test_ready_archive_is_downloaded_without_asking_again(fake, service, session):
    archive = prepare(fake, service, session)
    fake.route("GET", "/api/v2/logs/task-1/on-ready/", body_json={"url": fake.origin + "/files/archive.zip"})
    fake.route("GET", "/files/archive.zip", body_size=300_000)
    assert type(service.archive_status(archive)) is kinovel.ArchiveStatusReady
    assert service.archive_data(archive) == pattern_bytes(300_000)
    assert service.archive_data(archive) == pattern_bytes(300_000)
    assert [e["path"] for e in fake.requests()] == [
        "/api/v2/logs/task-1/on-ready/", "/files/archive.zip", "/files/archive.zip"]


def test_archive_data_asks_first_for_an_unknown_task(fake, service, session):
    archive = prepare(fake, service, session, task="task-2")
    fake.route("GET", "/api/v2/logs/task-2/on-ready/", status=202)
    with pytest.raises(kinovel.KinovelError, match="^Unexpected response from server$"):
        service.archive_data(archive)
    fake.route("GET", "/api/v2/logs/task-2/on-ready/", body_json={"url": fake.origin + "/files/a2.zip"})
    fake.route("GET", "/files/a2.zip", body="zip")
    assert service.archive_data(archive) == b"zip"
    assert service.archive_data(archive) == b"zip"
    paths = [e["path"] for e in fake.requests()]
    assert paths.count("/api/v2/logs/task-2/on-ready/") == 2  # the 202, then the one 200
    fake.route("GET", "/files/a2.zip", status=410)
    with pytest.raises(kinovel.KinovelError, match=r"^HTTP error: Client error \(status 410\)$"):
        service.archive_data(archive)


def test_archive_download_from_another_origin_carries_no_key(fake, second_fake, service, session):
    archive = prepare(fake, service, session)
    fake.route("GET", "/api/v2/logs/task-1/on-ready/", body_json={"url": second_fake.origin + "/bucket/a.zip"})
    second_fake.route("GET", "/bucket/a.zip", body="elsewhere")
    assert service.archive_data(archive) == b"elsewhere"
    (download,) = second_fake.requests()
    assert "x-api-key" not in download["headers"]
    assert fake.requests()[0]["headers"]["x-api-key"] == "kv_test_key"
