"""kinovel.report.write_report: a study's HTML report from an export or dataset folder,
read as a parser would and rendered, screenshotted and printed by headless Chromium."""
import json
import os
import re
import shutil
import subprocess
from html.parser import HTMLParser
from pathlib import Path

import pytest

import kinovel
from kinovel.export import export_study
from kinovel.report import write_report
from kinovel.sandbox import Sandbox
from kinovel.waiters import wait_for_activity, wait_for_analysis

# (subject, activity type, recordings): one name with characters HTML must escape.
SUBJECTS = ("Ana Lima", 'Bo <Chen> & "Q"', "Cy Ndiaye")
PLAN = ((0, "counter_movement_jump", 2), (0, "gait", 1), (1, "counter_movement_jump", 1), (1, "gait", 1),
        (2, "counter_movement_jump", 1))
EXPORTED = ["kinematics_mot", "kinematics_csv", "metrics"]


def record_study(service, names, plan, timeout=60):
    """Subjects of ``names``, each in a session of their own, and the recordings of
    ``plan`` ((subject index, activity type, count), ...) processed and analysed.
    Returns how many activities were recorded."""
    subjects = [service.create_subject(kinovel.SubjectParameters(name, 70, 175)) for name in names]
    sessions = {}
    recorded = []
    for subject_index, activity_type, count in plan:
        if subject_index not in sessions:
            sessions[subject_index] = service.create_session()
            service.calibrate_subject(subjects[subject_index], sessions[subject_index], None)
        session = sessions[subject_index]
        for number in range(count):
            activity = service.start_recording(f"{activity_type} {number + 1}", session, activity_type=activity_type)
            service.stop_recording(session)
            recorded.append((session, activity_type, activity))
    for session, activity_type, activity in recorded:
        activity = wait_for_activity(service, activity, timeout=timeout, interval=0.1)
        wait_for_analysis(service, service.start_analysis(activity_type, activity, session), timeout=timeout,
                          interval=0.1)
    return len(recorded)


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """A sandbox with three subjects' jumps and walks, analysed, and their export folder."""
    folder = tmp_path_factory.mktemp("export")
    with Sandbox(speed=40, seed=11) as sandbox:
        service = kinovel.KinovelService(sandbox.api_key)
        activities = record_study(service, SUBJECTS, PLAN)
        summary = export_study(service, folder, include=EXPORTED, api_key=sandbox.api_key)
        assert summary.ok and summary.written, summary
        yield {"service": service, "export": folder, "api_key": sandbox.api_key, "activities": activities}


class Page(HTMLParser):
    """The text of every element, the tables as rows of cell texts, and every tag with its attributes."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.tables, self.words, self.headings = [], [], [], []
        self._row = self._cell = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self._row = []
            self.tables[-1].append(self._row)
        elif tag in ("td", "th"):
            self._cell = []
            self._row.append(self._cell)

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self._row[-1] = " ".join("".join(self._cell).split())
            self._cell = None

    def handle_data(self, data):
        self.words.append(data)
        if self.tags and self.tags[-1][0] in ("h2", "h3"):
            self.headings.append((self.tags[-1][0], data))
        if self._cell is not None:
            self._cell.append(data + " ")

    @property
    def text(self):
        return " ".join(" ".join(self.words).split())


def exported_metrics(folder):
    """{activity id: {metric: value or {"left"/"right": value}}} from the export's own files."""
    files = json.loads((folder / "manifest.json").read_text())["files"]
    return {f["activity"]: json.loads((folder / f["path"]).read_text()) for f in files if f["type"] == "metrics"}


def assert_self_contained(text):
    # No script, no stylesheet or font fetched, no reference but within the page.
    page = Page(text)
    assert not [tag for tag, _ in page.tags if tag in ("script", "link", "img", "iframe", "object", "embed")]
    for tag, attrs in page.tags:
        for name in ("src", "href", "xlink:href"):
            if name in attrs:
                assert attrs[name].startswith("#"), (tag, attrs)
        assert not any(name.startswith("on") for name in attrs), (tag, attrs)
    assert not re.search(r"url\(|@import", text)


