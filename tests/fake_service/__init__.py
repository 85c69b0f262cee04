"""A scriptable fake of the Kinovel HTTP API for the test suites."""
from .client import FakeService
from .server import PATTERN_PERIOD, pattern_bytes

__all__ = ["FakeService", "PATTERN_PERIOD", "pattern_bytes"]
