"""A local sandbox of the Kinovel service: the whole API offline, with state.

``python -m kinovel.sandbox`` runs it from the command line; :class:`Sandbox`
runs it in a child process for a ``with`` block; the pytest fixture
``kinovel_sandbox`` gives each test a fresh one.
"""
from .process import Sandbox

__all__ = ["Sandbox"]