def test_an_export_folders_report_holds_every_subject_metric_and_type(study, tmp_path):
    out = write_report(study["export"], tmp_path / "report.html")
    text = out.read_text(encoding="utf-8")
    assert_self_contained(text)
    page = Page(text)
    for name in SUBJECTS:
        assert name in page.text
    assert "<Chen>" not in text  # escaped, not a tag
    metrics = exported_metrics(study["export"])
    assert len(metrics) == study["activities"]
    for names in metrics.values():
        for name in names:
            assert name in page.text
    assert "Counter movement jump" in page.text and "Gait" in page.text
    assert page.text.count("counter_movement_jump 1") == 3  # a small chart for each subject's first jump

    # Ana's two jumps: her row holds the mean of both files' values.
    manifest = json.loads((study["export"] / "manifest.json").read_text())["files"]
    anas = {f["activity"] for f in manifest if f.get("subject_name") == "Ana Lima"
            and f.get("activity_type") == "counter_movement_jump"}
    assert len(anas) == 2
    jump_heights = [metrics[a]["Jump height"] for a in anas]
    table = next(t for t in page.tables if any(cell.startswith("Jump height") for cell in t[0]))
    column = next(i for i, cell in enumerate(table[0]) if cell.startswith("Jump height"))
    row = next(r for r in table if r[0].startswith("Ana Lima"))
    assert row[1] == "2" and row[column] == f"{sum(jump_heights) / 2:.1f}"
    # Without the service the folder cannot say what units and statuses are, and the report says so.
    assert "unit unknown" in table[0][column]
    assert "no activity statuses and no metric units" in page.text


def test_with_the_service_statuses_and_units_are_shown(study, tmp_path):
    page = Page(write_report(study["export"], tmp_path / "report.html", service=study["service"]).read_text())
    overview = next(t for t in page.tables if t[0][0] == "Activity type")
    assert overview[0][1:] == ["done", "all"]
    assert [row[0] for row in overview[1:]] == ["Counter movement jump", "Gait"]
    assert [row[1:] for row in overview[1:]] == [["4", "4"], ["2", "2"]]
    headers = [cell for t in page.tables for cell in t[0]]
    assert "Jump height cm Performance" in headers
    assert "Peak knee flexion · left degrees Kinematics" in headers
    assert "unit unknown" not in " ".join(h for h in headers if h.startswith(("Jump", "Peak")))


def test_a_dataset_folders_report(study, tmp_path):
    dataset = pytest.importorskip("kinovel.dataset")
    pytest.importorskip("pyarrow")
    pytest.importorskip("fsspec")  # the dataset's builder writes through it
    folder = tmp_path / "dataset"
    built = dataset.build_dataset(study["service"], folder, api_key=study["api_key"])
    assert built.ok
    page = Page(write_report(folder, tmp_path / "report.html").read_text())
    for name in SUBJECTS:
        assert name in page.text
    headers = [cell for t in page.tables for cell in t[0]]
    assert any(h.startswith("Jump height cm") for h in headers)
    # The angle charts are labelled with the units the dataset's columns carry.
    assert "degrees" in page.text and "unit unknown" not in page.text.split("Activities")[0]
    # The calibration trials have no type, kinematics or metrics: listed, with no section or empty chart.
    assert "Without kinematics: neutral (Ana Lima (#1), status done)" in page.text
    assert "Type unknown" not in [text for tag, text in page.headings if tag == "h2"]


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    pytest.skip("no Chromium: scripts/setup.sh installs Debian's chromium")


