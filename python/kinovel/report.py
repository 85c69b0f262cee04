"""A study's report: one self-contained HTML file to read, share and print.

::

    from kinovel.report import write_report

    write_report("study-2026", "study-2026.html")                  # an export folder
    write_report("study-dataset", "report.html", service=service)  # a dataset, names from the service

The file needs no network and runs no script: its charts are inline SVG and
its styles sit in the page. It shows the study at a glance (subjects,
sessions, activities by type and status), then per activity type the
metrics with their units (a row per subject) and the main joint angles over
0-100 % of the movement (each subject a thin line, the mean of subjects and
one standard deviation either side), then a small chart of every activity.
It prints to A4 landscape, each section from a new page.
"""
from __future__ import annotations

import errno
import os
from pathlib import Path

from ._export_folder import write_atomically
from ._kinovel import KinovelService
from ._report_html import page
from ._report_study import load_study

__all__ = ["write_report"]


def write_report(source: str | os.PathLike[str], path: str | os.PathLike[str],
                 service: KinovelService | None = None) -> Path:
    """Writes the report of the study in folder ``source`` to ``path``; returns ``path``.

    :param source: An export folder (:func:`kinovel.export.export_study`) or a
        dataset folder (:func:`kinovel.dataset.build_dataset`).
    :param path: The HTML file to write; it appears complete or not at all.
    :param service: Asked for what an export folder does not record
        (activity statuses, metric units), when given.
    :raises FileNotFoundError: If ``source`` does not exist.
    :raises NotADirectoryError: If ``source`` is a file.
    :raises ValueError: If ``source`` is neither kind of folder, or its index
        (``manifest.json``, ``activities.parquet``) cannot be read. A single
        file that cannot be read is named in the report's notes instead.
    :raises KinovelError: If ``service`` cannot list the subjects.
    :raises OSError: If ``path`` cannot be written.
    """
    if service is not None and not isinstance(service, KinovelService):
        raise TypeError(f"service is a KinovelService or None, not {type(service).__name__!r}")
    target = Path(path)
    # Before the study is read: a missing folder is known at once.
    if not target.parent.is_dir():
        raise FileNotFoundError(errno.ENOENT, "no such folder for the report", str(target.parent))
    study = load_study(source, service)
    try:
        write_atomically(target, page(study).encode("utf-8"))
    except OSError as error:
        # Named by the report's path, not the temporary file's; OSError picks the subclass by errno.
        raise OSError(error.errno, f"cannot write the report: {error.strerror}", str(target)) from error
    return target
