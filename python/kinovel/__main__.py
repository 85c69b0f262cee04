"""python -m kinovel: the same as the ``kinovel`` command."""
from .cli import run

run()
