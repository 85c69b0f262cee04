"""The ``kinovel`` command: list, follow, download and export from a shell.

    kinovel sessions | subjects [--json]
    kinovel activities SESSION_ID [--json]
    kinovel status ACTIVITY_ID [--json]
    kinovel wait ACTIVITY_ID [--timeout S] [--interval S] [--json] [-q]
    kinovel metrics ACTIVITY_ID... [--json | --csv]
    kinovel download ACTIVITY_ID [--type T ...] [-o DIR] [--overwrite] [--json] [-q]
    kinovel export DEST [--session ID ...] [--include T ...] [--jobs N] [--no-resume] [--json] [-q]
    kinovel dataset DEST [--session ID ...] [--subject ID ...] [--jobs N] [--scheduler ADDRESS] [--json] [-q]
    kinovel report SOURCE [-o FILE]
    kinovel sandbox [options]

An option of several values takes them repeated or comma-separated
(``--session a --session b``, ``--session a,b``), never the next positional.
``--json``, ``--quiet`` and ``--api-key-file`` go before or after the command.
The API key comes from KINOVEL_API_KEY or --api-key-file PATH and is never
shown. Exit status: 0 success, 1 a failure of the service, the network or a
file, 2 a usage error, 124 ``wait`` timed out, 130 Ctrl-C, 143 SIGTERM.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path
from types import FrameType
from typing import Any, NoReturn

from ._cli_errors import Attempts, CommandFailed, UsageError, listening, os_line, service_line
from ._kinovel import KinovelError, KinovelService

PROG = "kinovel"
KEY_VARIABLE = "KINOVEL_API_KEY"
EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_TERMINATED = 0, 1, 2, 130, 143
EXIT_TIMED_OUT = 124

# The commands that take --json and -q; the others refuse them.
JSON_COMMANDS = frozenset({"sessions", "subjects", "activities", "status", "wait", "metrics", "download",
                           "export", "dataset"})
QUIET_COMMANDS = frozenset({"wait", "download", "export", "dataset"})

__all__ = ["EXIT_TIMED_OUT", "UsageError", "build_parser", "main", "read_api_key", "run"]


# --- the key --------------------------------------------------------------------------------

def read_api_key(key_file: str | None, *, required: bool = True) -> str | None:
    """The key from ``--api-key-file`` if given, else from KINOVEL_API_KEY; its text never in a message."""
    if key_file is not None:
        try:
            key = Path(key_file).read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            reason = os_line(error).rpartition(": ")[2] if isinstance(error, OSError) else "not a text file"
            raise UsageError(f"cannot read the API key file {key_file}: {reason}") from None
        if not key:
            raise UsageError(f"the API key file {key_file} is empty")
        return key
    key = os.environ.get(KEY_VARIABLE, "").strip()
    if not key and required:
        raise UsageError(f"no API key: set {KEY_VARIABLE} or pass --api-key-file PATH")
    return key or None


# --- arguments ------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        if message.startswith("unrecognized arguments") and any(
                not word.startswith("-") for word in message.partition(": ")[2].split()):
            message += " (give an option several values as --session a --session b or --session a,b)"
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{PROG}: error: {message}\n")


class _Values(argparse.Action):
    """One value per use, split at commas, added to the values given before.

    One value per use, so the option never takes the positional after it.
    ``allowed`` and ``convert`` apply to each item (argparse's own ``choices``
    and ``type`` would see the whole "a,b")."""

    def __init__(self, *args: Any, allowed: Sequence[str] | None = None,
                 convert: Callable[[str], Any] | None = None, **kwargs: Any):
        super().__init__(*args, **kwargs)
        self.allowed, self.convert = allowed, convert

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        items = [item.strip() for item in str(values).split(",") if item.strip()]
        if not items:
            raise argparse.ArgumentError(self, "expected a value")
        for item in items:
            if self.allowed is not None and item not in self.allowed:
                raise argparse.ArgumentError(self, f"invalid choice: {item!r} (choose from "
                                                   + ", ".join(self.allowed) + ")")
        if self.convert is not None:
            try:
                items = [self.convert(item) for item in items]
            except argparse.ArgumentTypeError as error:
                raise argparse.ArgumentError(self, str(error)) from None
        setattr(namespace, self.dest, [*(getattr(namespace, self.dest, None) or []), *items])


def _values_option(parser: argparse.ArgumentParser, flag: str, *, dest: str, metavar: str, help_text: str,
                   choices: Sequence[str] | None = None, kind: Callable[[str], Any] | None = None) -> None:
    parser.add_argument(flag, dest=dest, action=_Values, metavar=metavar, help=help_text, allowed=choices,
                        convert=kind)


def _subject_id(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a subject id (a whole number): {text!r}") from None


MAX_JOBS = 64  # each job is a thread with its own connection; more only queue at the service


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 1 <= value <= MAX_JOBS:
        raise argparse.ArgumentTypeError(f"must be from 1 to {MAX_JOBS}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more")
    return value


def _global_options(parser: argparse.ArgumentParser, *, json: bool, quiet: bool) -> None:
    # SUPPRESS: a value given before the command is not overwritten by the command's default.
    parser.add_argument("--api-key-file", metavar="PATH", default=argparse.SUPPRESS,
                        help=f"read the API key from PATH instead of {KEY_VARIABLE}")
    if json:
        parser.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                            help="print JSON on standard output")
    if quiet:
        parser.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                            help="print no progress and no summary")


def build_parser() -> argparse.ArgumentParser:
    """The command line's parser; building it has no side effects."""
    from . import __version__
    from .export import DEFAULT_INCLUDE, DOWNLOAD_TYPES, EXPORT_TYPES

    parser = _Parser(prog=PROG, description="Work with the Kinovel service from a shell.",
                     epilog=f"The API key is read from {KEY_VARIABLE} or --api-key-file; KINOVEL_BASE_URL and "
                            "KINOVEL_TIMEOUT apply as for the SDK. KINOVEL_LOG=debug shows tracebacks. "
                            "Exit status: 0 done, 1 failed, 2 usage error, 124 wait timed out, 130 Ctrl-C, "
                            "143 SIGTERM.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    _global_options(parser, json=True, quiet=True)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        _global_options(sub, json=name in JSON_COMMANDS, quiet=name in QUIET_COMMANDS)
        return sub

    command("sessions", "list the sessions of the account")
    command("subjects", "list the subjects of the account")
    sub = command("activities", "list the activities of a session")
    sub.add_argument("session_id", metavar="SESSION_ID")
    sub = command("status", "show the processing status of an activity")
    sub.add_argument("activity_id", metavar="ACTIVITY_ID")
    sub = command("wait", f"wait until an activity is processed (exit 1 if it fails, {EXIT_TIMED_OUT} "
                          "if the time-out passes first)")
    sub.add_argument("activity_id", metavar="ACTIVITY_ID")
    sub.add_argument("--timeout", type=_seconds, metavar="S", help="give up after S seconds")
    sub.add_argument("--interval", type=_seconds, default=2.0, metavar="S",
                     help="seconds between two polls (default 2)")
    sub = command("metrics", "show the metrics of activities, with their subject and units")
    sub.add_argument("activity_ids", metavar="ACTIVITY_ID", nargs="+")
    sub.add_argument("--csv", action="store_true", help="print CSV on standard output")
    sub = command("download", "download the files of an activity into a folder of its own")
    sub.add_argument("activity_id", metavar="ACTIVITY_ID")
    _values_option(sub, "--type", dest="types", metavar="T", choices=DOWNLOAD_TYPES,
                   help_text="types to download: any of " + ", ".join(DOWNLOAD_TYPES)
                   + f" (default: {','.join(DEFAULT_INCLUDE)})")
    sub.add_argument("-o", "--output", default=".", metavar="DIR",
                     help="folder to make the activity's folder in (default: here)")
    sub.add_argument("--overwrite", action="store_true",
                     help="replace a different file already there (an identical one is always left)")
    sub = command("export", "export sessions into a folder, resuming what an earlier run left")
    sub.add_argument("dest", metavar="DEST")
    _values_option(sub, "--session", dest="sessions", metavar="ID", help_text="sessions to export (default: all)")
    _values_option(sub, "--include", dest="include", metavar="T", choices=EXPORT_TYPES,
                   help_text="types to export: any of " + ", ".join(EXPORT_TYPES)
                   + f" (default: {','.join(DEFAULT_INCLUDE)})")
    sub.add_argument("--jobs", type=_jobs, default=4, metavar="N",
                     help=f"parallel downloads, 1 to {MAX_JOBS} (default 4)")
    sub.add_argument("--no-resume", dest="resume", action="store_false",
                     help="fetch every file again, even those the manifest lists")
    sub = command("dataset", "build (or complete) a study's dataset of Parquet tables in a folder")
    sub.add_argument("dest", metavar="DEST")
    _values_option(sub, "--session", dest="sessions", metavar="ID", help_text="sessions to include (default: all)")
    _values_option(sub, "--subject", dest="subjects", metavar="ID", kind=_subject_id,
                   help_text="only the sessions of these subjects")
    sub.add_argument("--jobs", type=_jobs, default=4, metavar="N",
                     help=f"parallel downloads, 1 to {MAX_JOBS} (default 4)")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="build on a dask cluster: the scheduler's address (tcp://host:8786)")
    sub = command("report", "write an HTML report of an export or a dataset folder")
    sub.add_argument("source", metavar="SOURCE")
    sub.add_argument("-o", "--output", default="report.html", metavar="FILE",
                     help="the HTML file to write (default: report.html)")
    commands.add_parser("sandbox", help="run the local sandbox service (kinovel sandbox --help)", add_help=False)
    return parser


