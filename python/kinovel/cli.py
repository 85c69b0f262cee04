"""The ``kinovel`` command: list, follow, download and export from a shell.

    kinovel sessions [--json]
    kinovel activities SESSION_ID [--json]
    kinovel status ACTIVITY_ID [--json]
    kinovel wait ACTIVITY_ID [--timeout S]
    kinovel download ACTIVITY_ID [--type T ...] [-o DIR]
    kinovel export DEST [--session ID ...] [--include T ...] [--jobs N] [--no-resume]
    kinovel sandbox [options]

The API key comes from KINOVEL_API_KEY or --api-key-file PATH and is never
shown. Exit status: 0 success, 1 a failure of the service or the network
(or of a file), 2 a usage error, 130 Ctrl-C, 143 SIGTERM.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path
from types import FrameType
from typing import Any, NoReturn

from . import _kinovel
from ._kinovel import KinovelError, KinovelService

PROG = "kinovel"
KEY_VARIABLE = "KINOVEL_API_KEY"
EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_TERMINATED = 0, 1, 2, 130, 143


class UsageError(Exception):
    """A mistake in how the command was called (exit status 2)."""


class _Failure(Exception):
    """The command ran but did not succeed; the details were printed already (exit status 1)."""


# --- the key --------------------------------------------------------------------------------

def read_api_key(key_file: str | None) -> str:
    """The key from ``--api-key-file`` if given, else from KINOVEL_API_KEY; its text never in a message."""
    if key_file is not None:
        try:
            key = Path(key_file).read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else "not a text file"
            raise UsageError(f"cannot read the API key file {key_file}: {reason}") from None
        if not key:
            raise UsageError(f"the API key file {key_file} is empty")
        return key
    key = os.environ.get(KEY_VARIABLE, "").strip()
    if not key:
        raise UsageError(f"no API key: set {KEY_VARIABLE} or pass --api-key-file PATH")
    return key


# --- output ---------------------------------------------------------------------------------

def _print_json(value: Any) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


def _print_table(headers: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    cells = [[("" if value is None else str(value)) for value in row] for row in rows]
    widths = [max([len(header), *(len(row[i]) for row in cells)]) for i, header in enumerate(headers)]
    for row in [list(headers), *cells]:
        print("  ".join(value.ljust(width) for value, width in zip(row, widths)).rstrip())


def _status_fields(status: object) -> dict[str, Any]:
    name = type(status).__name__
    for prefix in ("ActivityStatus", "AnalysisStatus", "ArchiveStatus"):
        name = name.removeprefix(prefix)
    fields: dict[str, Any] = {"status": name.lower()}
    if isinstance(status, _kinovel.ActivityStatusUploading):
        fields.update(uploaded=status.uploaded, total=status.total)
    elif isinstance(status, _kinovel.ActivityStatusAnalyzing):
        fields["analysis"] = status.task.id
    return fields


def _status_text(fields: dict[str, Any]) -> str:
    extra = {k: v for k, v in fields.items() if k != "status"}
    if "uploaded" in extra:
        return f"{fields['status']} ({extra['uploaded']}/{extra['total']} videos)"
    if "analysis" in extra:
        return f"{fields['status']} (analysis {extra['analysis']})"
    return str(fields["status"])


# --- commands -------------------------------------------------------------------------------

def cmd_sessions(service: KinovelService, options: argparse.Namespace) -> None:
    sessions = service.session_list()
    if options.json:
        _print_json([{"id": s.id, "name": s.name, "session_name": s.session_name, "subject": s.subject,
                      "activities": s.activities_count, "public": s.public} for s in sessions])
        return
    _print_table(("ID", "NAME", "SUBJECT", "ACTIVITIES"),
                 [(s.id, s.name, s.subject, s.activities_count) for s in sessions])


def cmd_activities(service: KinovelService, options: argparse.Namespace) -> None:
    activities = service.activity_list(options.session_id)
    if options.json:
        _print_json([{"id": a.id, "session": a.session, "name": a.name, "status": a.status,
                      "activity_type": a.activity_type, "tags": a.tags, "videos": len(a.videos),
                      "results": [r.tag for r in a.results if r.tag]} for a in activities])
        return
    _print_table(("ID", "NAME", "STATUS", "TYPE", "TAGS"),
                 [(a.id, a.name, a.status, a.activity_type, ",".join(a.tags)) for a in activities])


def cmd_status(service: KinovelService, options: argparse.Namespace) -> None:
    activity = service.fetch_activity(options.activity_id)
    fields = _status_fields(service.activity_status(activity))
    if options.json:
        _print_json({"activity": activity.id, **fields})
    else:
        print(_status_text(fields))


def cmd_wait(service: KinovelService, options: argparse.Namespace) -> None:
    from .waiters import wait_for_activity

    activity = service.fetch_activity(options.activity_id)

    def show(status: object) -> None:
        if not options.quiet:
            print(_status_text(_status_fields(status)), flush=True)

    wait_for_activity(service, activity, timeout=options.timeout, interval=options.interval, on_status=show)


def _report(summary: Any, what: str, quiet: bool) -> None:
    from ._cli_display import human_bytes

    for failed in summary.failed:
        where = "/".join(part for part in (failed.file.session, failed.file.activity) if part)
        print(f"{PROG}: failed: {where} {failed.file.type}: {failed.error}", file=sys.stderr)
    if not quiet:
        parts = [f"{len(summary.written)} written ({human_bytes(summary.bytes_written)})"]
        if summary.skipped:
            parts.append(f"{len(summary.skipped)} already there")
        if summary.unavailable:
            parts.append(f"{len(summary.unavailable)} not available")
        if summary.failed:
            parts.append(f"{len(summary.failed)} failed")
        print(f"{what}: " + ", ".join(parts), file=sys.stderr)
    if summary.failed:
        raise _Failure


def _with_display(quiet: bool, run: Callable[[Callable[[Any], None]], Any]) -> Any:
    from ._cli_display import make_display

    display = make_display(quiet)
    try:
        return run(display)
    finally:
        display.close()


def cmd_download(service: KinovelService, options: argparse.Namespace) -> None:
    from .export import DEFAULT_INCLUDE, download_activity

    activity = service.fetch_activity(options.activity_id)
    types = options.types or list(DEFAULT_INCLUDE)
    summary = _with_display(options.quiet, lambda display: download_activity(
        service, activity, options.output, include=types, progress=display))
    _report(summary, f"downloaded into {options.output}", options.quiet)


def cmd_export(service: KinovelService, options: argparse.Namespace, api_key: str) -> None:
    from .export import DEFAULT_INCLUDE, export_study

    summary = _with_display(options.quiet, lambda display: export_study(
        service, options.dest, sessions=options.sessions, include=options.include or list(DEFAULT_INCLUDE),
        jobs=options.jobs, resume=options.resume, progress=display, api_key=api_key))
    _report(summary, f"exported into {options.dest}", options.quiet)


# --- arguments ------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{PROG}: error: {message}\n")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _seconds(minimum_exclusive: bool) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
        if not (value > 0 if minimum_exclusive else value >= 0) or value == float("inf"):
            raise argparse.ArgumentTypeError("must be a positive number of seconds")
        return value

    return parse


def build_parser() -> argparse.ArgumentParser:
    from .export import DEFAULT_INCLUDE, DOWNLOAD_TYPES, EXPORT_TYPES

    common = _Parser(add_help=False)
    # Accepted before or after the command; SUPPRESS keeps a later default from overwriting an earlier value.
    common.add_argument("--api-key-file", metavar="PATH", default=argparse.SUPPRESS,
                        help=f"read the API key from PATH instead of {KEY_VARIABLE}")
    common.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                        help="print no progress and no summary")
    json_option = _Parser(add_help=False)
    json_option.add_argument("--json", action="store_true", help="print JSON on standard output")

    parser = _Parser(prog=PROG, parents=[common], description="Work with the Kinovel service from a shell.",
                     epilog=f"The API key is read from {KEY_VARIABLE} or --api-key-file; KINOVEL_BASE_URL and "
                            "KINOVEL_TIMEOUT apply as for the SDK. KINOVEL_LOG=debug shows tracebacks.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def command(name: str, help_text: str, *parents: _Parser) -> argparse.ArgumentParser:
        return commands.add_parser(name, help=help_text, description=help_text, parents=[common, *parents])

    command("sessions", "list the sessions of the account", json_option)
    sub = command("activities", "list the activities of a session", json_option)
    sub.add_argument("session_id", metavar="SESSION_ID")
    sub = command("status", "show the processing status of an activity", json_option)
    sub.add_argument("activity_id", metavar="ACTIVITY_ID")
    sub = command("wait", "wait until an activity is processed (exit 1 if it fails)")
    sub.add_argument("activity_id", metavar="ACTIVITY_ID")
    sub.add_argument("--timeout", type=_seconds(False), metavar="S", help="give up after S seconds")
    sub.add_argument("--interval", type=_seconds(True), default=2.0, metavar="S",
                     help="seconds between two polls (default 2)")
    sub = command("download", "download the files of an activity")
    sub.add_argument("activity_id", metavar="ACTIVITY_ID")
    # "--type a b" and "--type a --type b" alike, as the usage line reads.
    sub.add_argument("--type", dest="types", action="extend", nargs="+", metavar="T",
                     choices=DOWNLOAD_TYPES,
                     help="types to download: any of " + ", ".join(DOWNLOAD_TYPES)
                     + f" (default: {' '.join(DEFAULT_INCLUDE)})")
    sub.add_argument("-o", "--output", default=".", metavar="DIR", help="folder to write into (default: here)")
    sub = command("export", "export sessions into a folder, resuming what an earlier run left")
    sub.add_argument("dest", metavar="DEST")
    sub.add_argument("--session", dest="sessions", action="extend", nargs="+", metavar="ID",
                     help="sessions to export (default: all)")
    sub.add_argument("--include", action="extend", nargs="+", metavar="T", choices=EXPORT_TYPES,
                     help="types to export: any of " + ", ".join(EXPORT_TYPES)
                     + f" (default: {' '.join(DEFAULT_INCLUDE)})")
    sub.add_argument("--jobs", type=_positive_int, default=4, metavar="N", help="parallel downloads (default 4)")
    sub.add_argument("--no-resume", dest="resume", action="store_false",
                     help="fetch every file again, even those the manifest lists")
    commands.add_parser("sandbox", help="run the local sandbox service (kinovel sandbox --help)", add_help=False)
    return parser


# --- running --------------------------------------------------------------------------------

class _Terminated(KeyboardInterrupt):
    """SIGTERM, stopping the command the way Ctrl-C does (exit status 143)."""


def _raise_terminated(signum: int, frame: FrameType | None) -> None:
    raise _Terminated


def _scrub(text: str, secret: str | None) -> str:
    return text.replace(secret, "***") if secret else text


def _debugging() -> bool:
    return os.environ.get("KINOVEL_LOG", "").strip().lower() == "debug"


def _run(options: argparse.Namespace, api_key: str) -> None:
    service = KinovelService(api_key)
    if options.command == "export":
        cmd_export(service, options, api_key)
        return
    handlers: dict[str, Callable[[KinovelService, argparse.Namespace], None]] = {
        "sessions": cmd_sessions, "activities": cmd_activities, "status": cmd_status, "wait": cmd_wait,
        "download": cmd_download}
    handlers[options.command](service, options)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns its exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["sandbox"]:
        from .sandbox.__main__ import main as sandbox_main

        return sandbox_main(arguments[1:])

    options = build_parser().parse_args(arguments)
    options.quiet = getattr(options, "quiet", False)
    api_key: str | None = None
    previous = signal.getsignal(signal.SIGTERM)
    try:
        # A kill by SIGTERM stops like Ctrl-C: no file is left half written under its name.
        signal.signal(signal.SIGTERM, _raise_terminated)
        api_key = read_api_key(getattr(options, "api_key_file", None))
        _run(options, api_key)
        return EXIT_OK
    except UsageError as error:
        print(f"{PROG}: error: {_scrub(str(error), api_key)}", file=sys.stderr)
        return EXIT_USAGE
    except _Failure:
        return EXIT_FAILURE
    except KeyboardInterrupt as interrupt:
        print(f"{PROG}: {'terminated' if isinstance(interrupt, _Terminated) else 'interrupted'}", file=sys.stderr)
        return EXIT_TERMINATED if isinstance(interrupt, _Terminated) else EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (kinovel sessions | head): nothing left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except (KinovelError, TimeoutError, OSError, ValueError) as error:
        if _debugging():
            print(_scrub("".join(traceback.format_exception(error)), api_key), file=sys.stderr, end="")
        what = "not found: " if isinstance(error, _kinovel.NotFoundError) else ""
        print(f"{PROG}: error: {what}{_scrub(str(error), api_key)}", file=sys.stderr)
        return EXIT_FAILURE
    finally:
        signal.signal(signal.SIGTERM, previous)


def run() -> None:
    """The console script's entry point."""
    sys.exit(main())
