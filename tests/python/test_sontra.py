"""The Python module over libsontra, checked against snt convert and python3-mido.

Run with Debian's interpreter, the library and snt named in the environment:

    SONTRA_LIBRARY=build/lib/libsontra.so SNT=build/snt PYTHONPATH=python \
        /usr/bin/python3 -m pytest -q tests/python

Without SNT the comparisons with snt are skipped.
"""

import collections
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import threading

import pytest

import sontra

from songs import (EXAMPLES, EXAMPLES_DIR, FORMAT_2, OPENMSX, SONGS, read, song_param,
                   stem)

COMPLIANCIES = ("none", "gm", "gs", "xg")


def snt_args(settings):
    """snt convert's options for convert()'s keyword arguments; the rest are both defaults."""
    args = []
    for name in ("compliancy", "sysex", "keep"):
        if name in settings:
            args += ["--" + name, str(settings[name])]
    if "compression" in settings:
        args += ["--compression", "on" if settings["compression"] in (True, 1, "on") else "off"]
    return args + (["--earlier"] if settings.get("earlier") else [])


@pytest.fixture(scope="session")
def snt_convert(snt, tmp_path_factory):
    """snt_convert(song, settings) -> (bytes, --json object) of snt convert; one run of snt over
    all the songs per settings."""
    runs = {}

    def run(song, settings):
        key = tuple(sorted(settings.items()))
        if key not in runs:
            out = tmp_path_factory.mktemp("snt")
            songs = [s for s in SONGS if os.path.exists(s)]
            done = subprocess.run([snt, "convert", "-q", "--json"] + snt_args(settings) +
                                  ["-o", str(out)] + songs,
                                  check=True, capture_output=True, text=True)
            reports = {stem(r["input"]): r for r in map(json.loads, done.stdout.splitlines())}
            runs[key] = (out, reports)
        out, reports = runs[key]
        return read(os.path.join(out, stem(song) + ".snt")), reports[stem(song)]

    return run


# ---------------------------------------------------------------------------------------------
# convert: the bytes snt writes.

BYTES_CASES = [
    pytest.param(song, {"compliancy": c, "compression": z},
                 id="%s-%s-%s" % (os.path.basename(song), c, "on" if z else "off"),
                 marks=song_param(song).marks)
    for song in SONGS for c in COMPLIANCIES for z in (False, True)
] + [
    pytest.param(song, settings, id="%s-%s" % (os.path.basename(song),
                                                "-".join("%s=%s" % i for i in settings.items())))
    for song in EXAMPLES
    for settings in ({"compression": True, "keep": "smaller"},
                     {"compression": True, "keep": "compressed"},
                     {"compression": True, "keep": "uncompressed"},
                     {"compliancy": "xg", "sysex": "filter"},
                     {"compliancy": "GS", "compression": "on", "keep": "standard"},
                     {"compliancy": 3, "compression": 1, "keep": 2, "earlier": True},
                     {"compliancy": "gs", "compression": True, "earlier": True})
]


@pytest.mark.parametrize("song,settings", BYTES_CASES)
def test_convert_gives_the_bytes_snt_writes(snt_convert, song, settings):
    expected, _ = snt_convert(song, settings)
    assert sontra.convert(read(song), **settings) == expected


@pytest.mark.parametrize("compression", [False, True], ids=["off", "on"])
@pytest.mark.parametrize("song", [song_param(s) for s in SONGS])
def test_report_says_what_snt_reports(snt_convert, song, compression):
    expected, r = snt_convert(song, {"compression": compression})
    snt, report = sontra.convert(read(song), compression=compression, report=True)
    assert snt == expected
    assert report == {"format": r["format"], "tracks": r["tracks"], "midi_size": r["midi_size"],
                      "uncompressed_size": r["uncompressed_size"],
                      "compressed_size": r.get("compressed_size", 0),
                      "seconds": r["song_length_seconds"],
                      "length_capped": r.get("length_field_capped", False),
                      "kept_compressed": r["kept"] == "compressed"}


@pytest.mark.parametrize("wrap", [
    bytearray, memoryview, lambda b: memoryview(bytes(x for c in b for x in (c, 0)))[::2],
], ids=["bytearray", "memoryview", "strided-memoryview"])
def test_any_buffer_converts_as_bytes(wrap):
    midi = read(os.path.join(EXAMPLES_DIR, "waltz.mid"))
    assert sontra.convert(wrap(midi), compliancy="gs") == sontra.convert(midi, compliancy="gs")


def every_controller():
    """A format-0 MIDI file with one change of every controller, 0 to 127, 12 ticks apart on
    channel 6: the compliancies keep different sets of them, where the songs do not tell GS
    from XG."""
    body = b"".join(bytes([12, 0xB5, c, 0x41]) for c in range(128)) + b"\x00\xff\x2f\x00"
    return (b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60" +
            b"MTrk" + len(body).to_bytes(4, "big") + body)