def _checked(options: argparse.Namespace) -> argparse.Namespace:
    """Global options given before a command that has no use for them are refused, as after it."""
    for name, flag, takers in (("json", "--json", JSON_COMMANDS), ("quiet", "-q/--quiet", QUIET_COMMANDS)):
        if getattr(options, name, False) and options.command not in takers:
            raise UsageError(f"{flag} does not apply to {options.command}")
        setattr(options, name, getattr(options, name, False))
    if getattr(options, "csv", False) and options.json:
        raise UsageError("--json and --csv: choose one")
    return options


# --- running --------------------------------------------------------------------------------

class _Terminated(KeyboardInterrupt):
    """SIGTERM, stopping the command the way Ctrl-C does (exit status 143)."""


def _raise_terminated(signum: int, frame: FrameType | None) -> None:
    raise _Terminated


def _scrub(text: str, secret: str | None) -> str:
    return text.replace(secret, "***") if secret else text


def _debugging() -> bool:
    return os.environ.get("KINOVEL_LOG", "").strip().lower() == "debug"


def _run(options: argparse.Namespace, api_key: str | None) -> None:
    from . import _cli_listing as listing
    from . import _cli_transfers as transfers

    if options.command == "report":
        transfers.cmd_report(KinovelService(api_key) if api_key else None, options)
        return
    assert api_key is not None
    service = KinovelService(api_key)
    if options.command == "export":
        transfers.cmd_export(service, options, api_key)
    elif options.command == "dataset":
        transfers.cmd_dataset(service, options, api_key)
    else:
        handlers: dict[str, Callable[[KinovelService, argparse.Namespace], None]] = {
            "sessions": listing.cmd_sessions, "subjects": listing.cmd_subjects,
            "activities": listing.cmd_activities, "status": listing.cmd_status, "wait": listing.cmd_wait,
            "metrics": listing.cmd_metrics, "download": transfers.cmd_download}
        handlers[options.command](service, options)


