"""Converts Standard MIDI Files to SONTRA event files and plays event files, over libsontra.

    import sontra
    with open("song.mid", "rb") as f:
        snt = sontra.convert(f.read(), compliancy="gs", compression="on")
    report = sontra.convert_file("song.mid", "song.snt", progress=print)
    with sontra.Player(snt) as player:
        print(player.length, player.compressed)
        for message in player.messages():
            if message.type == "note_on":
                print(message.seconds, message.channel, message.note, message.velocity)
    for seconds, raw in sontra.events(snt):
        ...                      # raw: one MIDI message as bytes, its status byte first
    sontra.info(snt)             # {"seconds": 6.625, "length_capped": False, ...}

The settings of convert() and convert_file() take the library's words for them, as snt and the
page do, or their numbers; None, the default of each, is the library's default:

- compliancy: "none", "gm", "gs" or "xg" (0-3); default "gm"
- compression: "off" or "on" (0-1, or a bool); default "off"
- sysex: "keep" or "filter" (0-1); default "keep"
- keep, the form kept with compression: "standard" (the compressed file unless the MIDI file is
  larger than it), "smaller", "compressed" or "uncompressed" (0-3); default "smaller"
- earlier: the earlier build's phase 1, "off" or "on" (0-1, or a bool); default "off"
- threads: how many threads one conversion may use, 1 to 1024; default 1 (the bytes are the
  same for any)

The bytes are those `snt convert` writes with the same settings. A setting the library does not
take raises ValueError before any work.

Errors: a failure of the library raises a subclass of sontra.Error for its kind
(sontra.NotMidiError, sontra.FormatUnsupportedError, sontra.NotSontraError,
sontra.DamagedError, ...), whose kind is the library's name of the failure, code its number and
message its text. A progress function that raises stops the conversion (nothing is left behind)
and its exception comes out of convert() or convert_file(); Ctrl-C does the same with
KeyboardInterrupt.

The library is loaded once, at import: the file the environment variable SONTRA_LIBRARY names,
else the one a wheel carries inside this package, else libsontra installed beside this package
(<prefix>/lib or <prefix>/lib/<multiarch>), else the one the system's linker finds. The module
keeps no state of its own, so threads may convert and play at once; a conversion and a batch of
messages let other Python threads run meanwhile. A Player is for one thread at a time (its
calls hold a lock, so that a use from another thread cannot break it, but two loops over one
player share its messages between them).

`python -m sontra` converts, summarises and lists files from the command line.
"""

import ctypes
import dataclasses
import os
import signal
import struct
import threading
from collections.abc import Mapping
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Literal, Optional, Tuple,
                    Type, Union, overload)

from . import _native
from ._messages import Message, decode as _decode

# (and the Error subclass of each kind the library names, added as they are bound below)
__all__ = ["Error", "Report", "Diagnostic", "Message", "Player", "convert", "convert_file",
           "check", "events", "messages", "info", "version"]

_lib = _native.lib

# What the functions take: any object with the buffer protocol, and a file's path.
Buffer = Union[bytes, bytearray, memoryview]
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A setting: the library's word for its value, or its number.
Setting = Union[str, int, None]


# ---------------------------------------------------------------------------------------------
# Errors

class Error(Exception):
    """A failure of the library: kind is its name, code its number and message its text, all
    three the library's. Error(code) gives the subclass of the code's kind."""

    kind: str = ""
    """The library's name of the failure; a class's own for each subclass."""
    code: int = 0
    """The library's number of the failure (positive)."""

    def __new__(cls, code: int, *args: Any) -> "Error":
        if cls is Error:
            cls = _ERRORS.get(abs(int(code)), Error)
        return super().__new__(cls)

    def __init__(self, code: int) -> None:
        code = abs(int(code))
        super().__init__(code)
        self.code = code
        self.kind = _native.text(_lib.sontra_error_name(code))
        self.message = _native.text(_lib.sontra_error_text(code))

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, Tuple[int]]:
        return (type(self), (self.code,))


# One class per kind the library names; each is bound to its kind and code at import, from the
# library's own names (a kind of a later library that this module does not know gets a class
# made then).
class CannotReadError(Error):
    """The input could not be read."""


