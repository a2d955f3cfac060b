"""Converts Standard MIDI Files to SONTRA event files and plays event files, over libsontra.

    import sontra
    with open("song.mid", "rb") as f:
        snt = sontra.convert(f.read(), compliancy="gs", compression=True)
    for seconds, message in sontra.events(snt):
        ...                      # message: one MIDI message, its status byte first
    sontra.info(snt)             # {"seconds": 6.625, "compressed": True, "events": 31}

convert(midi, compliancy="gm", compression=False, sysex="keep", keep="standard",
        earlier=False, threads=1, report=False) -> bytes, or (bytes, dict) with report=True
    midi is any object with the buffer protocol (bytes, bytearray, memoryview, ...) holding a
    MIDI file or a RIFF RMID file. compliancy is "none", "gm", "gs" or "xg" (or 0-3); sysex
    "keep" or "filter"; keep, which applies with compression, "standard" (the compressed file
    unless the MIDI file is larger than it), "smaller", "compressed" or "uncompressed"; earlier
    the earlier build's phase 1; threads how many threads the conversion may use (1-1024; the
    bytes are the same for any). The bytes are those `snt convert` writes with the same
    settings. With report=True the result is (bytes, report), report a dict with
    format, tracks (as the MIDI header says), midi_size, uncompressed_size, compressed_size
    (0 without compression), seconds (the song length) and kept_compressed (a bool).

events(snt, start=0.0) -> iterator of (seconds, message)
    The messages of an event file (plain or compressed) in file order, seconds from the start
    of the song, each message as bytes with its status byte. With start, from the first message
    at or after start seconds.

info(snt) -> dict
    seconds (the song length the header gives), compressed (the header's mark) and events (the
    number of messages); it reads the whole file.

version() -> str, and __version__: the library's version.

Errors: a setting out of range raises ValueError before the library sees it; a failure of the
library raises sontra.Error, whose kind is the name of the failure ("not_midi",
"format_unsupported", "not_sontra", "damaged", ...), code the library's number for it, and
message its text. events() and info() raise Error (kind "not_sontra") for data without an event
file header, and Error (kind "damaged") where the file ends inside a record or a compressed
group; events() raises those as it is iterated, after the messages before the damage.

The library is loaded once, at import: the file the environment variable SONTRA_LIBRARY names,
else libsontra installed beside this package (<prefix>/lib or <prefix>/lib/<multiarch>), else
the one the system's linker finds. The module keeps no state of its own, so threads may convert
and play at once as the library allows; a conversion lets other Python threads run meanwhile.
"""

import ctypes
import ctypes.util
import glob
import os
import sysconfig

__all__ = ["Error", "convert", "events", "info", "version"]

# The library's error codes, in order from 1.
_KINDS = ("cannot_read", "not_midi", "format_unsupported", "cannot_write", "no_space", "stopped",
          "no_memory", "invalid_argument", "not_sontra", "damaged")

_COMPLIANCY = {"none": 0, "gm": 1, "gs": 2, "xg": 3}
_SYSEX = {"keep": 0, "filter": 1}
_KEEP = {"standard": 0, "smaller": 1, "compressed": 2, "uncompressed": 3}
_MAX_THREADS = 1024


class Error(Exception):
    """A failure of the library: kind (e.g. "not_midi"), code (its number) and message."""

    def __init__(self, code):
        self.code = code
        self.kind = _KINDS[code - 1] if 1 <= code <= len(_KINDS) else "unknown"
        self.message = _lib.sontra_error_text(code).decode("utf-8", "replace")
        super().__init__(self.message)


class _Options(ctypes.Structure):
    _fields_ = [("compliancy", ctypes.c_int), ("compression", ctypes.c_int),
                ("sysex", ctypes.c_int), ("keep", ctypes.c_int), ("earlier", ctypes.c_int),
                ("threads", ctypes.c_int)]


class _Report(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("tracks", ctypes.c_int),
                ("midi_size", ctypes.c_ulonglong), ("uncompressed_size", ctypes.c_ulonglong),
                ("compressed_size", ctypes.c_ulonglong), ("seconds", ctypes.c_double),
                ("kept_compressed", ctypes.c_int)]


class _Player(ctypes.Structure):
    """The library's opaque player; only pointers to it are used."""


def _candidates():
    """Where an installed library lies relative to this package: <prefix>/lib/python3/
    dist-packages/sontra (or lib/python3.X/site-packages/sontra) beside <prefix>/lib."""
    lib = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        os.pardir, os.pardir, os.pardir))
    folders = [lib]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        folders.insert(0, os.path.join(lib, multiarch))
    for folder in folders:
        yield os.path.join(folder, "libsontra.so")
        yield from sorted(glob.glob(os.path.join(folder, "libsontra.so.*")))


def _load():
    named = os.environ.get("SONTRA_LIBRARY")
    if named:
        try:
            return ctypes.CDLL(named)
        except OSError as e:
            raise ImportError("sontra: cannot load SONTRA_LIBRARY=%s: %s" % (named, e)) from e
    for path in _candidates():
        if os.path.exists(path):
            try:
                return ctypes.CDLL(path)
            except OSError:
                continue
    found = ctypes.util.find_library("sontra")
    if found:
        try:
            return ctypes.CDLL(found)
        except OSError:
            pass
    raise ImportError("sontra: libsontra not found; set SONTRA_LIBRARY to the path of "
                      "libsontra.so, e.g. SONTRA_LIBRARY=/usr/local/lib/libsontra.so")


