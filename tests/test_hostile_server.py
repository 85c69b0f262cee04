"""Answers no HTTP library would produce, from a raw-socket server in its own process.

Every scenario is tried on a JSON request (get_session), a status request
(archive_status) and a download (archive_data). Whatever the server does, the
call ends with the error its request function gives (or succeeds), and the
thread, the object and new objects keep working.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import kinovel
from hostile_server import HostileServer

# The head arrived but the body could not be read.
BODY_FAILURES = ["length-30000000000", "length-2p39", "cut-short", "broken-chunks", "reset-mid-body",
                 "header-line-1mb", "headers-100k"]
# No usable head at all: a transport failure, retried like any other.
HEAD_FAILURES = ["http09", "status-letters", "status-huge", "status-binary", "empty"]
# A length too large to be a number is ignored; the body is read to the end.
SUCCESSES = ["ok", "length-2p64-1"]

KINDS = ["json", "status", "download"]


@pytest.fixture(scope="module")
def hostile():
    with HostileServer(list_mb=1) as server:
        yield server


@pytest.fixture
def service(hostile, monkeypatch):
    monkeypatch.setenv("KINOVEL_BASE_URL", hostile.base_url)
    return kinovel.KinovelService("kv_test_key")


def call(service, kind, scenario):
    if kind == "json":
        return service.get_session(scenario)
    # The session's id becomes the archive's task id, which picks the scenario.
    prefix = "" if kind == "status" else "dl-"
    archive = service.prepare_archive(service.get_session("as-" + prefix + scenario), False)
    if kind == "status":
        return service.archive_status(archive)
    return service.archive_data(archive)


def assert_still_usable(service):
    assert service.get_session("ok").id == "ok"
    assert kinovel.KinovelService("kv_other_key").get_session("ok").id == "ok"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("scenario", BODY_FAILURES)
def test_unreadable_body(service, scenario, kind):
    with pytest.raises(kinovel.KinovelError) as info:
        call(service, kind, scenario)
    if kind == "json":
        assert type(info.value) is kinovel.KinovelError
        assert str(info.value) == "Unexpected response from server"
    else:
        assert type(info.value) is kinovel.NetworkError
        assert str(info.value).startswith("Network error: Other network error: ")
    assert_still_usable(service)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("scenario", HEAD_FAILURES)
def test_unusable_head(service, scenario, kind):
    with pytest.raises(kinovel.NetworkError, match="^Network error: Other network error: .+"):
        call(service, kind, scenario)
    assert_still_usable(service)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("scenario", SUCCESSES)
def test_answers_read_to_the_end(service, scenario, kind):
    result = call(service, kind, scenario)
    if kind == "json":
        assert result.id == scenario
    elif kind == "status":
        assert type(result) is kinovel.ArchiveStatusReady
    else:
        assert result == bytes(range(256)) * 4
    assert_still_usable(service)


CAPPED_CHILD = textwrap.dedent("""
    import resource, sys
    import kinovel
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    service = kinovel.KinovelService("kv_test_key")
    try:
        service.session_list()
        print("listed", flush=True)
    except kinovel.KinovelError as e:
        print(type(e).__name__, e, flush=True)
    print(service.get_session("ok").id, flush=True)
    # Bodies that outgrow the address space while they arrive.
    for call in (lambda: service.get_session("endless"),
                 lambda: service.archive_data(service.prepare_archive(service.get_session("as-dl-endless"), False))):
        try:
            call()
            print("read it all", flush=True)
        except kinovel.KinovelError as e:
            print(type(e).__name__, str(e)[:36], flush=True)
    print(service.get_session("ok").id, flush=True)
    print(kinovel.KinovelService("kv_test_key").get_session("ok").id, flush=True)
""")


def test_huge_answer_under_a_capped_address_space():
    # 200 MB of valid JSON fits in 700 MB of address space as a body, but not
    # parsed; the failed parse must not poison the next, small answer. Then
    # bodies that never end run out of room while they arrive.
    with HostileServer(list_mb=200) as server:
        limit = 700 * 1024 * 1024
        child = subprocess.run([sys.executable, "-c", CAPPED_CHILD, str(limit)], capture_output=True,
                               text=True, timeout=120, env={**os.environ, "KINOVEL_BASE_URL": server.base_url})
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["KinovelError Unexpected response from server", "ok",
                                         "KinovelError Unexpected response from server",
                                         "NetworkError Network error: Other network error: ",
                                         "ok", "ok"]
