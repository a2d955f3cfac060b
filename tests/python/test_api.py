"""The module as a Python user meets it: the errors by kind, the Report, the Player, converting
files, progress and stopping, types and docstrings."""

import dataclasses
import inspect
import os
import pickle
import signal
import subprocess
import sys
import textwrap

import pytest

import sontra

from songs import EXAMPLES_DIR, FORMAT_2, long_song, read

WALTZ = os.path.join(EXAMPLES_DIR, "waltz.mid")


def library_kinds():
    """{code: kind} as the library names them."""
    lib = sontra._native.lib
    unknown = lib.sontra_error_name(-(1 << 30))
    return {code: lib.sontra_error_name(code).decode() for code in range(1, 256)
            if lib.sontra_error_name(code) != unknown}


# ---------------------------------------------------------------------------------------------
# Errors

def test_every_kind_of_the_library_has_its_error_class_and_no_other():
    kinds = library_kinds()
    declared = {name: cls for name, cls in vars(sontra).items()
                if isinstance(cls, type) and issubclass(cls, sontra.Error) and
                cls is not sontra.Error}
    assert {cls.kind for cls in declared.values()} == set(kinds.values())
    for code, kind in kinds.items():
        cls = declared["".join(p.capitalize() for p in kind.split("_")) + "Error"]
        assert (cls.kind, cls.code) == (kind, code)
        assert cls.__name__ in sontra.__all__
        e = sontra.Error(code)
        assert type(e) is cls and isinstance(e, sontra.Error)
        assert (e.kind, e.code, str(e)) == (kind, code, e.message)
        assert e.message == sontra._native.lib.sontra_error_text(code).decode()
        copy = pickle.loads(pickle.dumps(e))
        assert (type(copy), copy.code, str(copy)) == (cls, code, str(e))


@pytest.mark.parametrize("call,cls", [
    (lambda: sontra.convert(b"no MIDI file"), sontra.NotMidiError),
    (lambda: sontra.convert(FORMAT_2), sontra.FormatUnsupportedError),
    (lambda: sontra.Player(b"no event file"), sontra.NotSontraError),
    (lambda: sontra.events(b""), sontra.NotSontraError),
    (lambda: sontra.messages(b"junk"), sontra.NotSontraError),
    (lambda: sontra.convert_file("/nonexistent/song.mid", "/tmp/x.snt"), sontra.CannotReadError),
    (lambda: sontra.convert_file(WALTZ, "/nonexistent/folder/x.snt"), sontra.CannotWriteError),
], ids=["not-midi", "format-2", "player", "events", "messages", "no-input", "no-folder"])
def test_failures_raise_the_class_of_their_kind_at_once(call, cls):
    with pytest.raises(cls) as caught:
        call()
    assert caught.value.kind == cls.kind and caught.value.code == cls.code


# ---------------------------------------------------------------------------------------------
# Report