class NotMidiError(Error):
    """The input does not begin as a MIDI file (or a RIFF RMID file)."""


class FormatUnsupportedError(Error):
    """A MIDI file of a format the converter does not take (format 2)."""


class CannotWriteError(Error):
    """The output, or the conversion's work, could not be written."""


class NoSpaceError(Error):
    """The output, or the conversion's work, could not be written for want of space."""


class StoppedError(Error):
    """The conversion was stopped."""


class NoMemoryError(Error):
    """Memory (or a thread) could not be had."""


class InvalidArgumentError(Error):
    """The library refused an argument."""


class NotSontraError(Error):
    """The player's input is no event file (it has no SONTRA header)."""


class DamagedError(Error):
    """The event file ends inside a record or a compressed group (it was cut short)."""


def _class_name(kind: str) -> str:
    return "".join(part.capitalize() for part in kind.split("_")) + "Error"


def _bind_errors() -> Dict[int, Type[Error]]:
    unknown = _lib.sontra_error_name(1 << 30)
    found: Dict[int, Type[Error]] = {}
    for code in range(1, 256):
        name = _lib.sontra_error_name(code)
        if name == unknown:
            continue
        kind = _native.text(name)
        declared = globals().get(_class_name(kind))
        if isinstance(declared, type) and issubclass(declared, Error):
            cls = declared
        else:
            cls = type(_class_name(kind), (Error,), {
                "__doc__": "The failure %r: %s." % (kind, _native.text(
                    _lib.sontra_error_text(code))), "__module__": __name__})
            globals()[cls.__name__] = cls
        __all__.append(cls.__name__)
        cls.kind = kind
        cls.code = code
        found[code] = cls
    return found


_ERRORS = _bind_errors()


def _raise(code: int) -> None:
    raise Error(code)


# ---------------------------------------------------------------------------------------------
# Converting

@dataclasses.dataclass(frozen=True)
class Diagnostic:
    """Something the reading of a MIDI file found wrong and what the conversion made of it (the
    file ends inside an event, a chunk of another type skipped...), or what the musical check
    found in a song (a note still sounding at its end...). The kinds and their texts are the
    library's."""

    kind: str
    """Its name, e.g. "ends_in_event"."""
    track: int
    """The track chunk, from 1; 0 for the file as a whole."""
    offset: int
    """The byte of the MIDI file where it was first met; -1 for none."""
    tick: int
    """The tick in its track where it was first met; -1 for none."""
    count: int
    """How often it came (in its track)."""
    message: str
    """A sentence, e.g. "the file ends inside an event; the rest of the track is lost"."""
    place: str
    """Where it was first met, e.g. "track 3, byte 1,234"; "" for the file as a whole."""
    channel: Optional[int] = None
    """The musical check's: the channel of the first, 1 to 16."""
    key: Optional[int] = None
    """... its key, 0 to 127."""
    seconds: Optional[float] = None
    """... when it came (a note held: when it was struck)."""


def _diagnostic(d: Any) -> Diagnostic:
    return Diagnostic(kind=_native.text(d.kind), track=d.track, offset=d.offset, tick=d.tick,
                      count=d.count, message=_native.text(d.text),
                      place=_native.text(d.place),
                      channel=d.channel if d.channel > 0 else None,
                      key=d.key if d.key >= 0 else None,
                      seconds=d.seconds if d.seconds >= 0 else None)


class _Gather:
    """The library's function that hands over diagnostics, gathering them as Diagnostics."""

    def __init__(self) -> None:
        self.found: List[Diagnostic] = []
        self.function = _native.DIAGNOSTIC(self._call)

    def _call(self, _user: Any, d: Any) -> None:
        self.found.append(_diagnostic(d.contents))