def test_each_compliancy_by_name_and_number_keeps_what_snt_keeps(snt, tmp_path):
    song = tmp_path / "controllers.mid"
    song.write_bytes(every_controller())
    expected = []
    for name in COMPLIANCIES:
        (tmp_path / name).mkdir()
        subprocess.run([snt, "convert", "-q", "--compliancy", name, "-o", str(tmp_path / name),
                        str(song)], check=True)
        expected.append((tmp_path / name / "controllers.snt").read_bytes())
    assert len(set(expected)) == 4
    for number, name in enumerate(COMPLIANCIES):
        assert sontra.convert(song.read_bytes(), compliancy=name) == expected[number]
        assert sontra.convert(song.read_bytes(), compliancy=number) == expected[number]
        assert sontra.convert(song.read_bytes(), compliancy=name.upper()) == expected[number]


@pytest.mark.parametrize("data,kind,code", [
    (b"", "not_midi", 2),
    (b"This is no MIDI file, just some text.", "not_midi", 2),
    (FORMAT_2, "format_unsupported", 3),
], ids=["empty", "text", "format-2"])
def test_convert_failures_raise_error(data, kind, code):
    with pytest.raises(sontra.Error) as caught:
        sontra.convert(data)
    assert (caught.value.kind, caught.value.code) == (kind, code)
    assert str(caught.value) == caught.value.message != ""


@pytest.mark.parametrize("settings", [
    {"compliancy": "mt32"}, {"compliancy": 4}, {"compliancy": -1}, {"compliancy": True},
    {"compression": "yes"}, {"compression": 2}, {"sysex": "drop"}, {"keep": "largest"},
    {"earlier": "yes"}, {"threads": 0}, {"threads": 1025}, {"threads": 2.0},
], ids=lambda s: "%s=%r" % next(iter(s.items())))
def test_bad_settings_raise_value_error(settings):
    with pytest.raises(ValueError):
        sontra.convert(read(os.path.join(EXAMPLES_DIR, "SCALE.MID")), **settings)


def test_the_structs_are_laid_out_as_the_header_lays_them_out():
    tool = os.environ.get("LAYOUT_PRINT")
    if not tool:
        pytest.skip("LAYOUT_PRINT does not name the layout printer")
    header = json.loads(subprocess.run([tool], check=True, capture_output=True,
                                       text=True).stdout)
    assert set(header) == set(sontra._native.STRUCTS)
    for name, struct in sontra._native.STRUCTS.items():
        fields, size = sontra._native.layout(struct)
        assert dict(fields, **{"": size}) == header[name], name
        library = {field: sontra._native.lib.sontra_layout(name.encode(), field.encode())
                   for field, _ in fields}
        assert dict(library, **{"": sontra._native.lib.sontra_layout(name.encode(), None)}) == \
            header[name], name


def test_threads_convert_at_once_as_one_does():
    jobs = [(read(song), settings) for song in SONGS if os.path.exists(song)
            for settings in ({"compression": True, "compliancy": "xg"},
                             {"compression": True, "threads": 4})]
    alone = [sontra.convert(midi, **settings) for midi, settings in jobs]
    start = threading.Barrier(2)
    results = [[], []]

    def work(i):
        start.wait()
        for _ in range(3):
            results[i].append([sontra.convert(midi, **settings) for midi, settings in jobs])

    workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [[alone] * 3] * 2


# ---------------------------------------------------------------------------------------------
# events and info.

def note(message):
    """A note message as both sides are compared: a note off is one however it is written
    (8n, or 9n with velocity 0, which compliancy "none" writes as 8n 40); a note on keeps its
    velocity."""
    status, key, velocity = message
    if status >= 0x90 and velocity > 0:
        return ("on", status & 0x0F, key, velocity)
    return ("off", status & 0x0F, key)


def notes_by_mido(path):
    """{note: [times in units]} from mido's own reading of the MIDI file. mido reads an SMPTE
    division (as a negative ticks_per_beat) but does not time it: there a tick is a fixed
    1 / (frames per second x ticks per frame) s, tempo aside."""
    mido = pytest.importorskip("mido")
    mid = mido.MidiFile(path)
    found = collections.defaultdict(list)
    if mid.ticks_per_beat > 0:
        now = 0.0
        for msg in mid:
            now += msg.time
            if msg.type in ("note_on", "note_off"):
                found[note(msg.bytes())].append(now * 1024)
        return found
    division = mid.ticks_per_beat & 0xFFFF
    frames = 256 - (division >> 8)
    per_second = (29.97 if frames == 29 else frames) * (division & 0xFF)
    ticks = 0
    for msg in mido.merge_tracks(mid.tracks):
        ticks += msg.time
        if msg.type in ("note_on", "note_off"):
            found[note(msg.bytes())].append(ticks / per_second * 1024)
    return found


