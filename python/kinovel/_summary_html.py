"""How a notebook shows the summary of an export or a dataset build: its
counts, then a table of what failed and why."""

from __future__ import annotations

import html
from typing import Iterable, Sequence

_CELL = "style='text-align:left;padding:0 1em 0 0;vertical-align:top'"


def summary_html(counts: Iterable[tuple[str, object]], failure_columns: Sequence[str],
                 failures: Iterable[Sequence[str]]) -> str:
    """Counts as a two-column table; failures, if any, under "Failed:" with
    ``failure_columns`` as headings. Every text is escaped; styles are inline."""
    rows = "".join(f"<tr><th {_CELL}>{html.escape(name)}</th><td {_CELL}>{html.escape(str(value))}</td></tr>"
                   for name, value in counts)
    failed = "".join("<tr>" + "".join(f"<td {_CELL}>{html.escape(text)}</td>" for text in failure) + "</tr>"
                     for failure in failures)
    if not failed:
        return f"<table>{rows}</table>"
    heading = "".join(f"<th {_CELL}>{html.escape(name)}</th>" for name in failure_columns)
    return f"<table>{rows}</table><p>Failed:</p><table><tr>{heading}</tr>{failed}</table>"