@dataclasses.dataclass(frozen=True, eq=False)
class Report(Mapping[str, Any]):
    """What a conversion found and made. It also reads as the dict earlier versions of this
    module returned: report["seconds"], dict(report), report == {...}."""

    format: int
    """The MIDI file's format, as its header says."""
    tracks: int
    """The number of tracks its header says."""
    midi_size: int
    """The MIDI file's size in bytes."""
    uncompressed_size: int
    """The size of the event file uncompressed."""
    compressed_size: int
    """Its size compressed; 0 without compression."""
    seconds: float
    """The song's length (also where the event file's length field cannot hold it)."""
    length_capped: bool
    """The event file's length field could not hold the length (999999 units, 16:16.562)."""
    kept_compressed: bool
    """The output is the compressed form."""
    warnings: Tuple[Diagnostic, ...] = ()
    """What the reading of the MIDI file found wrong and what the conversion made of it, in the
    order of the file (not a key of the mapping, which reads as earlier versions' dict)."""

    def __getitem__(self, key: str) -> Any:
        if key not in _REPORT_FIELDS:
            raise KeyError(key)
        return getattr(self, key)

    def __iter__(self) -> Iterator[str]:
        return iter(_REPORT_FIELDS)

    def __len__(self) -> int:
        return len(_REPORT_FIELDS)


_REPORT_FIELDS = tuple(f.name for f in dataclasses.fields(Report) if f.name != "warnings")


def _report(r: _native.Report, warnings: List[Diagnostic]) -> Report:
    return Report(format=r.format, tracks=r.tracks, midi_size=r.midi_size,
                  uncompressed_size=r.uncompressed_size, compressed_size=r.compressed_size,
                  seconds=r.seconds, length_capped=bool(r.length_capped),
                  kept_compressed=bool(r.kept_compressed), warnings=tuple(warnings))


def _bytes(data: Buffer) -> bytes:
    """data as bytes, which the library gets a pointer into: bytes itself, else a copy of the
    buffer, so that nothing can resize or change it while the library reads it."""
    if type(data) is bytes:
        return data
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError("sontra: expected bytes or a buffer, not %s"
                        % type(data).__name__) from None


def _option(o: _native.Options, name: str, value: Setting) -> None:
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
            o, ctypes.sizeof(o), name.encode(), word.encode("utf-8", "replace")) != 0:
        values = _native.text(_lib.sontra_option_values(name.encode()))
        raise ValueError("sontra: %s must be %s, not %r" % (name, values, value))


def _options(compliancy: Setting, compression: Union[Setting, bool], sysex: Setting,
             keep: Setting, earlier: Union[Setting, bool], threads: Optional[int]
             ) -> _native.Options:
    o = _native.Options()
    _lib.sontra_options_init_sized(o, ctypes.sizeof(o))
    for name, value in (("compliancy", compliancy), ("compression", compression),
                        ("sysex", sysex), ("keep", keep), ("earlier", earlier),
                        ("threads", threads)):
        _option(o, name, value)
    return o


Progress = Callable[[float], Any]


class _Watch:
    """The progress function handed to the library for one conversion: it tells the caller's
    function, and stops the conversion when that raises or Ctrl-C comes.

    Python runs a signal's handler between the bytecodes of the main thread; during a
    conversion those are this function's, where a KeyboardInterrupt raised on entry would be
    lost to ctypes (which returns 0 and prints it). So while the main thread converts, SIGINT's
    handler is one that calls the one in force and keeps what it raises, which the next call
    here sees and stops on."""

    def __init__(self, progress: Optional[Progress]) -> None:
        self.progress = progress
        self.raised: Optional[BaseException] = None
        self.function = _native.PROGRESS(self._call)
        self.previous: Any = None

    def _call(self, _user: Any, fraction: float) -> int:
        try:
            if self.raised is None and self.progress is not None:
                self.progress(fraction)
        except BaseException as e:
            if self.raised is None:
                self.raised = e
        return 1 if self.raised is not None else 0

    def _on_signal(self, signum: int, frame: Any) -> None:
        try:
            self.previous(signum, frame)
        except BaseException as e:
            if self.raised is None:
                self.raised = e

    def __enter__(self) -> "_Watch":
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if callable(previous):
                self.previous = previous
                signal.signal(signal.SIGINT, self._on_signal)
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
            self.previous = None

    def outcome(self, code: int) -> None:
        """Raises what stopped the conversion, else the library's failure."""
        if self.raised is not None:
            raised, self.raised = self.raised, None
            raise raised
        if code != 0:
            _raise(code)


