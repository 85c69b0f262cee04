"""Starting the sandbox: the database it may use, the address it may listen
on, and what it says when it cannot; a database write that fails."""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import urllib.request

import pytest

from kinovel.sandbox import Sandbox
from kinovel.sandbox.launcher import ChildServer
from kinovel.sandbox.process import child_environment

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def run_sandbox(*args):
    """Runs a sandbox expected not to start; returns its status and its standard error."""
    done = subprocess.run([sys.executable, "-m", "kinovel.sandbox", "--port", "0", *args], env=child_environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.stdout == ""
    return done.returncode, done.stderr


def call(base_url, key, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base_url + path, data=data, method=method,
                                     headers={"x-api-key": key, "Content-Type": "application/json"})
    try:
        with _NO_PROXY.open(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


# -- the database ----------------------------------------------------------------

def _not_sqlite(path):
    path.write_bytes(b"name,weight\nAna,61\n" * 200)


def _corrupt(path):
    with Sandbox(db=path) as sandbox:
        call(sandbox.base_url, sandbox.api_key, "POST", "/subjects/", {"first_name": "Kai", "last_name": ""})
    data = bytearray(path.read_bytes())
    data[100:len(data)] = b"\x5a" * (len(data) - 100)  # the header stays, the pages are gone
    path.write_bytes(bytes(data))


def _poisoned(path):
    """A subject with a NaN weight, as an older sandbox stored it."""
    with Sandbox(db=path) as sandbox:
        call(sandbox.base_url, sandbox.api_key, "POST", "/subjects/", {"first_name": "Kai", "weight": 60})
    with sqlite3.connect(path) as db:
        db.execute("UPDATE records SET body = replace(body, '\"weight\":60', '\"weight\":NaN')")


def _nested_deep(path):
    """A session whose meta nests 490 deep, as an older sandbox stored it."""
    with Sandbox(db=path) as sandbox:
        call(sandbox.base_url, sandbox.api_key, "GET", "/sessions/new/")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE records SET body = replace(body, '\"meta\":null', ?) WHERE kind = 'sessions'",
                   ('"meta":' + "[" * 490 + "]" * 490,))


def _directory(path):
    path.mkdir()


def _read_only(path):
    sqlite3.connect(path).close()
    path.chmod(0o444)
    if os.geteuid() == 0 and subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("as root, a file can be made read-only only with chattr, which this file system refuses")


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "state.db"
    yield path
    if shutil.which("chattr") and path.is_file():
        subprocess.run(["chattr", "-i", str(path)], capture_output=True)


@pytest.mark.parametrize("prepare, says", [
    (_not_sqlite, "not an SQLite database"),
    (_corrupt, "malformed"),
    (_poisoned, "holds NaN"),
    (_nested_deep, "nested too deep"),
    (_directory, "is a directory"),
    (_read_only, "read-only"),
    (None, "does not exist"),
], ids=["not SQLite", "corrupt", "NaN stored", "deep nesting stored", "a directory", "read-only", "missing folder"])
def test_an_unusable_database_is_named_on_one_line_and_exit_2(db_path, prepare, says):
    if prepare is None:
        db_path = db_path.parent / "missing" / "state.db"
    else:
        prepare(db_path)
    before = db_path.read_bytes() if db_path.is_file() else None
    status, stderr = run_sandbox("--db", str(db_path))
    assert status == 2
    assert stderr.count("\n") == 1 and str(db_path) in stderr and says in stderr, stderr
    if before is not None:
        assert db_path.read_bytes() == before


def test_a_database_is_used_by_one_sandbox_at_a_time(db_path):
    with Sandbox(db=db_path) as first:
        status, created = call(first.base_url, first.api_key, "POST", "/subjects/", {"first_name": "Ana"})
        assert status == 201
        refused, stderr = run_sandbox("--db", str(db_path))
        assert refused == 1
        assert stderr.count("\n") == 1 and "in use by another sandbox" in stderr and str(db_path) in stderr
        with pytest.raises(RuntimeError, match="in use by another sandbox"):
            Sandbox(db=db_path).start()
    with Sandbox(db=db_path) as again:
        assert call(again.base_url, again.api_key, "GET", "/subjects/")[1]["subjects"] == [created]


def test_a_failing_write_answers_500_and_changes_nothing(db_path):
    """Files may not grow beyond 1 MiB in this sandbox's process: a large
    upload cannot be written, smaller changes can."""
    limit = 1 << 20
    code = ("import resource, sys\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
            "from kinovel.sandbox.__main__ import main\n"
            f"sys.exit(main(['--port', '0', '--db', {str(db_path)!r}, '--watch-stdin']))\n")
    child = ChildServer([sys.executable, "-c", code], banner_lines=2, name="sandbox", env=child_environment())
    values = dict(line.partition("=")[::2] for line in child.start())
    base_url, key = values["KINOVEL_BASE_URL"], values["KINOVEL_API_KEY"]
    try:
        session = call(base_url, key, "GET", "/sessions/new/")[1][0]["id"]
        trial = call(base_url, key, "GET", f"/sessions/{session}/record/?name=run")[1]["id"]
        boundary = "b0undary"
        body = (f'--{boundary}\r\nContent-Disposition: form-data; name="trial"\r\n\r\n{trial}\r\n'
                f'--{boundary}\r\nContent-Disposition: form-data; name="tag"\r\n\r\nimu\r\n'
                f'--{boundary}\r\nContent-Disposition: form-data; name="media"; filename="a.bin"\r\n\r\n').encode()
        body += b"x" * (2 * limit) + f"\r\n--{boundary}--\r\n".encode()
        request = urllib.request.Request(base_url + "/results/", data=body, method="POST", headers={
            "x-api-key": key, "Content-Type": f"multipart/form-data; boundary={boundary}"})
        with pytest.raises(urllib.error.HTTPError) as refused:
            _NO_PROXY.open(request, timeout=30)
        assert refused.value.code == 500
        assert "could not save this change" in json.loads(refused.value.read())["detail"]
        # Memory is as the disk: the result is nowhere, and the next change is kept.
        assert call(base_url, key, "GET", f"/activities/{trial}/")[1]["results"] == []
        assert call(base_url, key, "PATCH", f"/activities/{trial}/", {"meta": {"n": 1}})[0] == 200
    finally:
        child.stop()
    with Sandbox(db=db_path) as again:
        kept = call(again.base_url, again.api_key, "GET", f"/activities/{trial}/")[1]
        assert (kept["results"], kept["meta"]) == ([], {"n": 1})



def _nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# (method, path with SESSION for a session's id, body, status): values that
# would be stored and then could not be served back are refused on the way in.
_UNSERVABLE = {
    "meta nested 490 deep": ("PATCH", "/sessions/SESSION/", {"meta": _nested(490)}, 400),
    "height overflowing to inf": ("POST", "/subjects/", {"first_name": "Eve", "height": 1e308}, 400),
    "negative weight": ("POST", "/subjects/", {"first_name": "Eve", "weight": -61}, 400),
    "meta nested 30 deep": ("PATCH", "/sessions/SESSION/", {"meta": _nested(30)}, 200),
}


@pytest.mark.parametrize("with_db", [False, True], ids=["memory", "db"])
@pytest.mark.parametrize("case", _UNSERVABLE)
def test_nothing_is_stored_that_cannot_be_served_back(tmp_path, with_db, case):
    method, path, body, expected = _UNSERVABLE[case]
    db = tmp_path / "sandbox.db" if with_db else None

    def still_served(base_url, key, session):
        assert call(base_url, key, "GET", "/subjects/")[0] == 200
        assert call(base_url, key, "GET", "/sessions/valid/")[0] == 200
        status, changed = call(base_url, key, "PATCH", f"/sessions/{session}/", {"name": "renamed"})
        assert (status, changed["name"]) == (200, "renamed")

    with Sandbox(db=db) as sandbox:
        session = call(sandbox.base_url, sandbox.api_key, "GET", "/sessions/new/")[1][0]["id"]
        status, answer = call(sandbox.base_url, sandbox.api_key, method, path.replace("SESSION", session), body)
        assert status == expected, answer
        if expected == 200:
            assert answer["meta"] == body["meta"]
        still_served(sandbox.base_url, sandbox.api_key, session)
    if with_db:
        with Sandbox(db=db) as again:
            still_served(again.base_url, again.api_key, session)


# -- the address -------------------------------------------------------------------

@pytest.fixture
def busy_port():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        yield taken.getsockname()[1]


@pytest.mark.parametrize("args, status, says", [
    (["--host", ""], 2, "not a loopback address"),
    (["--host", "0.0.0.0"], 2, "not a loopback address"),
    (["--host", "no-such-host.invalid"], 1, "cannot resolve"),
    (["--port", "BUSY"], 1, "is in use"),
], ids=["empty host", "every interface", "unknown host", "busy port"])
def test_an_address_it_cannot_use_is_named_on_one_line(busy_port, args, status, says):
    args = [str(busy_port) if a == "BUSY" else a for a in args]
    got, stderr = run_sandbox(*args)
    assert got == status
    assert stderr.count("\n") == 1 and says in stderr, stderr


@pytest.mark.parametrize("option, value", [("--port", "abc"), ("--port", "70000"), ("--speed", "fast"),
                                           ("--cameras", "-1"), ("--seed", "1.5")])
def test_a_bad_option_value_names_the_option(option, value):
    status, stderr = run_sandbox(option, value)
    assert status == 2
    assert f"argument {option}: {value!r} is not a" in stderr


@pytest.mark.parametrize("args, origin, warns", [
    (["--host", "localhost"], ("http://127.0.0.1:", "http://[::1]:"), False),
    (["--host", "::1"], ("http://[::1]:",), False),
    (["--host", "0.0.0.0", "--allow-remote"], ("http://0.0.0.0:",), True),
])
def test_the_banner_names_the_address_bound(args, origin, warns):
    process = subprocess.Popen([sys.executable, "-m", "kinovel.sandbox", "--port", "0", *args],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=child_environment(), text=True)
    try:
        base_url = process.stdout.readline().strip().partition("=")[2]
        key = process.stdout.readline().strip().partition("=")[2]
        assert base_url.startswith(origin), base_url
        assert call(base_url, key, "GET", "/subjects/") == (200, {"subjects": []})
    finally:
        process.terminate()
        process.wait(timeout=10)
        stderr = process.stderr.read()
        process.stdout.close()
        process.stderr.close()
    assert ("warning: listening on 0.0.0.0" in stderr) == warns, stderr