def outside_env():
    # The browser and poppler are not the SDK: they run without the sanitized run's preloaded ASan.
    return {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def run_chromium(page, *args, tmp_path):
    """Chromium, headless, with the network off: every host name fails to resolve and the
    proxy points at a closed port. Returns (stderr, URLs the page asked for)."""
    net_log = tmp_path / "net-log.json"
    finished = subprocess.run(
        [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
         "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:9",
         "--enable-logging=stderr", "--v=0", f"--log-net-log={net_log}", f"--user-data-dir={tmp_path / 'profile'}",
         *args, page.as_uri()],
        capture_output=True, text=True, timeout=120, env=outside_env())
    assert finished.returncode == 0, finished.stderr[-2000:]
    events = json.loads(net_log.read_text())
    # The browser's own background requests are left aside: the page's are those whose
    # isolation key is the file's.
    asked = sorted({e["params"]["url"] for e in events["events"]
                    if "url" in (e.get("params") or {}) and "file://" in e["params"].get("network_isolation_key", "")})
    return finished, asked


def console_messages(stderr):
    return [line for line in stderr.splitlines() if ":CONSOLE" in line]


def test_the_network_check_sees_a_page_that_reaches_out(tmp_path):
    # The checks below would pass vacuously if the browser logged nothing: a page that
    # fetches an image and writes to the console must trip both.
    page = tmp_path / "leaky.html"
    page.write_text('<!DOCTYPE html><img src="http://example.com/a.png"><script>console.error("x")</script>')
    finished, asked = run_chromium(page, "--dump-dom", tmp_path=tmp_path)
    assert asked == ["http://example.com/a.png"]
    assert console_messages(finished.stderr)


def non_white_fraction(png):
    from PIL import Image

    with Image.open(png) as image:
        grey = image.convert("L")
        histogram = grey.histogram()
    return 1 - sum(histogram[245:]) / sum(histogram)


def test_chromium_renders_and_prints_the_report_offline(study, tmp_path):
    pytest.importorskip("PIL")
    if not shutil.which("pdftoppm"):
        pytest.skip("no pdftoppm: scripts/setup.sh installs poppler-utils")
    report = write_report(study["export"], tmp_path / "report.html", service=study["service"])

    dom, asked = run_chromium(report, "--dump-dom", tmp_path=tmp_path / "dom")
    assert asked == [] and console_messages(dom.stderr) == []
    page = Page(dom.stdout)
    for name in SUBJECTS:
        assert name in page.text
    for names in exported_metrics(study["export"]).values():
        for name in names:
            assert name in page.text
    assert sum(tag == "svg" for tag, _ in page.tags) >= study["activities"] + 6

    shot = tmp_path / "report.png"
    finished, asked = run_chromium(report, f"--screenshot={shot}", "--window-size=1200,1600",
                                   tmp_path=tmp_path / "shot")
    assert asked == [] and console_messages(finished.stderr) == []
    assert non_white_fraction(shot) > 0.03

    pdf = tmp_path / "report.pdf"
    finished, asked = run_chromium(report, f"--print-to-pdf={pdf}", "--no-pdf-header-footer",
                                   tmp_path=tmp_path / "print")
    assert asked == []
    info = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True, check=True, env=outside_env()).stdout
    width, height = map(float, re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info).groups())
    assert (round(width), round(height)) == (842, 595)  # A4 landscape
    subprocess.run(["pdftoppm", "-r", "30", "-png", str(pdf), str(tmp_path / "page")], check=True, env=outside_env())
    pages = sorted(tmp_path.glob("page-*.png"))
    # The overview, a page for each activity type, the activities.
    assert len(pages) >= 4
    assert all(non_white_fraction(p) > 0.01 for p in pages)


def test_damaged_and_unitless_files_are_named_in_the_notes_and_the_rest_is_shown(study, tmp_path):
    folder = tmp_path / "export"
    shutil.copytree(study["export"], folder)
    manifest_path = folder / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    files = manifest["files"]
    broken_motion = next(f for f in files if f["type"] == "kinematics_mot")
    broken_metrics = next(f for f in files if f["type"] == "metrics" and f["activity"] != broken_motion["activity"])
    (folder / broken_motion["path"]).write_text("not a motion file\n")
    (folder / broken_metrics["path"]).write_text("{not json")
    # A manifest entry pointing out of the folder is not followed.
    outside = tmp_path / "outside.mot"
    shutil.copy(folder / next(f for f in files if f["type"] == "kinematics_mot" and f is not broken_motion)["path"],
                outside)
    files.append({**broken_motion, "activity": "act-outside", "activity_name": "outside", "path": "../outside.mot"})
    # An activity whose MOT was not exported is drawn from its CSV, which has no units.
    csv_only = next(f for f in files if f["type"] == "kinematics_mot" and f["activity"] not in
                    (broken_motion["activity"], broken_metrics["activity"]))
    files.remove(csv_only)
    manifest_path.write_text(json.dumps(manifest))

    text = write_report(folder, tmp_path / "report.html").read_text()
    page = Page(text)
    notes = page.text.split("Notes", 1)[1]
    assert f"Activity {broken_motion['activity']}: its kinematics cannot be read" in notes
    assert f"Activity {broken_metrics['activity']}: its metrics file metrics.json cannot be read" in notes
    assert "act-outside" not in page.text
    assert "1 activities' kinematics carry no units" in notes
    figure = text.split(f'<figure class="activity" id="activity-{csv_only["activity"]}">')[1].split("</figure>")[0]
    assert "unit unknown" in figure
    for name in SUBJECTS:
        assert name in page.text


