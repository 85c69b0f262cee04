"""kinovel.data: motion files into arrays and tables, metrics into one table."""
import base64
import importlib.util
import math
import pathlib
import pickle
import random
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
from kinovel.data import MotionTable, metrics_table, read_motion  # noqa: E402
from kinovel.sandbox import files as sandbox_files  # noqa: E402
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
    assert frame.attrs == {"rate": 100.0, "units": "radians", "metadata": table.metadata}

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


def test_plot():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    markers = read_motion(WALK_TRC)
    ax = markers.plot(["RASI", "R Knee"])
    assert [line.get_label() for line in ax.get_lines()] == [
        "RASI X", "RASI Y", "RASI Z", "R Knee X", "R Knee Y", "R Knee Z"]
    assert ax.get_ylabel() == "position (mm)" and ax.get_xlabel() == "time (s)"
    figure, given = plt.subplots()
    assert read_motion(RADIANS_MOT).plot("knee_angle_r", ax=given) is given
    assert given.get_lines()[0].get_ydata()[0] == -0.25 and given.get_ylabel() == "value (radians)"
    with pytest.raises(ValueError, match="no marker named 'LKNE'"):
        markers.plot("LKNE")
    plt.close("all")


def metrics(activity_id, groups):
    return record("ActivityMetrics", activity_id, 8, [
        record("MetricsGroup", name, None, [record("Metric", m, None, v) for m, v in items]) for name, items in groups])


def test_metrics_table():
    pytest.importorskip("pandas")
    first = metrics("a1", [("Jump", [("Height", record("MetricValueScalar", 0.31)),
                                     ("Force", record("MetricValueBilateral", 410.0, None))]),
                           ("Landing", [("Stiffness", record("MetricValueScalar", None))])])
    second = metrics("a2", [("Jump", [("Height", record("MetricValueScalar", 0.29))])])
    table = metrics_table([first, None, second])
    assert list(table.columns) == ["activity_id", "activity_type_id", "group", "metric", "side", "value"]
    rows = [tuple(row) for row in table.itertuples(index=False)]
    assert rows[:3] == [("a1", 8, "Jump", "Height", None, 0.31), ("a1", 8, "Jump", "Force", "left", 410.0),
                        ("a1", 8, "Jump", "Force", "right", rows[2][5])]
    assert math.isnan(rows[2][5]) and math.isnan(rows[3][5]) and rows[3][:5] == ("a1", 8, "Landing", "Stiffness", None)
    assert rows[4] == ("a2", 8, "Jump", "Height", None, 0.29)
    assert str(table["value"].dtype) == "float64"
    assert len(metrics_table(second)) == 1 and list(metrics_table([]).columns) == list(table.columns)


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


def test_table_is_made_consistent():
    with pytest.raises(ValueError, match="shape"):
        MotionTable("markers", np.zeros(2), ("A",), np.zeros((2, 2)), None, None, {})
