"""A forked child starts with a client of its own: it never reads answers
meant for its parent or its siblings over connections it inherited."""
import os
import signal
import threading
import time

import pytest

import kinovel
import payloads as p

CALLS = 300


def wait_for_exit(pid, timeout):
    """The child's exit status, or "hung" (the child is then killed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def wrong_answers(service, session_id):
    return sum(service.get_session(session_id).id != session_id for _ in range(CALLS))


@pytest.mark.parametrize("fork_from_a_thread", [False, True])
def test_forked_children_get_their_own_answers(fake, fork_from_a_thread):
    names = ["parent"] + [f"child-{n}" for n in range(3)]
    for name in names:
        fake.route("GET", f"/api/v2/sessions/{name}/", body_json=p.session(id=name))
    service = kinovel.KinovelService("kv_test_key")
    assert service.get_session("parent").id == "parent"  # the parent now has a pooled connection

    def fork_children():
        children = []
        for name in names[1:]:
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    code = 0 if wrong_answers(service, name) == 0 else 1
                finally:
                    os._exit(code)
            children.append(pid)
        return children

    if fork_from_a_thread:
        children = []
        forker = threading.Thread(target=lambda: children.extend(fork_children()))
        forker.start()
        forker.join()
    else:
        children = fork_children()
    wrong_in_parent = wrong_answers(service, "parent")
    assert [wait_for_exit(pid, 60) for pid in children] == [0, 0, 0]
    assert wrong_in_parent == 0
    # Every child call reached the server as its own request.
    paths = [entry["path"] for entry in fake.requests()]
    assert [paths.count(f"/api/v2/sessions/{name}/") for name in names] == [1 + CALLS] + [CALLS] * 3
