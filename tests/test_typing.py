"""The type stubs: they match the extension (stubtest), the examples type-check
under --strict, and a type checker refuses what the service would refuse."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kinovel

pytest.importorskip("mypy")

REPO = Path(__file__).resolve().parent.parent
ALLOWLISTS = [Path(__file__).resolve().parent / "stubtest_allowlist.txt"]
if sys.version_info < (3, 11):
    ALLOWLISTS.append(Path(__file__).resolve().parent / "stubtest_allowlist_py310.txt")
# The folder holding the package under test. An installed package is found
# by mypy as an installed typed package; a staged copy (scripts/dev_pytest.sh)
# is found by running the tools from its folder. Either way the runtime that
# stubtest imports is the same package.
PACKAGE_ROOT = Path(kinovel.__file__).resolve().parent.parent
INSTALLED = PACKAGE_ROOT.name in ("site-packages", "dist-packages")


def run_tool(args, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    if not INSTALLED:
        env["PYTHONPATH"] = str(PACKAGE_ROOT)
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=tmp_path if INSTALLED else PACKAGE_ROOT, env=env, capture_output=True, text=True,
        timeout=600,
    )


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for the module's runs: the standard library's and numpy's
    # stubs are then read once, not in every run.
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_strict(files, tmp_path, cache):
    return run_tool(["mypy", "--strict", "--no-error-summary", "--hide-error-context",
                     "--cache-dir", str(cache), *map(str, files)], tmp_path)


def test_stubs_match_the_extension(tmp_path):
    allowlists = [arg for path in ALLOWLISTS for arg in ("--allowlist", str(path))]
    result = run_tool(["mypy.stubtest", "kinovel", *allowlists], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_strict(tmp_path, mypy_cache):
    examples = sorted((REPO / "examples").glob("*.py"))
    assert examples
    result = mypy_strict(examples, tmp_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_passes_strict(tmp_path, mypy_cache):
    # The package's Python modules (waiters, export, the command line, the
    # sandbox) as a user's mypy sees them: checked as a copy, since mypy given
    # a folder inside site-packages takes site-packages for the project.
    copy = tmp_path / "package" / "kinovel"
    shutil.copytree(PACKAGE_ROOT / "kinovel", copy, ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    result = mypy_strict([copy], tmp_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


# Each snippet is checked in its own file; None means it must type-check.
SNIPPETS = {
    "typical_use": (None, """
        import kinovel
        from kinovel.types import ActivityStatus, Framerate

        def use(service: kinovel.KinovelService, rate: Framerate) -> list[bytes]:
            session = service.get_session("s")
            service.configure_session(session, rate, "lai_uhlrich_2022", "any_pose", "v1_0",
                                      kinovel.FilterFrequencyHz(12), "share_no_data")
            activity = session.activities[0]
            status: ActivityStatus = service.activity_status(activity)
            if isinstance(status, kinovel.ActivityStatusAnalyzing):
                task: kinovel.Analysis = status.task
                service.analysis_status(task)
            files = service.motion_data_for_activity(
                activity, [kinovel.MotionDataType.KINEMATICS_CSV, "markers_trc",
                           kinovel.MotionDataType.tagged("acme")])
            metrics = service.activity_metrics(activity.id)
            if metrics is not None:
                value = metrics.groups[0].metrics[0].value
                if isinstance(value, kinovel.MetricValueBilateral):
                    print(value.left, value.right)
            try:
                return service.videos_for_activity(activity, "synced") + [f.data for f in files]
            except kinovel.NotFoundError:
                return []
        """),
    "framerate_as_number_text": ("framerate", """
        import kinovel
        def f(service: kinovel.KinovelService, s: kinovel.Session) -> None:
            service.configure_session(s, "60", "lai_uhlrich_2022", "any_pose", "v1_0",
                                      kinovel.FilterFrequencyDefault(), "share_no_data")
        """),
    "unknown_video_version": ("version", """
        import kinovel
        def f(service: kinovel.KinovelService, a: kinovel.Activity) -> None:
            service.videos_for_activity(a, "RAW")
        """),
    "data_types_as_one_string": ("data_types", """
        import kinovel
        def f(service: kinovel.KinovelService, a: kinovel.Activity) -> None:
            service.motion_data_for_activity(a, "kinematics_csv")
        """),
    "filter_frequency_as_int": ("filter_frequency", """
        import kinovel
        def f(service: kinovel.KinovelService, s: kinovel.Session) -> None:
            service.configure_session(s, "fps_60", "lai_uhlrich_2022", "any_pose", "v1_0",
                                      12, "share_no_data")
        """),
    "status_used_without_narrowing": ("uploaded", """
        import kinovel
        def f(service: kinovel.KinovelService, a: kinovel.Activity) -> int:
            return service.activity_status(a).uploaded
        """),
    "metrics_may_be_none": ("None", """
        import kinovel
        def f(service: kinovel.KinovelService) -> str:
            return service.activity_metrics("a").to_json()
        """),
    "records_are_read_only": ("read-only", """
        import kinovel
        def f(s: kinovel.Session) -> None:
            s.name = "renamed"
        """),
    "calibration_without_reports": (None, """
        import kinovel
        def f(service: kinovel.KinovelService, s: kinovel.Session, subject: kinovel.Subject) -> None:
            service.calibrate_camera(s, kinovel.CheckerboardDetails(5, 7, 35, "parallel"), None)
            service.calibrate_subject(subject, s, None)
        """),
    "analysis_data_type_is_one_of_its_names": ("Non-overlapping equality check", """
        import kinovel
        def f(service: kinovel.KinovelService, a: kinovel.Activity) -> bool:
            return service.analysis_data_for_activity(a, ["metrics"])[0].type == "metric"
        """),
    "motion_data_type_may_be_a_tag": ("Incompatible types in assignment", """
        import kinovel
        from kinovel.types import MotionDataTypeName
        def f(service: kinovel.KinovelService, a: kinovel.Activity) -> None:
            name: MotionDataTypeName = service.motion_data_for_activity(a, ["markers_trc"])[0].type
        """),
}


def test_type_checker_sees_the_accepted_values(tmp_path, mypy_cache):
    files = {}
    for name, (_, code) in SNIPPETS.items():
        files[name] = tmp_path / f"{name}.py"
        files[name].write_text(textwrap.dedent(code))
    result = mypy_strict(files.values(), tmp_path, mypy_cache)
    # mypy names a file as given, or relative to its working folder.
    errors = {name: [line for line in result.stdout.splitlines()
                     if re.match(r"(.*/)?" + re.escape(path.name) + r":\d+", line)]
              for name, path in files.items()}
    for name, (expected, _) in SNIPPETS.items():
        if expected is None:
            assert errors[name] == [], (name, result.stdout + result.stderr)
        else:
            assert any(expected in line for line in errors[name]), (name, result.stdout + result.stderr)
