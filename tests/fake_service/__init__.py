"""A scriptable fake of the Kinovel HTTP API for the test suites."""
from .client import FakeService
from .server import PATTERN_PERIOD, load_sandbox_module, pattern_bytes

__all__ = ["FakeService", "PATTERN_PERIOD", "load_sandbox_module", "pattern_bytes"]
