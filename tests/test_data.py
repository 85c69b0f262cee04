"""kinovel.data: motion files into arrays and tables, metrics into one table."""
import base64
import importlib.util
import math
import pathlib
import pickle
import random
import re
import struct
import subprocess
import sys
import threading
import time
import warnings

import pytest

np = pytest.importorskip("numpy")

import kinovel  # noqa: E402
from kinovel import _kinovel  # noqa: E402
from kinovel.data import MotionTable, metric_unit, metrics_table, read_motion  # noqa: E402
from kinovel.sandbox import files as sandbox_files  # noqa: E402
from kinovel.waiters import wait_for_activity  # noqa: E402
from test_downloads import activity_with  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "core" / "tests" / "fixtures" / "motion"
WALK_TRC = FIXTURES / "walk.trc"  # gaps (empty cells) and a short row

RADIANS_MOT = b"""Coordinates
version=1
nColumns=3
inDegrees=no
endheader
time\thip_flexion_r\tknee_angle_r
0.00\t0.5\t-0.25
0.01\t0.52\tNaN
0.02\t0.54
"""


def record(name, *values):
    return _kinovel._reconstruct(name, values)


def same(a, b):
    """Bit for bit: NaN where NaN, -0.0 apart from 0.0."""
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def test_sandbox_files_read_the_same_from_source_and_csv(fake, service):
    motion = sandbox_files.motion(3, "walk-1", "walking")
    trc, mot = sandbox_files.trc_file(motion), sandbox_files.mot_file(motion)
    activity = activity_with(fake, service, [("marker_data", "/files/m.trc"), ("ik_results", "/files/ik.mot")])
    fake.route("GET", "/files/m.trc", body_b64=base64.b64encode(trc).decode())
    fake.route("GET", "/files/ik.mot", body_b64=base64.b64encode(mot).decode())
    items = {m.type: m for m in service.motion_data_for_activity(
        activity, ["markers_trc", "markers_csv", "kinematics_mot", "kinematics_csv"])}
    tables = {name: read_motion(data) for name, data in items.items()}

    markers, kinematics = tables["markers_trc"], tables["kinematics_mot"]
    frames = len(motion.times)
    assert (markers.kind, len(markers), markers.names, markers.rate, markers.units) == (
        "markers", frames, sandbox_files.MARKERS, 100.0, "m")
    assert (kinematics.kind, len(kinematics), kinematics.names, kinematics.rate, kinematics.units) == (
        "kinematics", frames, sandbox_files.COORDINATES, 100.0, "degrees")
    assert markers.values.shape == (frames, len(sandbox_files.MARKERS), 3)
    assert markers.values[7, sandbox_files.MARKERS.index("C7")].tolist() == [
        float(f"{v:.5f}") for v in motion.markers["C7"][7]]
    for source, csv in (("markers_trc", "markers_csv"), ("kinematics_mot", "kinematics_csv")):
        assert tables[csv].kind == tables[source].kind and tables[csv].names == tables[source].names
        assert same(tables[csv].time, tables[source].time) and same(tables[csv].values, tables[source].values)
        assert tables[csv].rate == 100.0 and tables[csv].units is None and tables[csv].metadata == {}


def test_marker_file_with_gaps():
    table = read_motion(WALK_TRC)
    assert repr(table) == "MotionTable(kind='markers', frames=5, names=3, rate=60.0, units='mm')"
    assert table.names == ("RASI", "LASI", "R Knee")
    assert table.metadata["NumMarkers"] == "3" and table.metadata["OrigDataStartFrame"] == "1"
    assert table.time.tolist() == [0.0, 0.017, 0.033, 0.05, 0.067]
    gaps = np.isnan(table.values).any(axis=2)
    assert gaps.tolist() == [[False] * 3, [False] * 3, [False, True, False], [False, True, True], [False] * 3]
    assert table.values[3, 0].tolist() == [1025.283, 979.59, -149.38]

    # Read-only, and so after a pickle round trip.
    with pytest.raises(ValueError):
        table.values[0, 0, 0] = 1.0
    with pytest.raises(AttributeError):
        table.rate = 1.0
    table.metadata["Units"] = "km"
    assert table.units == "mm" and table.metadata["Units"] == "mm"
    copy = pickle.loads(pickle.dumps(table))
    assert repr(copy) == repr(table) and same(copy.values, table.values) and not copy.time.flags.writeable