def _say(message: str, api_key: str | None) -> None:
    print(f"{PROG}: error: {_scrub(message, api_key)}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns its exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["sandbox"]:
        from .sandbox.__main__ import main as sandbox_main

        return sandbox_main(arguments[1:], prog=f"{PROG} sandbox")

    options = build_parser().parse_args(arguments)
    api_key: str | None = None
    attempts = Attempts()
    previous = signal.getsignal(signal.SIGTERM)
    try:
        # A kill by SIGTERM stops like Ctrl-C: no file is left half written under its name.
        signal.signal(signal.SIGTERM, _raise_terminated)
        _checked(options)
        attempts.quiet = options.quiet
        api_key = read_api_key(getattr(options, "api_key_file", None), required=options.command != "report")
        with listening(attempts):
            _run(options, api_key)
        return EXIT_OK
    except UsageError as error:
        _say(str(error), api_key)
        return EXIT_USAGE
    except CommandFailed as error:
        _say(str(error), api_key)
        return EXIT_FAILURE
    except KeyboardInterrupt as interrupt:
        return _interrupted(interrupt, options)
    except BrokenPipeError:
        # The reader went away (kinovel sessions | head): nothing left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except Exception as error:  # noqa: BLE001 - every failure ends as one line, a traceback only on request
        return _failed(error, attempts, api_key)
    finally:
        signal.signal(signal.SIGTERM, previous)


def _interrupted(interrupt: KeyboardInterrupt, options: argparse.Namespace) -> int:
    from ._cli_transfers import interrupted_note

    terminated = isinstance(interrupt, _Terminated)
    note = interrupted_note(interrupt, options.dest) if options.command in ("export", "dataset") else ""
    print(f"{PROG}: {'terminated' if terminated else 'interrupted'}" + (f": {note}" if note else ""),
          file=sys.stderr)
    return EXIT_TERMINATED if terminated else EXIT_INTERRUPTED


def _failed(error: Exception, attempts: Attempts, api_key: str | None) -> int:
    from ._cli_listing import TimedOut
    from ._cli_transfers import Failed

    if isinstance(error, Failed):
        return EXIT_FAILURE  # each failed file was named already
    if _debugging():
        print(_scrub("".join(traceback.format_exception(error)), api_key), file=sys.stderr, end="")
    if isinstance(error, TimedOut):
        _say(str(error), api_key)
        return EXIT_TIMED_OUT
    if isinstance(error, KinovelError):
        _say(service_line(error, attempts), api_key)
    elif isinstance(error, OSError):
        _say(os_line(error), api_key)
    elif isinstance(error, (ValueError, ImportError, TimeoutError)):
        _say(str(error), api_key)
    else:
        _say(f"unexpected {type(error).__name__}: {error} (KINOVEL_LOG=debug shows where)", api_key)
    return EXIT_FAILURE


def run() -> None:
    """The console script's entry point."""
    sys.exit(main())