@pytest.mark.parametrize("make, error, message", [
    (lambda tmp: tmp / "missing", FileNotFoundError, "no such folder"),
    (lambda tmp: (tmp / "file.txt").write_text("x") and tmp / "file.txt", NotADirectoryError, "is a file"),
    (lambda tmp: tmp, ValueError, "neither a dataset folder"),
    (lambda tmp: (tmp / "manifest.json").write_text("[1, 2") and tmp, ValueError, "manifest.json cannot be read"),
    (lambda tmp: (tmp / "manifest.json").write_text('{"files": [{"path": 3}]}') and tmp, ValueError,
     "cannot be read"),
])
def test_sources_that_are_not_a_study_are_refused(tmp_path, make, error, message):
    source = make(tmp_path)
    with pytest.raises(error, match=message):
        write_report(source, tmp_path / "report.html")
    assert not (tmp_path / "report.html").exists()


def test_a_report_that_cannot_be_written_leaves_nothing(study, tmp_path):
    with pytest.raises(FileNotFoundError, match="no such folder for the report") as missing:
        write_report(study["export"], tmp_path / "no-such-folder" / "report.html")
    assert missing.value.filename == str(tmp_path / "no-such-folder")
    (tmp_path / "taken").mkdir()  # a folder where the file should go: the rename fails
    with pytest.raises(IsADirectoryError, match="cannot write the report") as taken:
        write_report(study["export"], tmp_path / "taken")
    assert taken.value.filename == str(tmp_path / "taken")
    (tmp_path / "taken").rmdir()
    with pytest.raises(TypeError, match="KinovelService"):
        write_report(study["export"], tmp_path / "report.html", service="kv_key")
    assert list(tmp_path.iterdir()) == []


def test_a_report_is_small(study, tmp_path):
    # Within 5 MB for 100 activities: this study's report, per activity, at a twentieth of it.
    out = write_report(study["export"], tmp_path / "report.html", service=study["service"])
    assert os.path.getsize(out) / study["activities"] < 50_000


def test_a_gap_in_a_curve_is_a_gap_in_its_chart():
    import numpy as np

    from kinovel._report_svg import Band, Chart, Line, render

    x = np.linspace(0.0, 100.0, 11)
    y = np.array([0, 1, 2, np.nan, np.nan, 5, 6, 7, 8, np.nan, 10], dtype=float)
    svg = render(Chart("knee", "movement (%)", "degrees", [Line(x, y, "#123456", label="a <b>")],
                       [Band(x, y - 1, y + 1, "#000")], x_range=(0.0, 100.0)))
    page = Page(svg)
    line = next(attrs["d"] for tag, attrs in page.tags if tag == "path" and attrs.get("stroke") == "#123456")
    band = next(attrs["d"] for tag, attrs in page.tags if tag == "path" and attrs.get("fill") == "#000")
    # Three runs of values: 0-2, 5-8 and the lone 10 (a dot); the band only where it has two points or more.
    assert line.count("M") == 3 and band.count("M") == 2 and band.count("Z") == 2
    runs = [[tuple(map(float, p.split(","))) for p in run.split("h")[0].split()] for run in line.split("M")[1:]]
    assert [len(run) for run in runs] == [3, 4, 1]
    # x maps 0-100 onto the plot area, left to right; larger values are higher up (smaller y).
    assert runs[0][0][0] < runs[1][0][0] < runs[2][0][0]
    assert runs[1][0][1] > runs[1][-1][1]
    assert "a &lt;b&gt;" in svg
