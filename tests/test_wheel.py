"""The distributable wheel: built from the sdist alone, repaired by auditwheel,
installed into a clean virtual environment, where it calls the fake service.

One build per run (several minutes on two cores), in a temporary folder."""
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import kinovel

REPO = Path(__file__).resolve().parent.parent

# The build takes minutes of both cores: it runs where the package under test
# is installed (scripts/run_tests.sh, CI) or when asked for, not in every
# development run against a staged copy (scripts/dev_pytest.sh).
_INSTALLED = Path(kinovel.__file__).resolve().parent.parent.name in ("site-packages", "dist-packages")
pytestmark = pytest.mark.skipif(
    not (_INSTALLED or os.environ.get("KINOVEL_WHEEL_TEST") == "1"),
    reason="builds a wheel: runs against an installed package or with KINOVEL_WHEEL_TEST=1")


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    done = subprocess.run(["bash", str(REPO / "scripts" / "build_wheel.sh"), str(out)],
                          capture_output=True, text=True, timeout=3600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return out


@pytest.fixture(scope="module")
def venv_python(dist, tmp_path_factory):
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    (wheel,) = dist.glob("*.whl")
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(wheel)],
                   check=True, timeout=300, env=clean_environment())
    return python


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "KINOVEL_"))}
    env.update(extra)
    return env


def test_wheel_is_manylinux_and_carries_its_libraries(dist):
    (wheel,) = dist.glob("*.whl")
    assert "manylinux" in wheel.name, wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    bundled = [n.split("/")[-1] for n in names if n.startswith("kinovel.libs/")]
    assert any(n.startswith("libcurl") for n in bundled), bundled
    assert any(n.startswith("libsimdjson") for n in bundled), bundled
    assert {"kinovel/py.typed", "kinovel/_kinovel.pyi", "kinovel/types.py"} <= set(names)
    (sdist,) = dist.glob("*.tar.gz")
    assert sdist.name == "kinovel-0.1.0.tar.gz"


def test_installed_wheel_calls_the_service(venv_python, fake, tmp_path):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[{
        "id": "s-1", "user": 1, "public": False, "name": "From the wheel", "sessionName": "x",
        "qrcode": None, "trials": [], "subject": None, "trials_count": 0}])
    script = ("import kinovel; s = kinovel.KinovelService('kv_wheel'); "
              "print(kinovel.__file__); print(s.session_list()[0].name); "
              "print(sorted({l.split()[-1] for l in open('/proc/self/maps') "
              "if 'libcurl' in l or 'libsimdjson' in l}))")
    done = subprocess.run([str(venv_python), "-c", script], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, env=clean_environment(KINOVEL_BASE_URL=fake.base_url))
    assert done.returncode == 0, done.stderr
    location, name, libraries = done.stdout.splitlines()
    venv = str(venv_python.parent.parent)
    assert location.startswith(venv) and "site-packages" in location
    assert name == "From the wheel"
    # libcurl and simdjson are the wheel's own copies, not the system's.
    loaded = eval(libraries)
    assert len(loaded) == 2 and all(path.startswith(venv) for path in loaded), loaded
    assert fake.requests()[0]["headers"]["x-api-key"] == "kv_wheel"
