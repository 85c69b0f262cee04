"""What a notebook shows of an export's and a dataset build's summary: the
counts, what failed and why, every text escaped."""

import pytest

from kinovel.dataset import DatasetSummary, FailedTable
from kinovel.export import ExportSummary, FailedFile, FileKey

ERROR = "HTTP error: <b>bad</b> & worse"


@pytest.mark.parametrize("summary, counts", [
    (ExportSummary(failed=[FailedFile(FileKey("s-1", "a-1", "report"), ERROR)], notices=["manifest unreadable"],
                   interrupted=True),
     ["files written", "already there", "not available", "failed", "interrupted", "manifest unreadable"]),
    (DatasetSummary(failed=[FailedTable("a-1", "s-1", "markers", ERROR)], activities=3),
     ["activities", "files written", "already there", "not processed", "failed"]),
])
def test_a_summary_shows_its_counts_and_escaped_failures(summary, counts):
    page = summary._repr_html_()
    assert all(count in page for count in counts)
    assert "<p>Failed:</p>" in page and "a-1" in page and "s-1" in page
    assert "HTTP error: &lt;b&gt;bad&lt;/b&gt; &amp; worse" in page and "<b>" not in page


def test_a_summary_without_failures_has_no_failure_table():
    assert "Failed" not in ExportSummary()._repr_html_()
    assert "Failed" not in DatasetSummary()._repr_html_()
