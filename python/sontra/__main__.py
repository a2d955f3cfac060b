"""python -m sontra: converts MIDI files, summarises and lists event files.

    python -m sontra convert [-o DIR] [--compliancy gs] [--compression on] ... FILE|FOLDER...
    python -m sontra info [--json] FILE...
    python -m sontra dump [--json] FILE

Exit status: 0, 1 when a file failed (each failure is a line on stderr, and the run goes on
with the next file), 2 for a usage error, 130 on Ctrl-C.
"""

import argparse
import json
import os
import sys
import time
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import sontra
from sontra import _native

PROG = "python -m sontra"

# The settings of convert, as the library names them and their values.
SETTINGS = ("compliancy", "compression", "sysex", "keep", "threads")


def _values(name: str) -> str:
    return _native.text(_native.lib.sontra_option_values(name.encode()))


def _fail(name: str, reason: object) -> None:
    print("sontra: %s: %s" % (name, reason), file=sys.stderr)


def _clock(seconds: float) -> str:
    minutes, rest = divmod(seconds, 60)
    return "%d:%06.3f" % (minutes, rest)


class _Progress:
    """A progress line on stderr for a terminal, at most six times a second."""

    def __init__(self, name: str, shown: bool) -> None:
        self.name = name
        self.shown = shown
        self.last = 0.0
        self.drawn = False

    def __call__(self, fraction: float) -> None:
        now = time.monotonic()
        if self.shown and now - self.last >= 1 / 6:
            self.last = now
            self.drawn = True
            sys.stderr.write("\r%s %3d%%" % (self.name, int(fraction * 100)))
            sys.stderr.flush()

    def clear(self) -> None:
        if self.drawn:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def _inputs(paths: Sequence[str]) -> Iterator[str]:
    """The files named, a folder standing for its MIDI files (.mid, .midi, .rmi, .kar in any
    case), in name order."""
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.splitext(name)[1].lower() in (".mid", ".midi", ".rmi", ".kar") \
                        and os.path.isfile(full):
                    yield full
        else:
            yield path


def _convert(args: argparse.Namespace) -> int:
    settings: Dict[str, Any] = {name: getattr(args, name) for name in SETTINGS}
    settings["earlier"] = True if args.earlier else None
    try:
        sontra._options(**settings)  # every setting checked before any file
    except ValueError as e:
        print("%s convert: %s" % (PROG, str(e).replace("sontra: ", "")), file=sys.stderr)
        return 2
    if args.output is not None and not os.path.isdir(args.output):
        _fail(args.output, "not a folder" if os.path.exists(args.output)
              else "output folder does not exist")
        return 1
    failed = False
    files = list(_inputs(args.files))
    if not files:
        print("%s convert: no MIDI file in %s" % (PROG, " ".join(args.files)), file=sys.stderr)
        return 1
    for path in files:
        stem = os.path.splitext(os.path.basename(path))[0]
        out = os.path.join(args.output if args.output is not None else os.path.dirname(path),
                           stem + ".snt")
        if os.path.exists(out) and os.path.samefile(out, path):
            _fail(path, "the output would replace the input")
            failed = True
            continue
        progress = _Progress(os.path.basename(path), not args.quiet and sys.stderr.isatty())
        try:
            report = sontra.convert_file(path, out, progress=progress, **settings)
        except sontra.Error as e:
            progress.clear()
            _fail(path, e)
            failed = True
            continue
        finally:
            progress.clear()
        if args.json:
            print(json.dumps(dict(report, input=path, output=out)))
        elif not args.quiet:
            size = report.compressed_size if report.kept_compressed else report.uncompressed_size
            print("%s -> %s: %d bytes (%s), %s" % (
                path, out, size, "compressed" if report.kept_compressed else "plain",
                _clock(report.seconds)))
    return 1 if failed else 0


