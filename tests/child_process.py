"""Python child processes for tests that press Ctrl-C in them."""

import signal
import subprocess
import sys


def _default_sigint() -> None:
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def spawn_python(code: str, *args: str, env: dict[str, str]) -> subprocess.Popen[str]:
    """Runs `code` in a new interpreter whose stdout is a text pipe. SIGINT is
    put back to its default first, so the child turns it into
    KeyboardInterrupt even when this process ignores it (a shell's background
    jobs do)."""
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, text=True, env=env,
                            preexec_fn=_default_sigint)
