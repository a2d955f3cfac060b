"""The build backend of the sontra package (PEP 517), which needs nothing but the standard
library, CMake and a C++ compiler: no setuptools, no wheel package, no index.

A wheel is the package's Python files and a libsontra of its own, built from the repository's
sources through its CMake build of the library alone (-DMID2SNT_LIBRARY_ONLY=ON) in a temporary
folder: the wheel works with nothing else installed. Its version is the library's. Where the
repository lies and which target is the library come from [tool.sontra-build] in
pyproject.toml.

    pip install ./python                     (pip builds the wheel in place, then installs it)
    python3 -m build --wheel --no-isolation python

Config settings (pip's -C / --config-settings, build's -C): build-type (the CMake build type,
default Release) and jobs (default $CMAKE_BUILD_PARALLEL_LEVEL, else one per processor).
"""

import ast
import base64
import ctypes
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)  # the folder of pyproject.toml
PACKAGE = "sontra"


class UnsupportedOperation(Exception):
    """What this backend does not make (an sdist: the wheel is built from the repository)."""


# ---------------------------------------------------------------------------------------------
# pyproject.toml

def _toml_subset(text):
    """The tables of a TOML file that uses only what pyproject.toml here uses: [tables],
    key = value with strings, arrays (over several lines too), inline tables, true/false and
    numbers, and comments. For Pythons without tomllib (3.9, 3.10)."""
    root = {}
    table = root
    pending = ""
    for line in text.splitlines():
        line = _strip_comment(line).strip()
        if not line and not pending:
            continue
        if not pending and line.startswith("[") and line.endswith("]"):
            table = root
            for part in line[1:-1].strip().split("."):
                table = table.setdefault(part.strip().strip('"'), {})
            continue
        pending += " " + line
        key, _, value = pending.partition("=")
        if value.count("[") != value.count("]") or value.count("{") != value.count("}"):
            continue  # the value goes on on the next line
        pending = ""
        table[key.strip().strip('"')] = _toml_value(value.strip())
    return root


def _strip_comment(line):
    out, quoted = [], None
    for c in line:
        if quoted:
            quoted = None if c == quoted else quoted
        elif c in "\"'":
            quoted = c
        elif c == "#":
            break
        out.append(c)
    return "".join(out)


def _toml_value(value):
    # Inline tables' keys as Python's, true and false as Python's; the rest reads alike.
    value = re.sub(r"([{,]\s*)([A-Za-z0-9_-]+)\s*=", r'\1"\2":', value)
    value = re.sub(r"\btrue\b", "True", re.sub(r"\bfalse\b", "False", value))
    return ast.literal_eval(value)


def read_pyproject(path=os.path.join(PROJECT, "pyproject.toml")):
    """pyproject.toml as a dict."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        import tomllib
    except ImportError:
        return _toml_subset(data.decode("utf-8"))
    return tomllib.loads(data.decode("utf-8"))


# ---------------------------------------------------------------------------------------------
# The library

def _settings(config_settings):
    config = dict(config_settings or {})
    jobs = config.get("jobs") or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or \
        str(os.cpu_count() or 1)
    return config.get("build-type", "Release"), str(jobs)


def _run(command):
    print("sontra_build: " + " ".join(command), file=sys.stderr, flush=True)
    try:
        subprocess.run(command, check=True, stdout=sys.stderr)
    except FileNotFoundError as e:
        raise RuntimeError("sontra_build: %s is needed to build libsontra (on Debian: apt "
                           "install cmake g++)" % command[0]) from e


def build_library(work, tool, config_settings=None):
    """Builds libsontra in work with CMake from the repository's root; its path."""
    root = os.path.normpath(os.path.join(PROJECT, tool["source-root"]))
    if not os.path.exists(os.path.join(root, "CMakeLists.txt")):
        raise RuntimeError(
            "sontra_build: the library's sources are not at %s; build from the repository's "
            "python folder, in place (pip 21.3 and later builds a folder in place)" % root)
    build_type, jobs = _settings(config_settings)
    out = os.path.join(work, "lib")
    cmake = os.environ.get("CMAKE", "cmake")
    _run([cmake, "-S", root, "-B", os.path.join(work, "build"), "-DMID2SNT_LIBRARY_ONLY=ON",
          "-DCMAKE_BUILD_TYPE=" + build_type, "-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=" + out])
    _run([cmake, "--build", os.path.join(work, "build"), "--target", tool["library-target"],
          "--parallel", jobs])
    found = sorted(p for p in glob.glob(os.path.join(out, "libsontra.so*"))
                   if not os.path.islink(p))
    if len(found) != 1:
        raise RuntimeError("sontra_build: the build made %s, not one libsontra" % found)
    return found[0]