def notes_played(snt):
    found = collections.defaultdict(list)
    for seconds, message in sontra.events(snt):
        if 0x80 <= message[0] <= 0x9F:
            found[note(message)].append(seconds * 1024)
    return found


@pytest.mark.parametrize("compliancy", ["none", "gm"])
@pytest.mark.parametrize("song", [song_param(s) for s in SONGS])
def test_events_play_the_notes_mido_reads_at_their_times(song, compliancy):
    expected = notes_by_mido(song)
    played = notes_played(sontra.convert(read(song), compliancy=compliancy))
    assert sorted(played) == sorted(expected)
    for key, times in expected.items():
        assert len(played[key]) == len(times), key
        for got, want in zip(sorted(played[key]), sorted(times)):
            assert abs(got - want) <= 1 + 1e-6, (key, got, want)


def test_events_of_the_scale_in_order():
    """The simplest example, note for note in file order: each note of the scale ends where
    the next begins, 0.5 s apart at the default tempo, 0.375 s after the change to 160 bpm."""
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "SCALE.MID")))
    notes = [(t, m) for t, m in sontra.events(snt) if m[0] == 0x90]
    up, down = [60, 62, 64, 65, 67, 69, 71, 72], [71, 69, 67, 65, 64, 62, 60]
    expected = [(0.0, bytes([0x90, 60, 100]))]
    for i, (last, key) in enumerate(zip(up + down[:-1], up[1:] + down), 1):
        t = 0.5 * i if i <= 8 else 4.0 + 0.375 * (i - 8)
        expected += [(t, bytes([0x90, last, 0])), (t, bytes([0x90, key, 100 if i < 8 else 90]))]
    expected.append((6.625, bytes([0x90, 60, 0])))
    assert notes == expected


@pytest.mark.parametrize("song", [song_param(s) for s in SONGS])
def test_compressed_and_uncompressed_play_the_same(song):
    midi = read(song)
    plain = sontra.convert(midi, compression=False)
    packed = sontra.convert(midi, compression=True, keep="compressed")
    assert (plain[6:7], packed[6:7]) == (b"0", b"1")
    assert list(sontra.events(packed)) == list(sontra.events(plain))


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview], ids=lambda w: w.__name__)
def test_events_hold_their_own_reference_to_the_file(wrap):
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "waltz.mid")), compression=True,
                         keep="compressed")
    played = sontra.events(wrap(bytearray(snt)))  # the only reference to the buffer
    assert list(played) == list(sontra.events(snt))


def test_events_from_a_start_time():
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "Two Tracks Tempo.mid")))
    whole = list(sontra.events(snt))
    for start in (0.0, whole[40][0], whole[40][0] + 1e-4, 7.3, 1000.0):
        assert list(sontra.events(snt, start=start)) == [e for e in whole if e[0] >= start]


@pytest.mark.parametrize("compression", [False, True], ids=["plain", "compressed"])
def test_a_cut_file_plays_up_to_the_cut_then_raises_damaged(compression):
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "waltz.mid")), compression=compression,
                         keep="compressed")
    whole = list(sontra.events(snt))
    for cut in (len(snt) - 1, (len(snt) + 32) // 2):
        played = []
        with pytest.raises(sontra.Error) as caught:
            for event in sontra.events(snt[:cut]):
                played.append(event)
        assert caught.value.kind == "damaged"
        assert played == whole[:len(played)]
        with pytest.raises(sontra.Error) as caught:
            sontra.info(snt[:cut])
        assert caught.value.kind == "damaged"


@pytest.mark.parametrize("data", [b"", b"hello", b"x" * 40], ids=["empty", "short", "text"])
def test_no_event_file_raises_not_sontra(data):
    for look in (lambda: list(sontra.events(data)), lambda: sontra.info(data)):
        with pytest.raises(sontra.Error) as caught:
            look()
        assert caught.value.kind == "not_sontra"


def test_a_header_alone_has_no_events():
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "SCALE.MID")))
    assert list(sontra.events(snt[:32])) == []
    assert sontra.info(snt[:32]) == {"seconds": 6.625, "length_capped": False,
                                     "compressed": False, "events": 0}


@pytest.mark.parametrize("keep", ["compressed", "uncompressed"])
@pytest.mark.parametrize("song", [song_param(s) for s in EXAMPLES])
def test_info_tells_what_snt_info_does(snt, tmp_path, song, keep):
    path = tmp_path / "song.snt"
    path.write_bytes(sontra.convert(read(song), compression=True, keep=keep))
    told = json.loads(subprocess.run([snt, "info", "--json", str(path)], check=True,
                                     capture_output=True, text=True).stdout)
    assert sontra.info(path.read_bytes()) == {
        "seconds": told["length_field"] / 1024, "length_capped": False,
        "compressed": told["compressed"], "events": len(list(sontra.events(path.read_bytes())))}