@overload
def convert(midi: Buffer, compliancy: Setting = ..., compression: Union[Setting, bool] = ...,
            sysex: Setting = ..., keep: Setting = ..., earlier: Union[Setting, bool] = ...,
            threads: Optional[int] = ..., report: Literal[False] = ..., *,
            progress: Optional[Progress] = ...) -> bytes: ...


@overload
def convert(midi: Buffer, compliancy: Setting = ..., compression: Union[Setting, bool] = ...,
            sysex: Setting = ..., keep: Setting = ..., earlier: Union[Setting, bool] = ...,
            threads: Optional[int] = ..., *, report: Literal[True],
            progress: Optional[Progress] = ...) -> Tuple[bytes, Report]: ...


@overload
def convert(midi: Buffer, compliancy: Setting = ..., compression: Union[Setting, bool] = ...,
            sysex: Setting = ..., keep: Setting = ..., earlier: Union[Setting, bool] = ...,
            threads: Optional[int] = ..., report: bool = ..., *,
            progress: Optional[Progress] = ...) -> Union[bytes, Tuple[bytes, Report]]: ...


def convert(midi: Buffer, compliancy: Setting = None, compression: Union[Setting, bool] = None,
            sysex: Setting = None, keep: Setting = None, earlier: Union[Setting, bool] = None,
            threads: Optional[int] = None, report: bool = False, *,
            progress: Optional[Progress] = None) -> Union[bytes, Tuple[bytes, Report]]:
    """The event file for midi, a MIDI file (or a RIFF RMID file) in any object with the buffer
    protocol, as bytes; with report=True (bytes, Report).

    The settings are the module's (see its documentation): the library's words ("gs", "on",
    "filter") or numbers, None for the library's default. progress, when given, is called with
    the fraction done (0 to 1, at most about a thousand times, on this thread); if it raises,
    the conversion stops and its exception comes out of convert. Raises ValueError for a
    setting the library does not take, a subclass of Error for a failure (NotMidiError,
    FormatUnsupportedError, ...), KeyboardInterrupt on Ctrl-C."""
    o = _options(compliancy, compression, sysex, keep, earlier, threads)
    gather = _Gather()
    o.diagnostics = gather.function
    data = _bytes(midi)
    out = ctypes.c_void_p()
    size = ctypes.c_size_t()
    r = _native.Report()
    try:
        with _Watch(progress) as watch:
            code = _lib.sontra_convert_sized(data, len(data), o, ctypes.sizeof(o),
                                             ctypes.byref(out), ctypes.byref(size), r,
                                             ctypes.sizeof(r), watch.function, None)
        watch.outcome(code)
        snt = ctypes.string_at(out.value, size.value) if out.value and size.value else b""
    finally:
        _lib.sontra_free(out)
    return (snt, _report(r, gather.found)) if report else snt


def convert_file(src: Path, dst: Path, compliancy: Setting = None,
                 compression: Union[Setting, bool] = None, sysex: Setting = None,
                 keep: Setting = None, earlier: Union[Setting, bool] = None,
                 threads: Optional[int] = None, *,
                 progress: Optional[Progress] = None) -> Report:
    """Converts the MIDI file src into the event file dst and returns the Report; settings,
    progress and errors as convert's (CannotReadError for a src that cannot be read,
    CannotWriteError or NoSpaceError for a dst that cannot be written).

    The output is written beside dst and put in place once complete: an older file at dst
    survives every failure, a stop and Ctrl-C, and nothing is left behind."""
    o = _options(compliancy, compression, sysex, keep, earlier, threads)
    source, target = os.fsencode(src), os.fsencode(dst)
    if b"\0" in source or b"\0" in target:
        raise ValueError("sontra: a path holds a NUL byte")
    gather = _Gather()
    o.diagnostics = gather.function
    r = _native.Report()
    with _Watch(progress) as watch:
        code = _lib.sontra_convert_file_sized(source, target, o, ctypes.sizeof(o), r,
                                              ctypes.sizeof(r), watch.function, None)
    watch.outcome(code)
    return _report(r, gather.found)


