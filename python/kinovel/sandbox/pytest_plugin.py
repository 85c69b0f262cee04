"""pytest plugin: the ``kinovel_sandbox`` fixture, a fresh sandbox per test.

Registered through the package's ``pytest11`` entry point. Mark a test with
``@pytest.mark.kinovel_sandbox(speed=..., seed=..., cameras=...)`` to choose
the sandbox's settings; the default is a fast sandbox with three cameras.
"""
from __future__ import annotations

from typing import Iterator

import pytest

from .process import Sandbox

DEFAULT_SPEED = 20.0


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "kinovel_sandbox(speed, seed, cameras): settings of the kinovel_sandbox "
                                       "fixture for this test")


@pytest.fixture
def kinovel_sandbox(request: pytest.FixtureRequest) -> Iterator[Sandbox]:
    """A running sandbox; KINOVEL_BASE_URL points at it during the test."""
    marker = request.node.get_closest_marker("kinovel_sandbox")
    settings = {"speed": DEFAULT_SPEED, **(marker.kwargs if marker else {})}
    with Sandbox(**settings) as sandbox:
        yield sandbox