def library_version(path):
    """The version the library tells."""
    lib = ctypes.CDLL(path)
    lib.sontra_version.restype = ctypes.c_char_p
    return lib.sontra_version().decode("ascii")


# ---------------------------------------------------------------------------------------------
# The wheel

def _tag():
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return "py3-none-" + platform


def _metadata(project, version):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + version,
             "Summary: " + project["description"],
             "Requires-Python: " + project["requires-python"]]
    if "license" in project:
        lines.append("License: " + project["license"]["text"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append("Provides-Extra: " + extra)
        lines += ['Requires-Dist: %s ; extra == "%s"' % (r, extra) for r in requirements]
    return "\n".join(lines) + "\n"


def _package_files():
    """(path in the wheel, path on disk) of the package's own files."""
    top = os.path.join(PROJECT, PACKAGE)
    files = []
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".py", ".typed")):
                disk = os.path.join(folder, name)
                files.append((os.path.relpath(disk, PROJECT).replace(os.sep, "/"), disk))
    return files


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(
        b"=").decode("ascii")


def _write_wheel(path, entries):
    """A wheel of (name, bytes, executable) entries, its RECORD last; the same bytes for the
    same entries (times from SOURCE_DATE_EPOCH, else 1980)."""
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    record_name = next(n for n, _, _ in entries if n.endswith(".dist-info/WHEEL")).replace(
        "WHEEL", "RECORD")
    record = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.external_attr = (0o755 if executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            record.append("%s,%s,%d" % (name, _digest(data), len(data)))
        record.append(record_name + ",,")
        info = zipfile.ZipInfo(record_name, stamp)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        wheel.writestr(info, "\n".join(record) + "\n")


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def make_wheel(wheel_directory, config_settings=None):
    """Builds the library and writes the wheel into wheel_directory; its file name."""
    pyproject = read_pyproject()
    project, tool = pyproject["project"], pyproject["tool"]["sontra-build"]
    work = tempfile.mkdtemp(prefix="sontra-build-")
    try:
        library = build_library(work, tool, config_settings)
        version = library_version(library)
        name = project["name"]
        dist_info = "%s-%s.dist-info" % (name, version)
        tag = _tag()
        entries = [(arc, _read(disk), False) for arc, disk in _package_files()]
        entries.append(("%s/libsontra.so" % PACKAGE, _read(library), True))
        entries.append((dist_info + "/METADATA",
                        _metadata(project, version).encode("utf-8"), False))
        license_file = os.path.join(PROJECT, tool.get("license-file", ""))
        if tool.get("license-file") and os.path.exists(license_file):
            entries.append((dist_info + "/LICENSE", _read(license_file), False))
        entries.append((dist_info + "/WHEEL", (
            "Wheel-Version: 1.0\nGenerator: sontra_build\nRoot-Is-Purelib: false\nTag: %s\n"
            % tag).encode("ascii"), False))
        file_name = "%s-%s-%s.whl" % (name, version, tag)
        os.makedirs(wheel_directory, exist_ok=True)
        _write_wheel(os.path.join(wheel_directory, file_name), entries)
        return file_name
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return make_wheel(wheel_directory, config_settings)


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    raise UnsupportedOperation(
        "sontra_build makes wheels only: the library is built from the whole repository, "
        "which an sdist of this folder would not hold (python3 -m build --wheel)")
