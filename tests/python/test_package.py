"""The package as pip users install it: fresh venvs of Debian's python3 and of the python3 first
on PATH (another build, with no wheel module and an older setuptools), pip with no index but
Debian's wheels, with and without build isolation, and the wheel python3 -m build makes. Each
venv's module uses the library its wheel carries, converts a folder of songs into the bytes
this module writes, and answers --help.

This builds the library (with CMake) five times and makes six venvs: CTest runs it as a test of
its own (PythonPackage). SONTRA_TEST_PYTHONS (a colon-separated list) names the interpreters to
try instead.
"""

import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import sontra

from songs import EXAMPLES_DIR, OPENMSX_DIR, ROOT, read, stem

PROJECT = os.path.join(ROOT, "python")
WHEELS = "/usr/share/python-wheels"  # Debian's python3-*-whl packages put theirs here
DEBIAN = "/usr/bin/python3"


def interpreter(path):
    """The interpreter a command runs (a pyenv shim's real one), or None."""
    try:
        done = subprocess.run([path, "-c", "import sys; print(sys.executable)"],
                              capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    return os.path.realpath(done.stdout.strip()) if done.returncode == 0 else None


def pythons():
    named = os.environ.get("SONTRA_TEST_PYTHONS")
    if named:
        return {os.path.basename(p) + "-%d" % i: p for i, p in enumerate(named.split(":"))}
    found = {"debian": DEBIAN}
    on_path = shutil.which("python3")
    if on_path and interpreter(on_path) not in (None, interpreter(DEBIAN)):
        found["path"] = interpreter(on_path)
    return found


PYTHONS = pythons()


def clean_env():
    """The environment of a user's shell: no library named, no module path, no bytecode
    written into the source tree by the backend."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("SONTRA_LIBRARY", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def run(command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          env=clean_env(), timeout=600, **kwargs)
    assert done.returncode == 0, "%s\n%s\n%s" % (command, done.stdout, done.stderr)
    return done


def fresh_venv(python, where):
    run([python, "-m", "venv", where])
    return where / "bin" / "python"


def check_installed(python, venv, tmp_path):
    """The venv's module loads its own library, converts folders of songs as this module does,
    and answers --help."""
    done = run([python, "-c", "import json, sontra; print(json.dumps([sontra._native.lib._name,"
                " sontra.__file__, sontra.__version__]))"], cwd=tmp_path)
    library, module, version = json.loads(done.stdout)
    assert library.startswith(str(venv)) and module.startswith(str(venv)), (library, module)
    assert version == sontra.__version__
    assert os.path.exists(os.path.join(os.path.dirname(module), "py.typed"))
    assert "convert" in run([python, "-m", "sontra", "--help"], cwd=tmp_path).stdout
    for folder in (EXAMPLES_DIR, OPENMSX_DIR):
        songs = sorted(glob.glob(os.path.join(folder, "*.mid")) +
                       glob.glob(os.path.join(folder, "*.MID")))
        if not songs:
            continue
        out = tmp_path / ("out-" + os.path.basename(folder))
        out.mkdir()
        run([python, "-m", "sontra", "convert", "-q", "--compression", "on", "-o", out, folder],
            cwd=tmp_path)
        assert sorted(os.listdir(out)) == sorted(stem(s) + ".snt" for s in songs)
        for song in songs:
            assert (out / (stem(song) + ".snt")).read_bytes() == sontra.convert(
                read(song), compression="on"), song


@pytest.mark.parametrize("isolation", [True, False], ids=["isolated", "no-build-isolation"])
@pytest.mark.parametrize("name", sorted(PYTHONS))
def test_pip_installs_the_folder_into_a_fresh_venv(tmp_path, name, isolation):
    venv = tmp_path / "venv"
    python = fresh_venv(PYTHONS[name], venv)
    run([python, "-m", "pip", "install", "-q", "--no-index", "--find-links", WHEELS] +
        ([] if isolation else ["--no-build-isolation"]) + [PROJECT], cwd=tmp_path)
    check_installed(python, venv, tmp_path)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel python3 -m build makes (Debian's python3-build), without isolation."""
    if subprocess.run([DEBIAN, "-c", "import build"], capture_output=True).returncode != 0:
        if os.environ.get("CI"):
            pytest.fail("python3-build is not installed (scripts/deps.sh installs it)")
        pytest.skip("python3-build is not installed")
    out = tmp_path_factory.mktemp("wheel")
    run([DEBIAN, "-m", "build", "--wheel", "--no-isolation", "--outdir", out, PROJECT])
    made = glob.glob(str(out / "*.whl"))
    assert len(made) == 1, made
    return made[0]


@pytest.mark.parametrize("name", sorted(PYTHONS))
def test_the_wheel_installs_alone_into_a_fresh_venv(tmp_path, wheel, name):
    venv = tmp_path / "venv"
    python = fresh_venv(PYTHONS[name], venv)
    run([python, "-m", "pip", "install", "-q", "--no-index", wheel], cwd=tmp_path)
    check_installed(python, venv, tmp_path)
    # The wheel says what it needs: a Python from 3.9 on, mido for to_mido().
    done = run([python, "-c", "from importlib.metadata import metadata as m; "
                "d = m('sontra'); print(d['Requires-Python']); print(d.get_all('Requires-Dist'))"])
    assert done.stdout.splitlines() == [">=3.9", "['mido ; extra == \"mido\"']"]


def test_both_pythons_are_tried():
    if "path" not in PYTHONS and not os.environ.get("SONTRA_TEST_PYTHONS"):
        pytest.skip("the python3 first on PATH is Debian's: only one interpreter to try")
    assert len(PYTHONS) >= 2


def test_the_backends_toml_reader_reads_pyproject_as_tomllib_does():
    """On 3.9 and 3.10 the backend reads pyproject.toml with a reader of its own."""
    tomllib = pytest.importorskip("tomllib")
    sys.path.insert(0, os.path.join(PROJECT, "backend"))
    try:
        import sontra_build
    finally:
        sys.path.pop(0)
    with open(os.path.join(PROJECT, "pyproject.toml"), "rb") as f:
        text = f.read().decode()
    assert sontra_build._toml_subset(text) == tomllib.loads(text)
    sample = 'a = "x # y"  # c\n[t.u]\nb = [\n  "p",\n  "q",\n]\nc = {text = "M"}\nd = true\n'
    assert sontra_build._toml_subset(sample) == tomllib.loads(sample)