def test_the_report_is_a_dataclass_that_reads_as_the_old_dict():
    snt, report = sontra.convert(read(WALTZ), compression="on", keep="compressed",
                                 report=True)
    assert isinstance(report, sontra.Report) and dataclasses.is_dataclass(report)
    assert report.midi_size == len(read(WALTZ)) and report.compressed_size == len(snt)
    assert report.kept_compressed is True and report.length_capped is False
    as_dict = dict(report)
    assert list(as_dict) == [f.name for f in dataclasses.fields(report) if f.name != "warnings"]
    assert as_dict["seconds"] == report["seconds"] == report.seconds > 0
    assert report == as_dict and report != dict(as_dict, tracks=-1)
    with pytest.raises(KeyError):
        report["nothing"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.tracks = 0


# ---------------------------------------------------------------------------------------------
# Player

@pytest.fixture(scope="module")
def waltz_snt():
    return sontra.convert(read(WALTZ), compression="on", keep="compressed")


def test_the_player_iterates_seeks_and_tells_its_file(waltz_snt):
    whole = list(sontra.events(waltz_snt))
    with sontra.Player(waltz_snt) as player:
        assert player.compressed and not player.length_capped and not player.closed
        assert player.length == sontra.info(waltz_snt)["seconds"] >= whole[-1][0]
        first = [event for _, event in zip(range(10), player)]
        assert first == whole[:10]
        assert next(player) == whole[10]
        assert list(player) == whole[11:]          # it goes on where it stood
        assert list(player) == []
        player.seek(0)
        assert [m.raw for m in player.messages()] == [raw for _, raw in whole]
        middle = whole[len(whole) // 2][0]
        player.seek(middle)
        assert list(player) == [e for e in whole if e[0] >= middle]
    assert player.closed


def test_a_seek_inside_a_loop_moves_the_loop():
    snt = sontra.convert(long_song(notes=3000, tracks=2))  # several batches of messages
    whole = list(sontra.events(snt))
    assert len(whole) > 2 * sontra._BATCH
    player = sontra.Player(snt)
    seen = []
    for event in player:
        seen.append(event)
        if len(seen) == 5:
            player.seek(whole[-3][0])
    assert seen == whole[:5] + [e for e in whole if e[0] >= whole[-3][0]]


def test_a_closed_player_refuses_and_frees_once(waltz_snt):
    player = sontra.Player(waltz_snt)
    events = iter(player)
    next(events)
    player.close()
    player.close()
    for use in (lambda: next(player), lambda: list(player), lambda: player.seek(0),
                lambda: player.messages(), lambda: player.compressed,
                lambda: player.__enter__()):
        with pytest.raises(ValueError, match="closed"):
            use()
    with pytest.raises(ValueError, match="closed"):  # as a loop over a closed file
        list(events)


def test_the_player_takes_any_buffer_and_keeps_its_own_copy(waltz_snt):
    data = bytearray(waltz_snt)
    player = sontra.Player(data)
    data[:] = b"x" * len(data)
    assert list(player) == list(sontra.events(waltz_snt))


# ---------------------------------------------------------------------------------------------
# Files, progress, stopping

def test_convert_file_writes_what_convert_gives(tmp_path):
    out = tmp_path / "waltz.snt"
    report = sontra.convert_file(WALTZ, out, compliancy="gs", compression=True)
    snt, expected = sontra.convert(read(WALTZ), compliancy="gs", compression=True, report=True)
    assert out.read_bytes() == snt and report == expected
    assert sontra.convert_file(os.fsencode(WALTZ), str(out)) == sontra.convert(
        read(WALTZ), report=True)[1]
    assert os.listdir(tmp_path) == ["waltz.snt"]


def test_a_failed_convert_file_leaves_the_older_file_and_nothing_else(tmp_path):
    out = tmp_path / "song.snt"
    out.write_bytes(b"older")
    bad = tmp_path / "bad.mid"
    bad.write_bytes(b"no MIDI")
    with pytest.raises(sontra.NotMidiError):
        sontra.convert_file(bad, out)
    with pytest.raises(ValueError):
        sontra.convert_file(WALTZ, out, compliancy="mt32")
    assert out.read_bytes() == b"older"
    assert sorted(os.listdir(tmp_path)) == ["bad.mid", "song.snt"]


def test_progress_rises_to_one_on_the_calling_thread():
    import threading
    seen = []
    sontra.convert(long_song(notes=20000), progress=lambda f: seen.append(
        (f, threading.get_ident())))
    fractions = [f for f, _ in seen]
    assert len(fractions) > 10 and fractions == sorted(fractions) and fractions[-1] == 1.0
    assert {ident for _, ident in seen} == {threading.get_ident()}


class Stop(Exception):
    pass


def stop_at(fraction):
    def progress(f):
        if f >= fraction:
            raise Stop(f)
    return progress


def interrupt_at(fraction):
    def progress(f):
        if f >= fraction:
            os.kill(os.getpid(), signal.SIGINT)
    return progress


@pytest.mark.parametrize("progress,raised", [(stop_at(0.3), Stop),
                                             (interrupt_at(0.3), KeyboardInterrupt)],
                         ids=["raises", "ctrl-c"])
def test_a_stop_comes_out_as_raised_and_leaves_nothing(tmp_path, progress, raised):
    midi = tmp_path / "long.mid"
    midi.write_bytes(long_song(notes=20000))
    out = tmp_path / "long.snt"
    handler = signal.getsignal(signal.SIGINT)
    with pytest.raises(raised):
        sontra.convert(midi.read_bytes(), progress=progress)
    with pytest.raises(raised):
        sontra.convert_file(midi, out, compression="on", progress=progress)
    assert os.listdir(tmp_path) == ["long.mid"]
    assert signal.getsignal(signal.SIGINT) is handler
    # The module is fine afterwards.
    assert sontra.convert_file(midi, out) == sontra.convert(midi.read_bytes(), report=True)[1]


def test_a_stop_on_another_thread_comes_out_there():
    import threading
    caught = []

    def work():
        try:
            sontra.convert(long_song(notes=20000), progress=stop_at(0.5))
        except Stop as e:
            caught.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert len(caught) == 1 and caught[0].args[0] >= 0.5


@pytest.mark.parametrize("notes,pause", [(1000000, 0), (100000, 0.01)],
                         ids=["in-the-library", "in-progress"])
def test_ctrl_c_from_outside_stops_a_conversion_at_once(tmp_path, notes, pause):
    """A user's Ctrl-C while a song converts, as the terminal sends it: mostly while the library
    works (a long song, a progress function that returns at once), or while a slow progress
    function runs. The conversion stops, KeyboardInterrupt comes out, and the folder holds no
    output and no temporary file."""
    midi = tmp_path / "long.mid"
    midi.write_bytes(long_song(notes=notes))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    child = textwrap.dedent("""
        import sys, time, sontra
        started = []
        def progress(fraction):
            if not started:
                started.append(1)
                print("started", flush=True)
            if %r:
                time.sleep(%r)
        try:
            sontra.convert_file(sys.argv[1], sys.argv[2], compression="on", progress=progress)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            raise
        print("finished", flush=True)
    """ % (pause, pause))
    p = subprocess.Popen([sys.executable, "-c", child, str(midi), str(out_dir / "long.snt")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "started\n"
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert out == "interrupted\n", err
    assert p.returncode != 0 and "KeyboardInterrupt" in err
    assert os.listdir(out_dir) == []


# ---------------------------------------------------------------------------------------------
# Documentation and types

def test_every_public_name_has_a_docstring_of_its_own():
    missing = []
    for name in sontra.__all__:
        obj = getattr(sontra, name)
        if not (obj.__doc__ or "").strip():
            missing.append(name)
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("_") and (inspect.isfunction(value) or
                                                    isinstance(value, property)):
                    if not (value.__doc__ or "").strip():
                        missing.append(name + "." + member)
    assert missing == []
    # The functions say what they do themselves, not "see the module".
    for name in ("convert", "convert_file", "events", "messages", "info", "version"):
        assert "module's documentation" not in getattr(sontra, name).__doc__


def test_the_package_is_typed():
    assert os.path.exists(os.path.join(os.path.dirname(sontra.__file__), "py.typed"))
    import typing
    hints = typing.get_type_hints(sontra.convert_file)
    assert hints["return"] is sontra.Report
    assert typing.get_type_hints(sontra.Message)["seconds"] is float


USER_CODE = '''
from typing import Iterator, List, Optional, Tuple
import sontra

snt: bytes = sontra.convert(b"", compliancy="gs", compression="on", threads=2)
pair: Tuple[bytes, sontra.Report] = sontra.convert(b"", report=True)
report: sontra.Report = sontra.convert_file("a.mid", "a.snt", progress=lambda f: None)
seconds: float = report.seconds
with sontra.Player(snt) as player:
    length: float = player.length
    events: List[Tuple[float, bytes]] = list(player)
    notes: List[Optional[int]] = [m.note for m in player.messages()]
    player.seek(1.5)
decoded: Iterator[sontra.Message] = sontra.messages(snt, start=2.0)
try:
    pass
except sontra.NotMidiError as e:
    kind: str = e.kind
    code: int = e.code
'''


@pytest.mark.parametrize("code,errors", [
    (USER_CODE, []),
    ("import sontra\nx: str = sontra.convert(b'')\n", ["Incompatible types in assignment"]),
    ("import sontra\nsontra.Player(b'').seek('soon')\n", ["incompatible type"]),
    ("import sontra\nr = sontra.convert(b'', report=True)\nr.seconds\n", ["has no attribute"]),
], ids=["right", "bytes-as-str", "seek-str", "pair-as-report"])
def test_a_users_code_is_checked_against_the_packages_types(tmp_path, code, errors):
    """The package's hints as a type checker (mypy --strict) reads them, on the package and on
    a user's code."""
    if subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode:
        if os.environ.get("CI"):
            pytest.fail("mypy is not installed (scripts/deps.sh installs python3-mypy)")
        pytest.skip("mypy is not installed")
    (tmp_path / "use.py").write_text(code)
    package = os.path.dirname(os.path.dirname(sontra.__file__))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), str(tmp_path / "use.py"),
                           os.path.dirname(sontra.__file__)],
                          capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, MYPYPATH=package))
    found = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(found) == len(errors), done.stdout
    for line, expected in zip(found, errors):
        assert "use.py" in line and expected in line, line