def test_kinematics_in_radians_to_pandas():
    pd = pytest.importorskip("pandas")
    table = read_motion(RADIANS_MOT)
    assert (table.units, table.rate, table.names) == ("radians", 100.0, ("hip_flexion_r", "knee_angle_r"))
    frame = table.to_pandas()
    assert frame.index.name == "time" and frame.index.tolist() == [0.0, 0.01, 0.02]
    assert list(frame.columns) == ["hip_flexion_r", "knee_angle_r"]
    assert frame["hip_flexion_r"].tolist() == [0.5, 0.52, 0.54]
    assert frame["knee_angle_r"].isna().tolist() == [False, True, True]  # NaN spelt out, and a short row
    assert frame.attrs == {"rate": 100.0, "units": "radians", "metadata": table.metadata,
                           "column_units": {"hip_flexion_r": "radians", "knee_angle_r": "radians"},
                           "activity": None, "subject": None, "time_unit": "s"}

    markers = read_motion(WALK_TRC).to_pandas()
    assert markers.columns.names == ["marker", "axis"]
    assert list(markers.columns[:4]) == [("RASI", "X"), ("RASI", "Y"), ("RASI", "Z"), ("LASI", "X")]
    assert markers[("R Knee", "Z")].iloc[1] == -159.87
    assert isinstance(markers, pd.DataFrame) and markers.attrs["units"] == "mm"


@pytest.mark.parametrize("source", [
    lambda: WALK_TRC, lambda: str(WALK_TRC), lambda: WALK_TRC.read_bytes(),
    lambda: bytearray(WALK_TRC.read_bytes()), lambda: memoryview(WALK_TRC.read_bytes()),
    lambda: record("MotionData", "markers_trc", WALK_TRC.read_bytes()),
])
def test_sources(source):
    assert repr(read_motion(source())) == "MotionTable(kind='markers', frames=5, names=3, rate=60.0, units='mm')"


@pytest.mark.parametrize("source, fmt, error, message", [
    (b"time,a\n0,1\n1,1.5e\n", None, ValueError, r"^line 3: '1\.5e' is not a number$"),
    (b"time,a\n0,-\n", "csv", ValueError, r"^line 2: '-' is not a number$"),
    (b"endheader\ntime a\n0 1\n0.1 1,5\n", "mot", ValueError, r"^line 4: '1,5' is not a number$"),
    (b"time,a\n0,1,2\n", None, ValueError, r"^line 2: more values than the header's 1$"),
    (b"endheader\ntime " + b" ".join(b"c%d" % i for i in range(10**6)) + b"\n0 " + b"1 " * (10**6 + 1) + b"\n",
     None, ValueError, r"^line 3: more values than the header's 1000001 columns$"),
    (b"PathFileType\t4\nDataRate\n60\nFrame#\tTime\tR\xffASI\n", None, ValueError,
     r"^line 4: the header is not valid UTF-8$"),
    (b"1 2 3\n4 5 6\n", None, ValueError, "could not be detected"),
    (b"time,a\n", "xlsx", ValueError, "format must be 'trc', 'mot', 'csv' or None"),
    (record("MotionData", "animation", b"{}"), None, ValueError, "type 'animation' is not a motion table"),
    (record("MotionData", "acme-sensor", b"1,2"), None, ValueError, "type 'acme-sensor' is not a motion table"),
    (record("MotionData", "markers_trc", b""), "mot", ValueError, "is 'trc', not 'mot'"),
    (12, None, TypeError, "takes MotionData, bytes or a path, not 'int'"),
])
def test_bad_input(source, fmt, error, message):
    with pytest.raises(error, match=message):
        read_motion(source, fmt)


# Without a DataRate the rate comes from the times, when they step evenly
# (allowing for their rounding); a dropped frame or a bad time gives none.
@pytest.mark.parametrize("times, rate", [
    ("0,0.0333,0.0667,0.1", 30.0),
    ("0,0.01,0.03,0.04", None),
    ("0,0.01,nan,0.03", None),
    ("0.03,0.02,0.01", None),
    ("0", None),
])
def test_rate_from_the_times(times, rate):
    text = "time,knee\n" + "".join(f"{t},1.5\n" for t in times.split(","))
    assert read_motion(text.encode(), "csv").rate == rate


def test_no_rows_is_zero_frames():
    markers = read_motion(b"frame,time,A_X,A_Y,A_Z,B_X,B_Y,B_Z\n")
    assert (len(markers), markers.values.shape, markers.time.shape, markers.rate) == (0, (0, 2, 3), (0,), None)
    assert read_motion(b"nColumns=3\nendheader\n").values.shape == (0, 2)
    if "pandas" in sys.modules or importlib.util.find_spec("pandas"):
        assert read_motion(b"frame,time\n").to_pandas().shape == (0, 0)
        assert markers.to_pandas().columns.tolist()[-1] == ("B", "Z")