def _declare(lib):
    P = ctypes.POINTER
    player = P(_Player)
    for name, restype, argtypes in (
        ("sontra_options_init", None, [P(_Options)]),
        ("sontra_convert", ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, P(_Options),
                                          P(ctypes.c_void_p), P(ctypes.c_size_t), P(_Report)]),
        ("sontra_free", None, [ctypes.c_void_p]),
        ("sontra_error_text", ctypes.c_char_p, [ctypes.c_int]),
        ("sontra_version", ctypes.c_char_p, []),
        ("sontra_player_open", player, [ctypes.c_char_p, ctypes.c_size_t, P(ctypes.c_int)]),
        ("sontra_player_next", ctypes.c_int, [player, P(ctypes.c_double),
                                              P(P(ctypes.c_ubyte)), P(ctypes.c_size_t)]),
        ("sontra_player_seek", ctypes.c_int, [player, ctypes.c_double]),
        ("sontra_player_length", ctypes.c_double, [player]),
        ("sontra_player_close", None, [player]),
    ):
        try:
            f = getattr(lib, name)
        except AttributeError as e:
            raise ImportError("sontra: %s lacks %s; is it libsontra?" % (lib._name, name)) from e
        f.restype = restype
        f.argtypes = argtypes
    return lib


_lib = _declare(_load())


def version():
    """The library's version, e.g. "1.1.0"."""
    return _lib.sontra_version().decode("ascii")


__version__ = version()


def _bytes(data):
    """data as bytes, which the library gets a pointer into: bytes itself, else a copy of the
    buffer, so that nothing can resize or change it while the library reads it."""
    if type(data) is bytes:
        return data
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError("sontra: expected bytes or a buffer, not %s" % type(data).__name__)


def _choice(name, value, names):
    if isinstance(value, str) and value.lower() in names:
        return names[value.lower()]
    raise ValueError("sontra: %s must be one of %s, not %r" % (name, ", ".join(names), value))


def _flag(name, value):
    if isinstance(value, (bool, int)) and value in (0, 1):
        return int(value)
    raise ValueError("sontra: %s must be True or False, not %r" % (name, value))


def _options(compliancy, compression, sysex, keep, earlier, threads):
    o = _Options()
    _lib.sontra_options_init(ctypes.byref(o))
    if isinstance(compliancy, int) and not isinstance(compliancy, bool) and 0 <= compliancy <= 3:
        o.compliancy = compliancy
    else:
        o.compliancy = _choice("compliancy", compliancy, _COMPLIANCY)
    o.compression = _flag("compression", compression)
    o.sysex = _choice("sysex", sysex, _SYSEX)
    o.keep = _choice("keep", keep, _KEEP)
    o.earlier = _flag("earlier", earlier)
    if not (isinstance(threads, int) and not isinstance(threads, bool)
            and 1 <= threads <= _MAX_THREADS):
        raise ValueError("sontra: threads must be a whole number from 1 to %d, not %r"
                         % (_MAX_THREADS, threads))
    o.threads = threads
    return o


def convert(midi, compliancy="gm", compression=False, sysex="keep", keep="standard",
            earlier=False, threads=1, report=False):
    """The event file for the MIDI file midi, as bytes; with report=True (bytes, report dict).
    See the module's documentation for the settings."""
    o = _options(compliancy, compression, sysex, keep, earlier, threads)
    data = _bytes(midi)
    out = ctypes.c_void_p()
    size = ctypes.c_size_t()
    r = _Report()
    code = _lib.sontra_convert(data, len(data), ctypes.byref(o), ctypes.byref(out),
                               ctypes.byref(size), ctypes.byref(r))
    try:
        if code != 0:
            raise Error(code)
        snt = ctypes.string_at(out.value, size.value) if size.value else b""
    finally:
        _lib.sontra_free(out)
    if not report:
        return snt
    return snt, {"format": r.format, "tracks": r.tracks, "midi_size": r.midi_size,
                 "uncompressed_size": r.uncompressed_size, "compressed_size": r.compressed_size,
                 "seconds": r.seconds, "kept_compressed": bool(r.kept_compressed)}


def _open(data):
    error = ctypes.c_int()
    p = _lib.sontra_player_open(data, len(data), ctypes.byref(error))
    if not p:
        raise Error(error.value)
    return p


def events(snt, start=0.0):
    """Yields (seconds, message) for every message of the event file snt, in order, from the
    first at or after start seconds."""
    start = float(start)
    if start != start:
        raise ValueError("sontra: start must be a time in seconds, not NaN")
    return _play(_bytes(snt), start)


def _play(data, start):
    # data stays referenced here for as long as the player reads it in place.
    p = _open(data)
    try:
        if start:
            code = _lib.sontra_player_seek(p, start)
            if code != 0:
                raise Error(code)
        seconds = ctypes.c_double()
        message = ctypes.POINTER(ctypes.c_ubyte)()
        size = ctypes.c_size_t()
        while True:
            got = _lib.sontra_player_next(p, ctypes.byref(seconds), ctypes.byref(message),
                                          ctypes.byref(size))
            if got == 0:
                return
            if got < 0:
                raise Error(-got)
            yield seconds.value, ctypes.string_at(message, size.value)
    finally:
        _lib.sontra_player_close(p)


def info(snt):
    """A summary of the event file snt: seconds (the header's song length), compressed (the
    header's mark) and events (how many messages it holds)."""
    data = _bytes(snt)
    p = _open(data)
    try:
        seconds = _lib.sontra_player_length(p)
        count = 0
        while True:
            got = _lib.sontra_player_next(p, None, None, None)
            if got == 0:
                break
            if got < 0:
                raise Error(-got)
            count += 1
    finally:
        _lib.sontra_player_close(p)
    return {"seconds": seconds, "compressed": data[6:7] == b"1", "events": count}