def _event_file(path: str) -> Tuple[bytes, bool]:
    """The event file at path, or the one a MIDI file there converts into with the defaults;
    and whether it was converted."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        sontra.Player(data).close()
        return data, False
    except sontra.NotSontraError:
        try:
            return sontra.convert(data), True
        except sontra.NotMidiError:
            raise sontra.NotSontraError(sontra.NotSontraError.code) from None


def _info(args: argparse.Namespace) -> int:
    failed = False
    for path in args.files:
        try:
            data, converted = _event_file(path)
            told = sontra.info(data)
        except (OSError, sontra.Error) as e:
            _fail(path, e.strerror if isinstance(e, OSError) and e.strerror else e)
            failed = True
            continue
        if args.json:
            print(json.dumps(dict(told, file=path, converted=converted)))
            continue
        print(path + (" (converted with the default settings)" if converted else ""))
        print("  compressed:  %s" % ("yes" if told["compressed"] else "no"))
        print("  length:      %.3f s (%s)%s" % (told["seconds"], _clock(told["seconds"]),
                                               ", longer than the length field holds"
                                               if told["length_capped"] else ""))
        print("  events:      %d" % told["events"])
    return 1 if failed else 0


_FIELDS = ("channel", "note", "velocity", "control", "program", "value", "pitch")


def _line(m: sontra.Message) -> str:
    raw = m.raw.hex(" ").upper() if len(m.raw) <= 3 else "%d bytes" % len(m.raw)
    parts = ["%12.4f" % m.seconds, "%-8s" % raw, "%-16s" % m.type]
    for field in _FIELDS:
        value = getattr(m, field)
        if value is not None:
            parts.append("%s %d" % ("ch" if field == "channel" else field, value))
    if m.data is not None:
        parts.append("data %s" % (m.data.hex(" ").upper() or "(none)"))
    return "  ".join(parts).rstrip()


def _json(m: sontra.Message) -> str:
    j: Dict[str, Any] = {"seconds": m.seconds, "type": m.type}
    for field in _FIELDS:
        value = getattr(m, field)
        if value is not None:
            j[field] = value
    if m.data is not None:
        j["data"] = m.data.hex(" ").upper()
    j["bytes"] = m.raw.hex(" ").upper()
    return json.dumps(j)


def _dump(args: argparse.Namespace) -> int:
    try:
        data, _ = _event_file(args.file)
        with sontra.Player(data) as player:
            show = _json if args.json else _line
            for m in player.messages():
                sys.stdout.write(show(m) + "\n")
    except BrokenPipeError:
        raise
    except (OSError, sontra.Error) as e:
        sys.stdout.flush()
        _fail(args.file, e.strerror if isinstance(e, OSError) and e.strerror else e)
        return 1
    return 0


def parser() -> argparse.ArgumentParser:
    """The command line's parser."""
    p = argparse.ArgumentParser(
        prog=PROG, description="Converts Standard MIDI Files into SONTRA event files, and "
        "summarises and lists event files, through libsontra.")
    p.add_argument("-V", "--version", action="version",
                   version="%s %s" % (PROG, sontra.__version__))
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    c = sub.add_parser("convert", help="convert MIDI files into event files",
                       description="Converts each MIDI file into NAME.snt beside it (or in "
                       "-o DIR); a folder stands for its MIDI files. The bytes are those "
                       "snt convert writes with the same settings.")
    c.add_argument("files", nargs="+", metavar="FILE|FOLDER")
    c.add_argument("-o", "--output", metavar="DIR", help="write the event files into DIR")
    c.add_argument("-q", "--quiet", action="store_true", help="print nothing but failures")
    c.add_argument("--json", action="store_true", help="one JSON object per file converted")
    for name in SETTINGS:
        c.add_argument("--" + name, metavar="VALUE",
                       help="%s (default: the library's)" % _values(name))
    c.add_argument("--earlier", action="store_true", help="the earlier build's phase 1")
    c.set_defaults(run=_convert)

    i = sub.add_parser("info", help="summarise event files",
                       description="The length, the compression and the number of events of "
                       "each file (a MIDI file is converted first, with the default settings).")
    i.add_argument("files", nargs="+", metavar="FILE")
    i.add_argument("--json", action="store_true", help="one JSON object per file")
    i.set_defaults(run=_info)

    d = sub.add_parser("dump", help="list the messages of an event file",
                       description="One line per message, decoded: its time in seconds, its "
                       "bytes, its type and fields (channels 1-16). A MIDI file is converted "
                       "first, with the default settings.")
    d.add_argument("file", metavar="FILE")
    d.add_argument("--json", action="store_true", help="one JSON object per message")
    d.set_defaults(run=_dump)
    return p


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line on argv (sys.argv's arguments by default); the exit status."""
    args = parser().parse_args(argv)
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        print("\nsontra: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (dump | head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
