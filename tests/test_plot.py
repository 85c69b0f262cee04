"""kinovel.plot.curves: one coordinate of many tables on a common time base, groups as mean ± SD."""
import os

import numpy as np
import pytest

from kinovel.data import MotionTable
from kinovel.plot import curves, mean_and_sd

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    # The sanitized run preloads ASan into the interpreter; matplotlib's font code trips its interceptors.
    pytest.skip("matplotlib does not run under AddressSanitizer", allow_module_level=True)
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def kinematics(time, knee, unit="degrees", subject=None):
    time = np.asarray(time, dtype=np.float64)
    values = np.column_stack([np.asarray(knee, dtype=np.float64), np.zeros(len(time))])
    return MotionTable("kinematics", time, ["knee_angle_r", "pelvis_tx"], values, None, unit,
                       {"inDegrees": "yes"}, [unit, "m"]).with_labels(subject=subject)


@pytest.fixture
def tables():
    # Different lengths and rates, one with a gap: normalising must map each onto 0-100 %.
    t1 = np.linspace(0.0, 2.0, 201)
    t2 = np.linspace(1.0, 4.0, 151)
    t3 = np.linspace(0.5, 1.5, 61)
    gap = np.sin(np.linspace(0, np.pi, 61)) * 50
    gap[20:25] = np.nan
    return {"Ana": kinematics(t1, 60 * np.sin(np.pi * (t1 - t1[0]) / 2)),
            "Bo": kinematics(t2, 40 + 10 * (t2 - 1.0)),
            "Cy": kinematics(t3, gap)}


def expected_normalised(table, points=101):
    grid = np.linspace(table.time[0], table.time[-1], points)
    return np.interp(grid, table.time, table.values[:, 0])


def test_mean_line_and_band_are_the_normalised_curves_mean_and_sample_sd(tables):
    ax = curves(tables, "knee_angle_r")
    rows = np.array([expected_normalised(t) for t in tables.values()])
    lines = {line.get_label(): line for line in ax.get_lines()}
    # Each table a thin line of its own normalised curve, labelled by its key.
    for label, row in zip(tables, rows):
        np.testing.assert_allclose(lines[label].get_ydata(), row, equal_nan=True)
        assert lines[label].get_linewidth() < 1.5
    mean_line = lines["mean (n=3)"]
    np.testing.assert_allclose(mean_line.get_xdata(), np.linspace(0, 100, 101))
    finite = np.isfinite(rows)
    count = finite.sum(axis=0)
    mean = np.where(finite, rows, 0).sum(axis=0) / count
    np.testing.assert_allclose(mean_line.get_ydata(), mean)
    # The band's edges are mean ∓ SD with n - 1; where Cy has its gap only two tables count.
    sd = np.array([np.std(rows[finite[:, i], i], ddof=1) for i in range(101)])
    (band,) = ax.collections
    (outline,) = band.get_paths()
    lower, upper = outline.vertices[1:102], outline.vertices[103:204][::-1]
    np.testing.assert_allclose(lower[:, 1], mean - sd, rtol=1e-9)
    np.testing.assert_allclose(upper[:, 1], mean + sd, rtol=1e-9)
    assert (count < 3).any(), "the fixture's gap must reach the normalised grid"
    assert ax.get_ylabel() == "knee_angle_r (degrees)" and ax.get_xlabel() == "movement (%)"
    # The legend sits right of the axes, not over the curves.
    anchor = ax.get_legend().get_bbox_to_anchor().transformed(ax.transAxes.inverted())
    assert anchor.x0 > 1.0
    plt.close("all")


def test_groups_get_one_mean_each_and_share_a_colour(tables):
    ax = curves(list(tables.values()), "knee_angle_r", by=["pre", "post", "pre"])
    means = {line.get_label(): line for line in ax.get_lines() if "mean" in line.get_label()}
    assert sorted(means) == ["post mean (n=1)", "pre mean (n=2)"]
    rows = [expected_normalised(t) for t in tables.values()]
    np.testing.assert_allclose(means["post mean (n=1)"].get_ydata(), rows[1])
    thin = [line for line in ax.get_lines() if "mean" not in line.get_label()]
    assert thin[0].get_color() == thin[2].get_color() != thin[1].get_color()
    assert thin[0].get_color() == means["pre mean (n=2)"].get_color()
    plt.close("all")


def test_in_seconds_the_groups_are_averaged_over_the_shared_times(tables):
    chosen = [tables["Ana"], tables["Cy"]]  # 0-2 s and 0.5-1.5 s overlap from 0.5 to 1.5 s
    ax = curves(chosen, "knee_angle_r", normalize=False, points=11)
    mean = next(line for line in ax.get_lines() if line.get_label().startswith("mean"))
    grid = np.linspace(0.5, 1.5, 11)
    # Where Cy has its gap the mean is Ana's alone.
    expected = np.nanmean([np.interp(grid, t.time, t.values[:, 0]) for t in chosen], axis=0)
    np.testing.assert_allclose(mean.get_xdata(), grid)
    np.testing.assert_allclose(mean.get_ydata(), expected, equal_nan=True)
    assert ax.get_xlabel() == "time (s)"
    plt.close("all")


def test_a_table_without_units_says_so():
    t = np.linspace(0, 1, 11)
    ax = curves([kinematics(t, t, unit=None), kinematics(t, 2 * t, unit=None)], "knee_angle_r")
    assert ax.get_ylabel() == "knee_angle_r (unit unknown)"
    plt.close("all")


def test_wrong_arguments_are_refused_with_the_reason(tables):
    t = np.linspace(0, 1, 11)
    markers = MotionTable("markers", t, ["RKNE"], np.zeros((11, 1, 3)), None, "mm", {})
    cases = [
        ((tables, "hip_flexion_r"), {}, ValueError, "no coordinate named 'hip_flexion_r'"),
        (([tables["Ana"], markers], "knee_angle_r"), {}, ValueError, "holds markers"),
        (([tables["Ana"], kinematics(t, t, unit="radians")], "knee_angle_r"), {}, ValueError, "disagree on the unit"),
        (([tables["Ana"], kinematics(t + 5, t)], "knee_angle_r"), {"normalize": False}, ValueError, "do not overlap"),
        ((tables, "knee_angle_r"), {"by": ["a", "b"]}, ValueError, "2 group keys for 3 tables"),
        (({}, "knee_angle_r"), {}, ValueError, "no tables"),
        (([tables["Ana"], kinematics(t[:1], t[:1])], "knee_angle_r"), {"normalize": False}, ValueError,
         "table 1 has 1 frames"),
        ((tables["Ana"], "knee_angle_r"), {}, TypeError, "several tables"),
    ]
    for args, kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            curves(*args, **kwargs)
    plt.close("all")


def test_mean_and_sd_leave_gaps_where_too_few_values():
    values = np.array([[1.0, np.nan, np.nan],
                       [3.0, 5.0, np.nan]])
    mean, sd = mean_and_sd(values)
    np.testing.assert_allclose(mean, [2.0, 5.0, np.nan], equal_nan=True)
    np.testing.assert_allclose(sd, [np.sqrt(2.0), np.nan, np.nan], equal_nan=True)