def check(data: Buffer, compliancy: Setting = None, sysex: Setting = None) -> List[Diagnostic]:
    """What is wrong with a MIDI file or an event file, writing nothing: for a MIDI file (or a
    RIFF RMID file) the Diagnostics of its reading, then those of the musical check of the event
    file it converts into (under the settings given, as convert's); for an event file the musical
    check's alone (notes still sounding at the end, note offs with none sounding, keys struck
    again while sounding, controllers and programs after the last note). An empty list when
    nothing was found. Raises NotSontraError for data that are neither, DamagedError for an event
    file cut short inside a record, and a conversion's errors."""
    o = _options(compliancy, None, sysex, None, None, None)
    gather = _Gather()
    raw = _bytes(data)
    code = _lib.sontra_check_sized(raw, len(raw), o, ctypes.sizeof(o), gather.function, None,
                                   None)
    if code != 0:
        _raise(code)
    return gather.found


# ---------------------------------------------------------------------------------------------
# Playing

# Messages read in one call of the library, and the bytes they may take (most messages have
# three; a batch of longer ones is shorter).
_BATCH = 4096
_BATCH_BYTES = _BATCH * 8 + 256
_MESSAGE_SIZE = ctypes.sizeof(_native.Message)
_iter_unpack = struct.iter_unpack
_string_at = ctypes.string_at


