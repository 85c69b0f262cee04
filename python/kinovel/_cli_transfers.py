"""The command line's commands that write files: download, export, dataset, report."""
from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Callable
from typing import Any

from ._cli_errors import PROG, CommandFailed
from ._cli_listing import fetch_activity, print_json
from ._kinovel import KinovelService


class Failed(Exception):
    """The command ran but some of its files failed; each was named already (exit status 1)."""


class Kept:
    """What an interrupted run leaves complete, counted from its progress events."""

    def __init__(self, display: Callable[[Any], None]):
        self.display = display
        self.files = 0
        self.bytes = 0

    def __call__(self, event: Any) -> None:
        from .export import FileFinished

        if isinstance(event, FileFinished) and event.outcome in ("written", "skipped"):
            self.files += event.files
            self.bytes += event.bytes
        self.display(event)


def _with_display(options: argparse.Namespace, run: Callable[[Kept], Any]) -> Any:
    from ._cli_display import make_display

    display = make_display(options.quiet or options.json)
    kept = Kept(display)
    try:
        return run(kept)
    except KeyboardInterrupt as interrupt:
        interrupt.kinovel_kept = kept  # type: ignore[attr-defined]
        raise
    finally:
        display.close()


def interrupted_note(interrupt: KeyboardInterrupt, folder: str) -> str:
    """What an interrupted export or dataset kept, and that running it again resumes."""
    from ._cli_display import human_bytes

    summary = getattr(interrupt, "export_summary", None)
    kept = getattr(interrupt, "kinovel_kept", None)
    if summary is not None:
        files, size = len(summary.kept), sum(f.bytes for f in summary.kept)
    elif kept is not None:
        files, size = kept.files, kept.bytes
    else:
        return ""
    return (f"{files} complete file{'' if files == 1 else 's'} ({human_bytes(size)}) kept in {folder}; "
            "run the same command again to resume")


def _where(file: Any) -> str:
    return "/".join(part for part in (file.session, file.activity) if part)


def _summary_json(summary: Any, folder: str) -> dict[str, Any]:
    return {
        "folder": folder,
        "written": [f.path for f in summary.written],
        "bytes_written": summary.bytes_written,
        "skipped": [f.path for f in summary.skipped],
        "refused": [f.path for f in getattr(summary, "refused", [])],
        "unavailable": [{"session": k.session, "activity": k.activity, "type": k.type} for k in summary.unavailable],
        "failed": [{"session": f.file.session, "activity": f.file.activity, "type": f.file.type, "error": f.error}
                   for f in summary.failed],
    }


def _report(summary: Any, what: str, options: argparse.Namespace, *, skipped_words: str) -> None:
    from ._cli_display import human_bytes

    for failed in summary.failed:
        print(f"{PROG}: failed: {_where(failed.file)} {failed.file.type}: {failed.error}", file=sys.stderr)
    refused = getattr(summary, "refused", [])
    for kept in refused:
        print(f"{PROG}: not replaced: {kept.path} (a different file is there; --overwrite replaces it)",
              file=sys.stderr)
    if options.json:
        print_json(_summary_json(summary, options.folder))
    elif not options.quiet:
        parts = [f"{len(summary.written)} written ({human_bytes(summary.bytes_written)})"]
        for count, words in ((len(summary.skipped), skipped_words), (len(refused), "not replaced"),
                             (len(summary.unavailable), "not available"), (len(summary.failed), "failed")):
            if count:
                parts.append(f"{count} {words}")
        print(f"{what}: " + ", ".join(parts), file=sys.stderr)
    if summary.failed or refused:
        raise Failed


def cmd_download(service: KinovelService, options: argparse.Namespace) -> None:
    from .export import DEFAULT_INCLUDE, download_activity

    activity = fetch_activity(service, options.activity_id)
    summary = _with_display(options, lambda progress: download_activity(
        service, activity, options.output, include=options.types or list(DEFAULT_INCLUDE), progress=progress,
        overwrite=options.overwrite))
    paths = [f.path for f in (*summary.written, *summary.skipped, *summary.refused)]
    first = paths[0].split("/", 1)[0] if paths and "/" in paths[0] else ""
    options.folder = os.path.join(options.output, first) if first else options.output
    _report(summary, f"downloaded into {options.folder}", options, skipped_words="identical already there")


def cmd_export(service: KinovelService, options: argparse.Namespace, api_key: str) -> None:
    from .export import DEFAULT_INCLUDE, export_study

    options.folder = options.dest
    summary = _with_display(options, lambda progress: export_study(
        service, options.dest, sessions=options.sessions, include=options.include or list(DEFAULT_INCLUDE),
        jobs=options.jobs, resume=options.resume, progress=progress, api_key=api_key))
    _report(summary, f"exported into {options.dest}", options, skipped_words="already there")


def cmd_dataset(service: KinovelService, options: argparse.Namespace, api_key: str) -> None:
    from ._cli_display import human_bytes
    from .dataset import build_dataset

    client: Any = None
    if options.scheduler:
        try:
            distributed: Any = importlib.import_module("dask.distributed")
        except ImportError:
            raise CommandFailed("--scheduler needs dask: pip install 'kinovel[dask]'") from None
        try:
            client = distributed.Client(options.scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise CommandFailed(f"cannot reach the dask scheduler at {options.scheduler} ({error})") from None
    try:
        summary = _with_display(options, lambda progress: build_dataset(
            service, options.dest, sessions=options.sessions, subjects=options.subjects, jobs=options.jobs,
            api_key=api_key, client=client, progress=progress))
    finally:
        if client is not None:
            client.close()
    for failed in summary.failed:
        where = "/".join(part for part in (failed.session, failed.activity) if part)
        print(f"{PROG}: failed: {where} {failed.table}: {failed.error}", file=sys.stderr)
    if options.json:
        print_json({"folder": options.dest, "activities": summary.activities,
                    "written": [f.path for f in summary.written], "bytes_written": summary.bytes_written,
                    "skipped": [f.path for f in summary.skipped], "not_processed": summary.not_processed,
                    "failed": [{"session": f.session, "activity": f.activity, "table": f.table, "error": f.error}
                               for f in summary.failed]})
    elif not options.quiet:
        parts = [f"{summary.activities} activities", f"{len(summary.written)} files written "
                 f"({human_bytes(summary.bytes_written)})"]
        for count, words in ((len(summary.skipped), "already there"),
                             (len(summary.not_processed), "activities not processed"),
                             (len(summary.failed), "failed")):
            if count:
                parts.append(f"{count} {words}")
        print(f"dataset in {options.dest}: " + ", ".join(parts), file=sys.stderr)
    if summary.failed:
        raise Failed


def cmd_report(service: KinovelService | None, options: argparse.Namespace) -> None:
    from .report import write_report

    written = write_report(options.source, options.output, service=service)
    print(f"{PROG}: report written to {written or options.output}", file=sys.stderr)
