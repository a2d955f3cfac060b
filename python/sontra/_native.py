"""libsontra through ctypes: finding and loading it, its functions' types, and the structs laid
out as the library lays them out (held against sontra_layout at import)."""

import ctypes
import ctypes.util
import glob
import os
import struct
import sysconfig
from typing import Any, Iterator, List, Optional, Tuple, Type


class Diagnostic(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_char_p), ("text", ctypes.c_char_p), ("place", ctypes.c_char_p),
                ("track", ctypes.c_int), ("offset", ctypes.c_longlong),
                ("tick", ctypes.c_longlong), ("count", ctypes.c_ulonglong),
                ("channel", ctypes.c_int), ("key", ctypes.c_int), ("seconds", ctypes.c_double)]


# void diagnostic(void *user, const sontra_diagnostic *d): d is valid during the call alone.
DIAGNOSTIC = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Diagnostic))


class Options(ctypes.Structure):
    _fields_ = [("compliancy", ctypes.c_int), ("compression", ctypes.c_int),
                ("sysex", ctypes.c_int), ("keep", ctypes.c_int), ("earlier", ctypes.c_int),
                ("threads", ctypes.c_int), ("diagnostics", DIAGNOSTIC),
                ("diagnostics_user", ctypes.c_void_p)]


class Report(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("tracks", ctypes.c_int),
                ("midi_size", ctypes.c_ulonglong), ("uncompressed_size", ctypes.c_ulonglong),
                ("compressed_size", ctypes.c_ulonglong), ("seconds", ctypes.c_double),
                ("kept_compressed", ctypes.c_int), ("length_capped", ctypes.c_int),
                ("diagnostics", ctypes.c_int)]


class Message(ctypes.Structure):
    _fields_ = [("seconds", ctypes.c_double), ("offset", ctypes.c_size_t),
                ("size", ctypes.c_size_t)]


# The structs as the library lays them out, by the name of their C type.
STRUCTS = {"sontra_options": Options, "sontra_report": Report, "sontra_message": Message,
           "sontra_diagnostic": Diagnostic}

# A batch of messages unpacked at once: (seconds, offset, size) per message, where the struct's
# native layout is this one (checked below; without it the fields are read one by one).
MESSAGE_FORMAT = "@dNN"


class _Player(ctypes.Structure):
    """The library's opaque player; only pointers to it are used."""


PLAYER = ctypes.POINTER(_Player)
# int progress(void *user, double fraction): nonzero asks the conversion to stop.
PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_double)


def _candidates() -> Iterator[str]:
    """The library a wheel carries beside this module, then where an installed one lies relative
    to the package: <prefix>/lib/python3/dist-packages/sontra (or lib/python3.X/site-packages/
    sontra) beside <prefix>/lib or <prefix>/lib/<multiarch>."""
    here = os.path.dirname(os.path.abspath(__file__))
    yield from sorted(glob.glob(os.path.join(here, "libsontra.so*")))
    lib = os.path.normpath(os.path.join(here, os.pardir, os.pardir, os.pardir))
    folders = [lib]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        folders.insert(0, os.path.join(lib, multiarch))
    for folder in folders:
        yield os.path.join(folder, "libsontra.so")
        yield from sorted(glob.glob(os.path.join(folder, "libsontra.so.*")))


def _load() -> ctypes.CDLL:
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


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    P = ctypes.POINTER
    size_t = ctypes.c_size_t
    for name, restype, argtypes in (
        ("sontra_options_init_sized", None, [P(Options), size_t]),
        ("sontra_options_set_sized", ctypes.c_int, [P(Options), size_t, ctypes.c_char_p,
                                                    ctypes.c_char_p]),
        ("sontra_option_values", ctypes.c_char_p, [ctypes.c_char_p]),
        ("sontra_convert_sized", ctypes.c_int, [ctypes.c_char_p, size_t, P(Options), size_t,
                                                P(ctypes.c_void_p), P(size_t), P(Report),
                                                size_t, PROGRESS, ctypes.c_void_p]),
        ("sontra_convert_file_sized", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p,
                                                     P(Options), size_t, P(Report), size_t,
                                                     PROGRESS, ctypes.c_void_p]),
        ("sontra_check_sized", ctypes.c_int, [ctypes.c_char_p, size_t, P(Options), size_t,
                                              DIAGNOSTIC, ctypes.c_void_p, P(size_t)]),
        ("sontra_diagnostic_kind", ctypes.c_char_p, [ctypes.c_int, P(ctypes.c_char_p)]),
        ("sontra_free", None, [ctypes.c_void_p]),
        ("sontra_error_name", ctypes.c_char_p, [ctypes.c_int]),
        ("sontra_error_text", ctypes.c_char_p, [ctypes.c_int]),
        ("sontra_version", ctypes.c_char_p, []),
        ("sontra_layout", size_t, [ctypes.c_char_p, ctypes.c_char_p]),
        ("sontra_player_open", PLAYER, [ctypes.c_char_p, size_t, P(ctypes.c_int)]),
        ("sontra_player_read_sized", ctypes.c_int, [PLAYER, P(Message), size_t, size_t,
                                                    P(ctypes.c_ubyte), size_t, P(size_t)]),
        ("sontra_player_seek", ctypes.c_int, [PLAYER, ctypes.c_double]),
        ("sontra_player_length", ctypes.c_double, [PLAYER]),
        ("sontra_player_length_capped", ctypes.c_int, [PLAYER]),
        ("sontra_player_compressed", ctypes.c_int, [PLAYER]),
        ("sontra_player_close", None, [PLAYER]),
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


def layout(struct_type: Type[ctypes.Structure]) -> Tuple[List[Tuple[str, int]], int]:
    """[(field, offset)] of a ctypes struct, and its size: what this module passes."""
    names = [field[0] for field in struct_type._fields_]
    return [(name, getattr(struct_type, name).offset) for name in names], \
        ctypes.sizeof(struct_type)


def _check_layout(lib: ctypes.CDLL) -> None:
    """The structs as this module lays them out must be the library's: a field at another
    place would be read as garbage."""
    for type_name, struct_type in STRUCTS.items():
        fields, size = layout(struct_type)
        theirs = [(name, lib.sontra_layout(type_name.encode(), name.encode()))
                  for name, _ in fields]
        their_size = lib.sontra_layout(type_name.encode(), None)
        if theirs != fields or their_size != size:
            raise ImportError("sontra: %s lays out %s otherwise than this module (%s, %d "
                              "bytes, against %s, %d)" % (lib._name, type_name, theirs,
                                                          their_size, fields, size))


def _unpacks_messages() -> bool:
    """Whether MESSAGE_FORMAT reads the message struct as ctypes lays it out."""
    probe = (Message * 2)(Message(1.5, 7, 9), Message(-2.0, 1 << 40, 3))
    try:
        got = list(struct.iter_unpack(MESSAGE_FORMAT, memoryview(probe).cast("B")))
    except (TypeError, ValueError, struct.error):
        return False
    return got == [(1.5, 7, 9), (-2.0, 1 << 40, 3)]


lib = _declare(_load())
FAST_UNPACK = _unpacks_messages()


def text(value: Optional[bytes]) -> str:
    """A text of the library as str."""
    return value.decode("utf-8", "replace") if value is not None else ""