class Player:
    """The player over an event file (plain or compressed) in any object with the buffer
    protocol, which it keeps a copy of (none for bytes). It fails at once, with NotSontraError,
    on data without an event file header.

        with sontra.Player(snt) as player:
            for seconds, raw in player: ...          # or player.messages(), decoded

    Iterating the player (or its messages()) hands out the messages from where it stands, in
    file order, and moves on: a second loop goes on where the first stopped; seek() moves it.
    DamagedError comes where the file ends inside a record or a compressed group, after the
    messages before the damage. close() (or the end of a with block, or the player's garbage
    collection) frees the library's player; a closed player raises ValueError."""

    def __init__(self, data: Buffer) -> None:
        self._handle = None
        self._data = _bytes(data)  # read in place by the library for as long as it is open
        self._lock = threading.Lock()
        self._pending: List[Tuple[float, bytes]] = []
        self._it: Iterator[Tuple[float, bytes]] = iter(self._pending)
        error = ctypes.c_int()
        handle = _lib.sontra_player_open(self._data, len(self._data),
                                         ctypes.byref(error))
        if not handle:
            _raise(error.value)
        self._handle = handle
        self._messages = (_native.Message * _BATCH)()
        self._bytes = (ctypes.c_ubyte * _BATCH_BYTES)()
        self._count = ctypes.c_size_t()
        self._length: Optional[float] = None

    # The messages come through self._it, an iterator over the batch read last, which every
    # way of iterating shares: a seek or a close empties that batch (which ends the iterator
    # where a loop is in it) and the next batch comes from where the library's player stands.

    def _open_handle(self) -> Any:
        if self._handle is None:
            raise ValueError("sontra: the player is closed")
        return self._handle

    def _read(self) -> int:
        """Reads the next batch into the library's arrays: how many messages came."""
        code = _lib.sontra_player_read_sized(self._open_handle(), self._messages, _BATCH,
                                             _MESSAGE_SIZE, self._bytes, _BATCH_BYTES,
                                             ctypes.byref(self._count))
        if code != 0:
            _raise(code)
        return self._count.value

    def _fill(self) -> bool:
        """The next batch into self._it; False at the end of the song."""
        with self._lock:
            n = self._read()
            if n == 0:
                return False
            fields: Iterable[Tuple[Any, ...]]
            if _native.FAST_UNPACK:
                fields = _iter_unpack(_native.MESSAGE_FORMAT,
                                      memoryview(self._messages).cast("B")[:n * _MESSAGE_SIZE])
            else:
                fields = [(m.seconds, m.offset, m.size) for m in self._messages[:n]]
            last = self._messages[n - 1]
            raw = _string_at(self._bytes, last.offset + last.size)
            batch = [(s, raw[at:at + size]) for s, at, size in fields]
            self._pending = batch
            self._it = iter(batch)
            return True

    def _drop(self) -> None:
        self._pending.clear()
        self._pending = []
        self._it = iter(self._pending)

    def __iter__(self) -> Iterator[Tuple[float, bytes]]:
        self._open_handle()
        return self._events()

    def _events(self) -> Iterator[Tuple[float, bytes]]:
        while True:
            yield from self._it
            if not self._fill():
                return

    def __next__(self) -> Tuple[float, bytes]:
        for event in self._it:
            return event
        while self._fill():
            for event in self._it:
                return event
        raise StopIteration

    def messages(self) -> Iterator[Message]:
        """The messages from where the player stands, decoded (see Message)."""
        self._open_handle()
        return self._decoded()

    def _decoded(self) -> Iterator[Message]:
        decode = _decode
        while True:
            for seconds, raw in self._it:
                yield decode(seconds, raw)
            if not self._fill():
                return

    def seek(self, seconds: float) -> None:
        """Moves to the first message at or after seconds from the start of the song (0: the
        start): the next one handed out is that one."""
        seconds = float(seconds)
        if seconds != seconds:
            raise ValueError("sontra: a time in seconds, not NaN")
        with self._lock:
            handle = self._open_handle()
            self._drop()
            code = _lib.sontra_player_seek(handle, seconds)
            if code != 0:
                _raise(code)

    def _count_rest(self) -> int:
        """How many messages are left, read to the end without making them."""
        with self._lock:
            count = sum(1 for _ in self._it)
            self._drop()
            while True:
                n = self._read()
                if n == 0:
                    return count
                count += n

    @property
    def length(self) -> float:
        """The song's length in seconds: the header's, or where the header's field is capped,
        the last message's time (found once, by reading the file)."""
        if self._length is None:
            with self._lock:
                self._length = _lib.sontra_player_length(self._open_handle())
        return self._length

    @property
    def length_capped(self) -> bool:
        """The header's length field is capped (999999 units), so that it does not tell the
        length."""
        return bool(_lib.sontra_player_length_capped(self._open_handle()))

    @property
    def compressed(self) -> bool:
        """The event file's body is compressed."""
        return bool(_lib.sontra_player_compressed(self._open_handle()))

    @property
    def closed(self) -> bool:
        """close() was called."""
        return self._handle is None

    def close(self) -> None:
        """Frees the library's player; iterating or seeking then raises ValueError. Closing
        again does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            self._drop()
            if handle is not None:
                _lib.sontra_player_close(handle)

    def __enter__(self) -> "Player":
        self._open_handle()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            _lib.sontra_player_close(handle)


def _player(snt: Buffer, start: float) -> Player:
    start = float(start)
    if start != start:
        raise ValueError("sontra: start must be a time in seconds, not NaN")
    player = Player(snt)
    if start:
        player.seek(start)
    return player


def events(snt: Buffer, start: float = 0.0) -> Player:
    """The messages of the event file snt as (seconds, raw) pairs, in file order, from the
    first at or after start seconds: a Player, opened at once (NotSontraError for data without
    an event file header)."""
    return _player(snt, start)


def messages(snt: Buffer, start: float = 0.0) -> Iterator[Message]:
    """The messages of the event file snt decoded, in file order, from the first at or after
    start seconds (see Message); the player is opened at once."""
    return _player(snt, start).messages()


def info(snt: Buffer) -> Dict[str, Any]:
    """A summary of the event file snt, as a dict: seconds (the song's length: the header's,
    or the last message's time where the header's field is capped), length_capped, compressed
    (the body is compressed) and events (how many messages it holds); it reads the whole
    file."""
    with Player(snt) as player:
        count = player._count_rest()
        return {"seconds": player.length, "length_capped": player.length_capped,
                "compressed": player.compressed, "events": count}


def version() -> str:
    """The library's version, e.g. "1.2.0"."""
    return _native.text(_lib.sontra_version())


__version__ = version()
