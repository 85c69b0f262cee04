"""python -m kinovel: the same as the ``kinovel`` command."""
from .cli import run

if __name__ == "__main__":
    run()
