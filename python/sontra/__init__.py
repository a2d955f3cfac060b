"""Converts Standard MIDI Files to SONTRA event files and plays event files, over libsontra.

    import sontra
    with open("song.mid", "rb") as f:
        snt = sontra.convert(f.read(), compliancy="gs", compression=True)
    for seconds, message in sontra.events(snt):
        ...                      # message: one MIDI message, its status byte first
    sontra.info(snt)             # {"seconds": 6.625, "compressed": True, "events": 31}

convert(midi, compliancy=None, compression=None, sysex=None, keep=None, earlier=None,
        threads=None, report=False) -> bytes, or (bytes, dict) with report=True
    midi is any object with the buffer protocol (bytes, bytearray, memoryview, ...) holding a
    MIDI file or a RIFF RMID file. Each setting takes the library's words for it, as snt does,
    or their numbers: compliancy "none", "gm", "gs" or "xg" (0-3); compression "off" or "on"
    (or a bool); sysex "keep" or "filter"; keep, which applies with compression, "standard"
    (the compressed file unless the MIDI file is larger than it), "smaller", "compressed" or
    "uncompressed"; earlier the earlier build's phase 1 (a bool); threads how many threads the
    conversion may use (1-1024; the bytes are the same for any). None, the default, is the
    library's default: GM, no compression, system exclusives kept, the smaller form kept, the
    current build, one thread. The bytes are those `snt convert` writes with the same
    settings. With report=True the result is (bytes, report), report a dict with format,
    tracks (as the MIDI header says), midi_size, uncompressed_size, compressed_size (0 without
    compression), seconds (the song's length), length_capped (the event file's length field
    could not hold it) and kept_compressed (a bool).

events(snt, start=0.0) -> iterator of (seconds, message)
    The messages of an event file (plain or compressed) in file order, seconds from the start
    of the song, each message as bytes with its status byte. With start, from the first message
    at or after start seconds.

info(snt) -> dict
    seconds (the song's length: the header's, or the last message's time where the header's
    field is capped), length_capped, compressed (the header's mark) and events (the number of
    messages); it reads the whole file.

version() -> str, and __version__: the library's version.

Errors: a setting the library does not take raises ValueError before any work; a failure of
the library raises sontra.Error, whose kind is the library's name of the failure ("not_midi",
"format_unsupported", "not_sontra", "damaged", ...), code its number, and message its text.
events() and info() raise Error (kind "not_sontra") for data without an event file header, and
Error (kind "damaged") where the file ends inside a record or a compressed group; events()
raises those as it is iterated, after the messages before the damage.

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

class Error(Exception):
    """A failure of the library: kind (e.g. "not_midi"), code (its number) and message."""

    def __init__(self, code):
        self.code = code
        self.kind = _lib.sontra_error_name(code).decode("ascii")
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
                ("kept_compressed", ctypes.c_int), ("length_capped", ctypes.c_int)]


class _Message(ctypes.Structure):
    _fields_ = [("seconds", ctypes.c_double), ("offset", ctypes.c_size_t),
                ("size", ctypes.c_size_t)]


# The structs as the library lays them out, by the name of their C type.
_STRUCTS = {"sontra_options": _Options, "sontra_report": _Report, "sontra_message": _Message}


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
    size_t = ctypes.c_size_t
    for name, restype, argtypes in (
        ("sontra_options_init_sized", None, [P(_Options), size_t]),
        ("sontra_options_set_sized", ctypes.c_int, [P(_Options), size_t, ctypes.c_char_p,
                                                    ctypes.c_char_p]),
        ("sontra_option_values", ctypes.c_char_p, [ctypes.c_char_p]),
        ("sontra_convert_sized", ctypes.c_int, [ctypes.c_char_p, size_t, P(_Options), size_t,
                                                P(ctypes.c_void_p), P(size_t), P(_Report),
                                                size_t, ctypes.c_void_p, ctypes.c_void_p]),
        ("sontra_free", None, [ctypes.c_void_p]),
        ("sontra_error_name", ctypes.c_char_p, [ctypes.c_int]),
        ("sontra_error_text", ctypes.c_char_p, [ctypes.c_int]),
        ("sontra_version", ctypes.c_char_p, []),
        ("sontra_layout", size_t, [ctypes.c_char_p, ctypes.c_char_p]),
        ("sontra_player_open", player, [ctypes.c_char_p, size_t, P(ctypes.c_int)]),
        ("sontra_player_read_sized", ctypes.c_int, [player, P(_Message), size_t, size_t,
                                                    P(ctypes.c_ubyte), size_t, P(size_t)]),
        ("sontra_player_seek", ctypes.c_int, [player, ctypes.c_double]),
        ("sontra_player_length", ctypes.c_double, [player]),
        ("sontra_player_length_capped", ctypes.c_int, [player]),
        ("sontra_player_compressed", ctypes.c_int, [player]),
        ("sontra_player_close", None, [player]),
    ):
        try:
            f = getattr(lib, name)
        except AttributeError as e:
            raise ImportError("sontra: %s lacks %s; is it libsontra 1.2 or later?"
                              % (lib._name, name)) from e
        f.restype = restype
        f.argtypes = argtypes
    _check_layout(lib)
    return lib


def _layout(struct):
    """[(field, offset)] of a ctypes struct, and its size: what this module passes."""
    return [(name, getattr(struct, name).offset) for name, _ in struct._fields_], \
        ctypes.sizeof(struct)


def _check_layout(lib):
    """The structs as this module lays them out must be the library's: a field at another
    place would be read as garbage."""
    for type_name, struct in _STRUCTS.items():
        fields, size = _layout(struct)
        theirs = [(name, lib.sontra_layout(type_name.encode(), name.encode()))
                  for name, _ in fields]
        their_size = lib.sontra_layout(type_name.encode(), None)
        if theirs != fields or their_size != size:
            raise ImportError("sontra: %s lays out %s otherwise than this module (%s, %d "
                              "bytes, against %s, %d)" % (lib._name, type_name, theirs,
                                                          their_size, fields, size))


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


def _option(o, name, value):
    """Sets one option by the library's words or numbers for it; None leaves the default."""
    if value is None:
        return
    if isinstance(value, bool):
        word = ("on" if value else "off") if name in ("compression", "earlier") else None
    elif isinstance(value, int):
        word = str(value)
    elif isinstance(value, str):
        word = value
    else:
        word = None
    if word is None or _lib.sontra_options_set_sized(
            ctypes.byref(o), ctypes.sizeof(o), name.encode(), word.encode("utf-8")) != 0:
        values = _lib.sontra_option_values(name.encode()).decode("ascii")
        raise ValueError("sontra: %s must be %s, not %r" % (name, values, value))