def test_version_is_the_programs(snt):
    told = subprocess.run([snt, "--version"], check=True, capture_output=True, text=True).stdout
    assert told.split() == ["snt", sontra.__version__]
    assert sontra.version() == sontra.__version__


# ---------------------------------------------------------------------------------------------
# Finding the library.

def import_in(tmp_path, package_dir, library=None):
    """Imports a copy of the module installed in package_dir (the library copied to library)
    with no SONTRA_LIBRARY, in a fresh interpreter; returns the finished process."""
    shutil.copytree(os.path.dirname(sontra.__file__), package_dir / "sontra",
                    ignore=shutil.ignore_patterns("__pycache__"))
    if library is not None:
        library.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(sontra._native.lib._name, library)
    env = {k: v for k, v in os.environ.items() if k not in ("SONTRA_LIBRARY", "PYTHONPATH")}
    env.update(PYTHONPATH=str(package_dir), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", "import sontra; print(sontra._native.lib._name)"],
                          env=env, capture_output=True, text=True)


@pytest.mark.parametrize("where", ["lib/{multiarch}/libsontra.so.1", "lib/libsontra.so"])
def test_the_library_is_found_beside_the_installed_package(tmp_path, where):
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if "{multiarch}" in where and not multiarch:
        pytest.skip("this interpreter has no multiarch name")
    library = tmp_path / where.format(multiarch=multiarch)
    done = import_in(tmp_path, tmp_path / "lib/python3/dist-packages", library)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(library)


def test_without_a_library_the_import_says_how_to_name_one(tmp_path):
    import ctypes.util
    if ctypes.util.find_library("sontra"):
        pytest.skip("the system has a libsontra")
    done = import_in(tmp_path, tmp_path / "lib/python3/dist-packages")
    assert done.returncode != 0
    assert "ImportError" in done.stderr and "SONTRA_LIBRARY" in done.stderr


# ---------------------------------------------------------------------------------------------
# Warnings and the check: what snt convert and snt check say, field by field.

def cut_song():
    """Two tracks announced, one there, cut inside its last note."""
    events = b"".join(bytes([24, 0x90, 60 + i, 90, 24, 0x80, 60 + i, 0]) for i in range(4))
    events += bytes([0, 0xFF, 0x2F, 0])
    return (b"MThd" + (6).to_bytes(4, "big") + bytes([0, 1, 0, 2, 0, 96]) + b"MTrk" +
            len(events).to_bytes(4, "big") + events)[:-6]


def test_report_warnings_are_snt_converts(snt, tmp_path):
    path = tmp_path / "cut.mid"
    path.write_bytes(cut_song())
    told = json.loads(subprocess.run([snt, "convert", "-q", "--json", "-o", str(tmp_path), str(path)],
                                     check=True, capture_output=True, text=True).stdout)
    snt_bytes, report = sontra.convert(cut_song(), report=True)
    assert snt_bytes == (tmp_path / "cut.snt").read_bytes()
    assert [(w.kind, w.track, w.offset, w.tick, w.count, w.message) for w in report.warnings] == \
        [(w["kind"], w["track"], w["offset"], w["tick"], w["count"], w["message"])
         for w in told["warnings"]]
    assert [w.kind for w in report.warnings] == ["chunk_past_end", "ends_in_event",
                                                 "missing_tracks"]
    assert report.warnings[1].place == "track 1, byte 50"
    assert "warnings" not in dict(report)  # the mapping reads as it always did
    assert sontra.convert_file(path, tmp_path / "again.snt").warnings == report.warnings
    assert sontra.convert(read(os.path.join(EXAMPLES_DIR, "SCALE.MID")), report=True)[1].warnings == ()


def test_check_finds_what_snt_check_finds(snt, tmp_path):
    path = tmp_path / "cut.mid"
    path.write_bytes(cut_song())
    for data, file in ((cut_song(), path), (sontra.convert(cut_song()), tmp_path / "cut.snt")):
        file.write_bytes(data)
        done = subprocess.run([snt, "check", "--json", str(file)], capture_output=True, text=True)
        assert done.returncode == 1
        want = json.loads(done.stdout)["findings"]
        got = sontra.check(data)
        assert [(d.kind, d.count, d.message) for d in got] == \
            [(f["kind"], f["count"], f["message"]) for f in want]
    held = got[-1]
    assert (held.kind, held.channel, held.key) == ("note_held", 1, 63)
    assert sontra.check(read(os.path.join(EXAMPLES_DIR, "SCALE.MID"))) == []
    with pytest.raises(sontra.NotSontraError):
        sontra.check(b"neither")