@pytest.mark.parametrize("source, fmt", [
    (b"", "trc"), (b"", "mot"), (b"", "csv"), (b"\n \n", "csv"), (b"\n \n# only a comment\n", "mot"),
])
def test_input_without_a_header_is_refused(source, fmt):
    with pytest.raises(ValueError, match=r"^line 1: (no header|the text ends inside the header)"):
        read_motion(source, fmt)


def test_files_cut_short_warn_with_both_counts():
    motion = sandbox_files.motion(3, "walk-1", "walking")
    declared = len(motion.times)
    trc, mot = sandbox_files.trc_file(motion), sandbox_files.mot_file(motion)
    cut_mot = mot[:len(mot) // 2]
    cut_mot = cut_mot[:cut_mot.rindex(b".") + 2]  # inside a number
    for text, fmt in ((trc[:len(trc) // 3], "trc"), (cut_mot, "mot")):
        with pytest.warns(UserWarning) as caught:
            table = read_motion(text, fmt)
        assert 0 < len(table) < declared
        assert [str(w.message) for w in caught] == [
            f"the header declares {declared} frames ({'NumFrames' if fmt == 'trc' else 'nRows'}) "
            f"but the file holds {len(table)}; it may have been cut short"]
        assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(read_motion(trc)) == len(read_motion(mot)) == declared


class _CountedReads:
    """Files opened by kinovel.data, counting the bytes read from them."""

    def __init__(self, monkeypatch):
        self.read = 0
        monkeypatch.setattr("kinovel.data.open", self.open, raising=False)

    def open(self, path, mode):
        file = open(path, mode)
        real_read = file.read

        def read(size=-1):
            data = real_read(size)
            self.read += len(data)
            return data
        file.read = read
        return file


@pytest.mark.parametrize("start, fmt, message", [
    (b"", None, "^line 1: a NUL byte: this is not a motion text$"),
    (b"", "csv", "^line 1: a NUL byte"),
    (b"nColumns=3\nendheader\n", None, "^line 3: a NUL byte"),
    (b"nColumns=3\nendheader\n", "mot", "^line 3: a NUL byte"),
])
def test_a_file_of_nul_bytes_is_refused_from_its_start(tmp_path, monkeypatch, start, fmt, message):
    path = tmp_path / "disk.img"
    with open(path, "wb") as file:
        file.write(start)
        file.truncate(256 << 20)  # sparse: NUL bytes that take no disk
    reads = _CountedReads(monkeypatch)
    with pytest.raises(ValueError, match=message):
        read_motion(path, fmt)
    assert reads.read <= 1 << 20
    # Given as bytes, the NUL bytes are refused the same way.
    with pytest.raises(ValueError, match=message):
        read_motion(start + bytes(4096), fmt)


def test_a_files_format_is_judged_from_its_start(tmp_path, monkeypatch):
    undetectable = tmp_path / "numbers.txt"
    undetectable.write_bytes(b"1 2 3\n" * (2 << 20))
    reads = _CountedReads(monkeypatch)
    with pytest.raises(ValueError, match="could not be detected"):
        read_motion(undetectable)
    assert reads.read < undetectable.stat().st_size // 4

    # A header longer than the first read (within the 1000 lines detection
    # looks at) is read on until it decides.
    long_header = tmp_path / "long.mot"
    text = b"Coordinates\n" + (b"a note that goes on and on " * 4 + b"\n") * 900 + b"endheader\ntime\tknee\n0\t1.5\n0.01\t2\n"
    long_header.write_bytes(text)
    table = read_motion(long_header)
    assert (table.names, table.time.tolist(), table.values.tolist()) == (("knee",), [0.0, 0.01], [[1.5], [2.0]])


def test_values_are_the_doubles_float_gives():
    rng = random.Random(5)
    texts = ["0", "-0", "-0.0", ".5", "5.", "007.250", "+3.5", "1e308", "1e309", "-4.9e-324", "2.5E-3",
             "0.1000000000000000055511151231257827", "9007199254740993", "123456789012345678901234567890",
             "nan", "NaN", "-inf", "Infinity"]
    for _ in range(3000):
        magnitude = rng.uniform(0, 10 ** rng.randint(-8, 8))
        texts.append(rng.choice(["%.*f", "%.*e", "%.*g"]) % (rng.randint(0, 17), rng.choice([1, -1]) * magnitude))
    pack = struct.Struct("<d").pack
    for fmt, separator in (("csv", ","), ("mot", "\t"), ("trc", "\t")):
        head = {"csv": "time,v\n", "mot": "endheader\ntime\tv\n",
                "trc": "PathFileType\t4\nDataRate\n\nFrame#\tTime\tM\n\t\tX1\tY1\tZ1\n"}[fmt]
        rows = [("1\t0" if fmt == "trc" else "0") + separator + separator.join([text] * (3 if fmt == "trc" else 1))
                for text in texts]
        table = read_motion((head + "\n".join(rows)).encode(), fmt)
        got = table.values.reshape(len(texts), -1)[:, 0]
        mismatched = [t for t, v in zip(texts, got.tolist()) if pack(v) != pack(float(t)) and not math.isnan(float(t))]
        assert mismatched == [] and np.isnan(got).tolist() == [math.isnan(float(t)) for t in texts]


def test_other_threads_run_while_a_table_is_read():
    # With a long switch interval the main thread gets the interpreter only
    # when the reading thread gives it up: it counts while the reads go on.
    # The extension's reader is called directly: numpy, which read_motion
    # uses after it, gives the interpreter up in its own loops.
    text = ("time," + ",".join(f"c{i}" for i in range(40)) + "\n").encode() + b"".join(
        b"%d.0," % i + b",".join([b"-1234.567890"] * 40) + b"\n" for i in range(10_000))
    started, finished = threading.Event(), threading.Event()
    counted = []

    def read():
        started.set()
        for _ in range(20):
            _kinovel._read_motion(text, "csv")
        finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        reader = threading.Thread(target=read)
        reader.start()
        started.wait()
        while not finished.is_set():
            counted.append(1)
            time.sleep(0)  # gives the interpreter up for a moment
        reader.join()
    finally:
        sys.setswitchinterval(interval)
    assert len(counted) > 1


@pytest.fixture
def plt():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    yield plt
    plt.close("all")


def sandbox_tables(seed=3, activity_type="gait"):
    motion = sandbox_files.motion(seed, f"walk-{seed}", activity_type)
    return read_motion(sandbox_files.mot_file(motion), "mot"), read_motion(sandbox_files.trc_file(motion), "trc")


def test_plot_puts_each_unit_on_its_own_axis(plt):
    kinematics, _ = sandbox_tables()
    ax = kinematics.with_labels(activity="Walk 1", subject="Ana Lima").plot()
    figure = ax.figure
    axes = figure.axes
    assert [a.get_ylabel() for a in axes] == ["value (degrees)", "value (m)"]
    on_metres = [line.get_label() for line in axes[1].get_lines()]
    assert on_metres == ["pelvis_tx (m)", "pelvis_ty (m)", "pelvis_tz (m)"]
    assert len(ax.get_lines()) == len(kinematics.names) - 3
    assert ax.get_title() == "Walk 1 · Ana Lima" and ax.get_xlabel() == "time (s)"

    # The legend lies beside the axes and their twin's labels, clear of the curves.
    figure.canvas.draw()
    (legend,) = figure.legends
    renderer = figure.canvas.get_renderer()
    assert legend.get_window_extent(renderer).x0 >= max(a.get_tightbbox(renderer).x1 for a in axes) - 1
    assert len(legend.get_texts()) == len(kinematics.names)
    assert ax.get_legend() is None

    # A third unit, here an unknown one, on a third axis further out.
    three = kinematics.with_units({"lumbar_extension": None}).plot(["knee_angle_r", "pelvis_tx", "lumbar_extension"])
    assert [a.get_ylabel() for a in three.figure.axes] == ["value (degrees)", "value (m)", "value (unit unknown)"]
    assert [t.get_text() for t in three.figure.legends[0].get_texts()] == [
        "knee_angle_r (degrees)", "pelvis_tx (m)", "lumbar_extension (?)"]
    three.figure.canvas.draw()
    second, third = (a.spines.right.get_window_extent().x0 for a in three.figure.axes[1:])
    assert third > second + 40


def test_plot_colours_lines_apart_however_many():
    pytest.importorskip("matplotlib")
    from matplotlib.colors import to_hex

    from kinovel.data import distinct_colours

    for count in (1, 10, 11, 20, 21, 64, 200):
        colours = [to_hex(c) for c in distinct_colours(count)]
        assert len(colours) == count and len(set(colours)) == count, count


def test_plot_markers_and_given_axes(plt):
    _, markers = sandbox_tables()
    figure, given = plt.subplots()
    assert markers.plot(["RASI", "RKNE"], ax=given) is given
    lines = given.get_lines()
    assert [line.get_label() for line in lines] == ["RASI X", "RASI Y", "RASI Z", "RKNE X", "RKNE Y", "RKNE Z"]
    assert [line.get_linestyle() for line in lines[:3]] == ["-", "--", ":"]
    assert lines[0].get_color() == lines[2].get_color() != lines[3].get_color()
    assert given.get_ylabel() == "position (m)" and given.get_title() == "Marker positions"
    assert given.get_legend() is not None and not figure.legends
    with pytest.raises(ValueError, match="no marker named 'LKNEE'"):
        markers.plot("LKNEE")

    # A table from the SDK's CSV has no units: its axis says so.
    csv = read_motion(b"time,knee_angle_r,pelvis_tx\n0,1,2\n0.1,2,3\n", "csv")
    ax = csv.normalize(points=5).plot(title="from CSV")
    assert [a.get_ylabel() for a in ax.figure.axes] == ["value (unit unknown)"]
    assert (ax.get_title(), ax.get_xlabel()) == ("from CSV", "movement (%)")


def metrics(activity_id, groups, type_id=8):
    return record("ActivityMetrics", activity_id, type_id, [
        record("MetricsGroup", name, None, [record("Metric", m, d, v) for m, v, d in items])
        for name, items in groups])


def test_metrics_table():
    pytest.importorskip("pandas")
    first = metrics("a1", [("Jump", [("Height", record("MetricValueScalar", 0.31), "Jump height (cm)"),
                                     ("Force", record("MetricValueBilateral", 410.0, None), "newtons, peak")]),
                           ("Landing", [("Stiffness", record("MetricValueScalar", None), None)])])
    second = metrics("a2", [("Jump", [("Height", record("MetricValueScalar", 0.29), "a height")])], type_id=99)
    table = metrics_table([first, None, second])
    assert list(table.columns) == ["activity_id", "activity_type_id", "group", "metric", "side", "value",
                                   "activity_type", "unit", "description"]
    rows = [tuple(row) for row in table.itertuples(index=False)]
    jump = ("counter_movement_jump",)
    assert rows[:3] == [("a1", 8, "Jump", "Height", None, 0.31) + jump + ("cm", "Jump height (cm)"),
                        ("a1", 8, "Jump", "Force", "left", 410.0) + jump + ("N", "newtons, peak"),
                        ("a1", 8, "Jump", "Force", "right", rows[2][5]) + jump + ("N", "newtons, peak")]
    assert math.isnan(rows[2][5]) and math.isnan(rows[3][5])
    assert rows[3][:5] + rows[3][6:] == ("a1", 8, "Landing", "Stiffness", None) + jump + (None, None)
    assert rows[4] == ("a2", 99, "Jump", "Height", None, 0.29, None, None, "a height")  # unknown type, no unit
    assert str(table["value"].dtype) == "float64"
    assert len(metrics_table(second)) == 1 and list(metrics_table([]).columns) == list(table.columns)

    ana = record("Subject", 4, "Ana Lima", None, None, None, None, "woman", "woman", "")
    with_subjects = metrics_table([first, second], subjects={"a1": ana})
    assert list(with_subjects.columns[-2:]) == ["subject", "subject_name"]
    assert with_subjects["subject"].tolist()[0] == 4 and with_subjects["subject"].isna().tolist()[-1]
    assert with_subjects["subject_name"].tolist() == ["Ana Lima"] * 4 + [None]
    assert str(with_subjects["subject"].dtype) == "Int64"
    by_id = metrics_table(second, subjects={"a2": 7})
    assert (by_id["subject"].tolist(), by_id["subject_name"].tolist()) == ([7], [None])
    with pytest.raises(TypeError, match="the subject of activity 'a2' is a Subject, a subject id or None"):
        metrics_table(second, subjects={"a2": "Ana"})
    with pytest.raises(TypeError, match="not 'list'"):
        metrics_table(second, subjects=["Ana"])


def test_activity_type_names_are_the_services():
    import typing

    from kinovel._accepted import ACTIVITY_TYPE_NAMES
    from kinovel.sandbox import catalog

    assert ACTIVITY_TYPE_NAMES == {t.type_id: t.name for t in catalog.ACTIVITY_TYPES}
    assert set(ACTIVITY_TYPE_NAMES.values()) == set(typing.get_args(kinovel.types.ActivityTypeName))


@pytest.mark.parametrize("description, unit", [
    ("degrees", "degrees"), ("Degrees, left side only", "degrees"), ("steps per minute", "steps/min"),
    ("percent", "%"), ("Peak knee flexion during stance, in degrees.", "degrees"), ("Jump height (cm)", "cm"),
    ("Contact time (ms)", "ms"), ("seconds", "s"),
    # Nothing that is not plainly a unit: the description stays, the unit is unknown.
    ("counter movement jump", None), ("joint angles", None), ("in the air (flight)", None), ("", None),
    (None, None), ("nm", None),
])
def test_metric_unit(description, unit):
    assert metric_unit(description) == unit


def test_metrics_table_of_nothing_asks_the_service_nothing(fake, service):
    pytest.importorskip("pandas")
    table = metrics_table([None], subjects=service)
    assert table.empty and list(table.columns[-2:]) == ["subject", "subject_name"] and fake.requests() == []


@pytest.mark.kinovel_sandbox(speed=40)
def test_metrics_table_asks_the_service_for_subjects(kinovel_sandbox):
    pytest.importorskip("pandas")
    service = kinovel.KinovelService(kinovel_sandbox.api_key)
    subject = service.create_subject(kinovel.SubjectParameters("Ana Lima", 61.5, 168))
    session = service.create_session()
    service.configure_session(session, "fps_60", "lai_uhlrich_2022", "upright_standing_pose", "v1_0",
                              kinovel.FilterFrequencyHz(12), "share_processed_data")
    service.calibrate_camera(session, kinovel.CheckerboardDetails(5, 4, 35, "perpendicular"), None)
    service.calibrate_subject(subject, session, None)
    activity = service.start_recording("jump", session, activity_type="counter_movement_jump")
    service.stop_recording(session)
    wait_for_activity(service, activity, timeout=60, interval=0.1)
    deadline = time.monotonic() + 60
    while (found := service.activity_metrics(activity.id)) is None:
        assert time.monotonic() < deadline
        time.sleep(0.05)

    table = metrics_table(found, subjects=service)
    assert set(table["subject"]) == {subject.id} and set(table["subject_name"]) == {"Ana Lima"}
    assert set(table["activity_type"]) == {"counter_movement_jump"}
    # What the sandbox serves: each metric's description names its unit.
    units = dict(zip(table["metric"], table["unit"]))
    assert units["Jump height"] == "cm" and units["Peak knee flexion"] == "degrees"
    assert units["Duration"] == "s" and units["Knee asymmetry"] == "%"


def test_pandas_missing_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match=r"to_pandas\(\) needs pandas: pip install 'kinovel\[pandas\]'"):
        read_motion(WALK_TRC).to_pandas()
    with pytest.raises(ImportError, match=r"metrics_table\(\) needs pandas"):
        metrics_table([])


def test_import_kinovel_leaves_numpy_and_pandas_alone():
    code = "import sys, kinovel; print(sorted({'numpy', 'pandas', 'kinovel.data'} & set(sys.modules)))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


def test_units_per_column():
    kinematics, markers = sandbox_tables()
    by_name = dict(zip(kinematics.names, kinematics.column_units))
    assert {name for name, unit in by_name.items() if unit == "m"} == {"pelvis_tx", "pelvis_ty", "pelvis_tz"}
    assert {unit for unit in by_name.values()} == {"m", "degrees"} and kinematics.units == "degrees"
    assert read_motion(RADIANS_MOT).column_units == ("radians", "radians")
    assert markers.column_units == ("m",) * len(markers.names) and read_motion(WALK_TRC).column_units[2] == "mm"
    # The SDK's CSV keeps no header: nothing is known, translations neither.
    assert read_motion(b"time,knee_angle_r,pelvis_tx\n0,1,2\n", "csv").column_units == (None, None)
    # A MOT without inDegrees: its translations are metres, the rest unknown.
    assert read_motion(b"nRows=1\nendheader\ntime\tknee\tpelvis_tx\n0\t1\t2\n", "mot").column_units == (
        None, "m")


def test_labels_and_units_make_copies():
    kinematics, _ = sandbox_tables()
    labelled = kinematics.with_labels(activity="Walk 1", subject="Ana Lima").with_units({"knee_angle_r": "rad"})
    assert (kinematics.activity, kinematics.subject) == (None, None)
    assert (labelled.activity, labelled.subject) == ("Walk 1", "Ana Lima")
    assert labelled.column_units[kinematics.names.index("knee_angle_r")] == "rad"
    assert same(labelled.values, kinematics.values) and labelled.metadata == kinematics.metadata
    assert kinematics.column_units[kinematics.names.index("knee_angle_r")] == "degrees"
    # Omitted labels are kept, None clears; records give their names.
    subject = record("Subject", 4, "Bea Costa", None, None, None, None, "woman", "woman", "")
    relabelled = labelled.with_labels(subject=subject).with_labels(activity=None)
    assert (relabelled.activity, relabelled.subject) == (None, "Bea Costa")
    copy = pickle.loads(pickle.dumps(labelled.normalize()))
    assert (copy.activity, copy.column_units, copy.time_unit) == ("Walk 1", labelled.column_units, "%")
    with pytest.raises(ValueError, match="no coordinate named 'knee'"):
        kinematics.with_units({"knee": "m"})
    with pytest.raises(TypeError, match="not 'int'"):
        kinematics.with_labels(activity=3)
    with pytest.raises(ValueError, match="2 column units for 1 names"):
        MotionTable("kinematics", np.zeros(2), ("A",), np.zeros((2, 1)), None, None, {}, column_units=("m", "m"))


MODEL = b"""<?xml version="1.0" encoding="UTF-8" ?>
<OpenSimDocument Version="40000"><Model name="m"><JointSet><objects>
  <CustomJoint name="ground_pelvis">
    <coordinates><Coordinate name="pelvis_tilt"/><Coordinate name="pelvis_tx"/><Coordinate name="pelvis_ty"/>
    </coordinates>
    <SpatialTransform>
      <TransformAxis name="rotation1"><coordinates>pelvis_tilt</coordinates></TransformAxis>
      <TransformAxis name="translation1"><coordinates>pelvis_tx</coordinates></TransformAxis>
      <TransformAxis name="translation2"><coordinates> pelvis_ty </coordinates></TransformAxis>
      <TransformAxis name="translation3"><coordinates></coordinates></TransformAxis>
    </SpatialTransform>
  </CustomJoint>
  <PinJoint name="knee_r"><coordinates><Coordinate name="knee_angle_r"/></coordinates></PinJoint>
  <SliderJoint name="knee_slide"><coordinates><Coordinate name="knee_shift"/></coordinates></SliderJoint>
  <PlanarJoint name="bar"><coordinates><Coordinate name="bar_rz"/><Coordinate name="bar_x"/>
    <Coordinate name="bar_y"/></coordinates></PlanarJoint>
</objects></JointSet>
<CoordinateSet><objects><Coordinate name="old_lift"><motion_type>translational</motion_type></Coordinate>
  <Coordinate name="old_turn"><motion_type>rotational</motion_type></Coordinate></objects></CoordinateSet>
</Model></OpenSimDocument>
"""


def test_translations_a_model_declares(tmp_path):
    from kinovel.data import translational_coordinates

    expected = {"pelvis_tx", "pelvis_ty", "knee_shift", "bar_x", "bar_y", "old_lift"}
    (tmp_path / "model.osim").write_bytes(MODEL)
    for source in (MODEL, record("MotionData", "model", MODEL), tmp_path / "model.osim"):
        assert translational_coordinates(source) == expected
    text = "nRows=2\ninDegrees=yes\nendheader\ntime\tknee_angle_r\tknee_shift\n0\t10\t0.01\n0.01\t11\t0.02\n"
    table = read_motion(text.encode(), "mot")
    moving = translational_coordinates(MODEL) & set(table.names)
    assert table.with_units(dict.fromkeys(moving, "m")).column_units == ("degrees", "m")
    with pytest.raises(ValueError, match="the model is not XML"):
        translational_coordinates(b"<Model><JointSet>")


# Times 0, 0.1, ... with gaps: one missing value, a run of three, and
# missing values at the start and end of a column.
GAPPY_CSV = b"""time,a,b,c
0.0,0.0,,1
0.1,1.0,10,2
0.2,,20,3
0.3,3.0,30,
0.4,4.0,,
0.5,5.5,,
0.6,6.0,60,
0.7,7.0,70,8
"""


def interp_by_column(table, times):
    columns = table.values.reshape(len(table), -1)
    return np.stack([np.interp(times, table.time, column) for column in columns.T], axis=1).reshape(
        (len(times),) + table.values.shape[1:])


def test_normalize_and_resample_match_numpy_interp_with_gaps_kept():
    gappy = read_motion(GAPPY_CSV, "csv").with_units({"a": "degrees"})
    _, markers = sandbox_tables()
    hole = markers.values.copy()
    hole[100:130, 2, 1] = np.nan
    markers = MotionTable("markers", markers.time, markers.names, hole, markers.rate, markers.units,
                          markers.metadata)
    for table in (gappy, markers):
        # A part of the span that holds a gap of each table, in 9 points:
        # the markers' from the frames either side of each time only.
        start, end = table.time[0] + np.array([0.25, 0.35]) * (table.time[-1] - table.time[0])
        for result, times in ((table.normalize(), np.linspace(table.time[0], table.time[-1], 101)),
                              (table.normalize(9, start, end), np.linspace(start, end, 9)),
                              (table.resample(30), table.time[0] + np.arange(len(table.resample(30))) / 30)):
            assert same(result.values, interp_by_column(table, times))
            assert (result.kind, result.names, result.units, result.column_units, result.metadata) == (
                table.kind, table.names, table.units, table.column_units, table.metadata)
        assert table.normalize(11).time.tolist() == [float(p) for p in range(0, 101, 10)]
        # NumPy's numbers are numbers too.
        assert same(table.normalize(np.int64(11)).values, table.normalize(11).values)
        assert table.resample(np.int64(20)).rate == 20.0 and type(table.resample(np.float32(20)).rate) is float

    # A gap stays a gap: only times at or between known values have one.
    at_20hz = gappy.resample(20)
    assert at_20hz.time.tolist() == pytest.approx([i / 20 for i in range(15)]) and at_20hz.rate == 20.0
    assert np.isnan(at_20hz.values[:, 0]).tolist() == [False] * 3 + [True] * 3 + [False] * 9
    assert np.isnan(at_20hz.values[:, 1]).tolist() == [True, True] + [False] * 5 + [True] * 5 + [False] * 3
    assert np.isnan(at_20hz.values[:, 2]).tolist() == [False] * 5 + [True] * 9 + [False]
    assert at_20hz.values[1, 0] == pytest.approx(0.5) and at_20hz.values[-1, 2] == 8.0
    nan_marker = markers.resample(100).values[:, 2, 1]
    assert np.isnan(nan_marker).tolist() == np.isnan(hole[:, 2, 1]).tolist()


@pytest.mark.parametrize("frames, rate, count", [
    (400, 100, 400),  # the last time exactly: 3.99 is kept
    (400, 30, 120),  # 3.9667 is the last before 3.99
    (101, 10, 11),
    (2, 1000, 11),
])
def test_resample_ends_at_the_last_time(frames, rate, count):
    times = [round(i / 100, 2) for i in range(frames)]
    table = read_motion(("time,v\n" + "".join(f"{t},{t * 2}\n" for t in times)).encode(), "csv")
    result = table.resample(rate)
    assert len(result) == count and result.time[-1] <= table.time[-1] < result.time[-1] + 1 / rate


@pytest.mark.parametrize("call, message", [
    (lambda t: t.normalize(1), "points must be an integer of at least 2"),
    (lambda t: t.normalize(10.5), "points must be an integer"),
    (lambda t: t.normalize(start=-0.1), "within the table's times 0.0 to 0.7"),
    (lambda t: t.normalize(end=0.8), "start=0.0, end=0.8"),
    (lambda t: t.normalize(start=0.3, end=0.3), "start < end"),
    (lambda t: t.resample(0), "rate must be a positive number, not 0"),
    (lambda t: t.resample(float("nan")), "not nan"),
    (lambda t: t.resample(True), "not True"),
    (lambda t: t.resample(1e300), "more frames than an array can hold"),
    (lambda t: read_motion(b"time,a\n0,1\n", "csv").resample(10), "at least two frames, the table has 1"),
    (lambda t: read_motion(b"time,a\n0,1\n0.2,2\n0.1,3\n", "csv").normalize(), "times that increase"),
    (lambda t: read_motion(b"time,a\n0,1\nnan,2\n0.3,3\n", "csv").resample(10), "times that increase"),
])
def test_time_base_refuses(call, message):
    with pytest.raises(ValueError, match=message):
        call(read_motion(GAPPY_CSV, "csv"))


def html_rows(html):
    """The cells' text of each row of the first table in `html`."""
    table = html.split("<table>")[1].split("</table>")[0]
    return [re.findall(r"<t[hd][^>]*>(.*?)</t[hd]>", row) for row in table.split("</tr>")[:-1]]


def test_repr_html():
    kinematics, markers = sandbox_tables()
    html = kinematics.with_labels(activity="Walk <1>")._repr_html_()
    assert "400 frames, 15 coordinates, rate 100 Hz, activity Walk &lt;1&gt;" in html
    names, units, *rows = html_rows(html)
    assert names == ["time", *kinematics.names] and units == ["s", *kinematics.column_units]
    assert len(rows) == 5 and rows[4] == ["0.04"] + [f"{v:.6g}" for v in kinematics.values[4]]
    assert "395 more rows" in html and "more columns" not in html and "unknown unit" not in html
    wide = markers._repr_html_()
    assert html_rows(wide)[0][1:5] == ["RASI X", "RASI Y", "RASI Z", "LASI X"] and "15 more columns" in wide
    csv = read_motion(b"time,a&b\n0,1\n", "csv")._repr_html_()
    assert html_rows(csv)[:2] == [["time", "a&amp;b"], ["s", "?"]]
    assert "rate unknown" in csv and "? marks an unknown unit" in csv
    assert "time in % of the movement" in kinematics.normalize()._repr_html_()


def test_table_is_made_consistent():
    with pytest.raises(ValueError, match="shape"):
        MotionTable("markers", np.zeros(2), ("A",), np.zeros((2, 2)), None, None, {})