def _options(compliancy, compression, sysex, keep, earlier, threads):
    o = _Options()
    _lib.sontra_options_init_sized(ctypes.byref(o), ctypes.sizeof(o))
    for name, value in (("compliancy", compliancy), ("compression", compression),
                        ("sysex", sysex), ("keep", keep), ("earlier", earlier),
                        ("threads", threads)):
        _option(o, name, value)
    return o


def convert(midi, compliancy=None, compression=None, sysex=None, keep=None, earlier=None,
            threads=None, report=False):
    """The event file for the MIDI file midi, as bytes; with report=True (bytes, report dict).
    See the module's documentation for the settings."""
    o = _options(compliancy, compression, sysex, keep, earlier, threads)
    data = _bytes(midi)
    out = ctypes.c_void_p()
    size = ctypes.c_size_t()
    r = _Report()
    code = _lib.sontra_convert_sized(data, len(data), ctypes.byref(o), ctypes.sizeof(o),
                                     ctypes.byref(out), ctypes.byref(size), ctypes.byref(r),
                                     ctypes.sizeof(r), None, None)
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
                 "seconds": r.seconds, "length_capped": bool(r.length_capped),
                 "kept_compressed": bool(r.kept_compressed)}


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


# Messages read in one call of the library.
_BATCH = 4096


def _batches(p):
    """Yields, batch after batch, the messages the player has still: (seconds, bytes) lists."""
    messages = (_Message * _BATCH)()
    data = (ctypes.c_ubyte * (_BATCH * 8 + 256))()
    count = ctypes.c_size_t()
    while True:
        code = _lib.sontra_player_read_sized(p, messages, _BATCH, ctypes.sizeof(_Message), data,
                                             len(data), ctypes.byref(count))
        if code != 0:
            raise Error(code)
        if count.value == 0:
            return
        raw = bytes(data)
        yield [(m.seconds, raw[m.offset:m.offset + m.size])
               for m in messages[:count.value]]


def _play(data, start):
    # data stays referenced here for as long as the player reads it in place.
    p = _open(data)
    try:
        if start:
            code = _lib.sontra_player_seek(p, start)
            if code != 0:
                raise Error(code)
        for batch in _batches(p):
            yield from batch
    finally:
        _lib.sontra_player_close(p)


def info(snt):
    """A summary of the event file snt: seconds (the song's length), length_capped (the
    header's field could not hold it), compressed (the header's mark) and events (how many
    messages it holds)."""
    data = _bytes(snt)
    p = _open(data)
    try:
        count = 0
        for batch in _batches(p):
            count += len(batch)
        seconds = _lib.sontra_player_length(p)
        capped = bool(_lib.sontra_player_length_capped(p))
        compressed = bool(_lib.sontra_player_compressed(p))
    finally:
        _lib.sontra_player_close(p)
    return {"seconds": seconds, "length_capped": capped, "compressed": compressed,
            "events": count}
