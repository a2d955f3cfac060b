#!/usr/bin/python3
"""Independent timing check of SONTRA event files.

Converts MIDI files with the batch tool and compares the note timing in the .snt output with the
timing that mido computes from the same MIDI file (tempo map applied, seconds * 1024 rounded).
Each song is checked as shipped and as a format-0 rewrite made with mido, with compliancy 0
(None) and 1 (GM). The compressed output of every conversion is decoded here and must equal the
uncompressed output except for the compression mark (z=ok), unless the converter kept the
uncompressed file as its output (z=kept).

Per conversion the line shows d, the largest difference in time units from mido's timing, and
p, the largest difference from the timing predicted by redoing the converter's own arithmetic
(whole units per delta with a carried fraction, which format-0 conversion shares with its
progress clock, and tempo changes that take effect at the next output record of a format-1
file). Which of the two must stay within the tolerance is chosen with --reference.

    /usr/bin/python3 tests/oracle/check_snt.py --tool build/snt [FILES or DIRS...]
    /usr/bin/python3 tests/oracle/check_snt.py --self-test
    /usr/bin/python3 tests/oracle/check_snt.py --mido-only [FILES or DIRS...]

Runs with Debian's python3-mido (/usr/bin/python3). Exit status: 0 all passed, 1 a check
failed, 2 bad usage or missing mido.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import mido
except ImportError:  # pragma: no cover - depends on the interpreter
    sys.stderr.write("check_snt: needs mido; run with /usr/bin/python3 "
                     "(apt-get install -y python3-mido)\n")
    sys.exit(2)

DEFAULT_SONGS = "/usr/share/games/openttd/baseset/openmsx"
UNITS_PER_SECOND = 1024
MAKER = b"ZOLT STUDIOS"
HEADER_SIZE = 32
COMPLIANCY_NAMES = {0: "None", 1: "GM"}


class SntError(Exception):
    """A .snt file that does not have the record layout."""


# ---------------------------------------------------------------------------------------------
# SONTRA file: header, records, MIDI byte stream.

def parse_header(data):
    """Returns (song length, compression mark) of a 32-byte header; raises SntError."""
    if len(data) < HEADER_SIZE:
        raise SntError("file of %d bytes is shorter than the header" % len(data))
    head = data[:HEADER_SIZE]
    if not head[:6].isdigit():
        raise SntError("length field %r is not six digits" % head[:6])
    if head[6:7] not in (b"0", b"1"):
        raise SntError("compression mark %r" % head[6:7])
    if head[7:20] != b"0" * 13:
        raise SntError("header bytes 7-19 are %r, not thirteen '0'" % head[7:20])
    if head[20:32] != MAKER:
        raise SntError("maker field %r" % head[20:32])
    return int(head[:6]), head[6:7].decode()


def parse_records(data):
    """Returns the records of an uncompressed file as a list of (time, bytes)."""
    _, mark = parse_header(data)
    if mark != "0":
        raise SntError("compression mark is %s; expected an uncompressed file" % mark)
    records = []
    pos = HEADER_SIZE
    while pos < len(data):
        if pos + 4 > len(data):
            raise SntError("record head cut short at offset %d" % pos)
        time = (data[pos] << 16) | (data[pos + 1] << 8) | data[pos + 2]
        count = data[pos + 3]
        if count == 0:
            raise SntError("record with count 0 at offset %d" % pos)
        if pos + 4 + count > len(data):
            raise SntError("record at offset %d needs %d bytes, file has %d"
                           % (pos, 4 + count, len(data) - pos))
        records.append((time, bytes(data[pos + 4:pos + 4 + count])))
        pos += 4 + count
    return records


REALTIME = frozenset((0xF8, 0xFA, 0xFB, 0xFC, 0xFE))
COMMON_DATA = {0xF1: 1, 0xF2: 2, 0xF3: 1, 0xF6: 0}


def channel_data_count(status):
    return 1 if (status & 0xF0) in (0xC0, 0xD0) else 2


def decode_stream(records):
    """Decodes the MIDI bytes of all records as one wire stream.

    Returns (messages, problems): messages is a list of (time, tuple of bytes) in stream order,
    the time being that of the record holding the message's first byte; problems lists what is
    not a clean stream (messages cut by a record boundary, stray data bytes, unterminated
    system-exclusive messages, record times that decrease).
    """
    messages = []
    problems = []
    running = None  # status byte of running status, or None
    current = None  # [time, bytes list, data bytes still needed or None for sysex, record index]
    last_time = None

    def finish():
        nonlocal current
        if current is not None:
            messages.append((current[0], tuple(current[1])))
            current = None

    for index, (time, data) in enumerate(records):
        if last_time is not None and time < last_time:
            problems.append("record %d time %d after %d" % (index, time, last_time))
        last_time = time
        if current is not None and time != current[0]:
            # A message may run on into the next record of the same moment, not of a later one.
            problems.append("message %s cut by record %d at time %d"
                            % (bytes(current[1]).hex(), index, time))
        for b in data:
            if b in REALTIME:
                messages.append((time, (b,)))  # may stand inside another message
                continue
            if current is not None and current[2] is None:  # inside system exclusive
                if b < 0x80:
                    current[1].append(b)
                    continue
                if b == 0xF7:
                    current[1].append(b)
                    finish()
                    continue
                problems.append("system exclusive ended by %02X" % b)
                finish()
            if b >= 0x80:
                if current is not None:
                    problems.append("message %s cut by status %02X" % (bytes(current[1]).hex(), b))
                    finish()
                if b < 0xF0:
                    running = b
                    current = [time, [b], channel_data_count(b), index]
                elif b == 0xF0:
                    running = None
                    current = [time, [b], None, index]
                elif b in COMMON_DATA:
                    running = None
                    current = [time, [b], COMMON_DATA[b], index]
                    if current[2] == 0:
                        finish()
                else:  # F4, F5, F7, F9, FD, FF
                    running = None
                    messages.append((time, (b,)))
                continue
            # data byte
            if current is None:
                if running is None:
                    problems.append("stray data byte %02X in record %d" % (b, index))
                    messages.append((time, (b,)))
                    continue
                current = [time, [running], channel_data_count(running), index]
            current[1].append(b)
            current[2] -= 1
            if current[2] == 0:
                finish()
    if current is not None:
        problems.append("stream ends inside message %s" % bytes(current[1]).hex())
        finish()
    return messages, problems


def note_key(kind, channel, key, velocity):
    """The normalised form both sides are compared in: velocity counts only for a note on."""
    if kind == "on" and velocity > 0:
        return ("on", channel, key, velocity)
    return ("off", channel, key)


def notes_from_stream(messages):
    """List of (time, note key) for the note messages of a decoded stream."""
    notes = []
    for time, msg in messages:
        if len(msg) != 3:
            continue
        high, channel = msg[0] & 0xF0, msg[0] & 0x0F
        if high == 0x90:
            notes.append((time, note_key("on", channel, msg[1], msg[2])))
        elif high == 0x80:
            notes.append((time, note_key("off", channel, msg[1], 0)))
    return notes


# ---------------------------------------------------------------------------------------------
# Compressed form: a byte predictor indexed by the two previous body bytes; one flag byte per
# group of eight, a set bit meaning the byte was guessed and is not stored.

def compress_body(body):
    table = bytearray(b"\x20" * 32768)
    out = bytearray()
    p1 = p2 = 0
    for start in range(0, len(body), 8):
        flags = 0
        literals = bytearray()
        for k, c in enumerate(body[start:start + 8]):
            index = (p2 * 128) ^ p1
            if table[index] == c:
                flags |= 1 << k
            else:
                table[index] = c
                literals.append(c)
            p2, p1 = p1, c
        out.append(flags)
        out += literals
    return bytes(out)


def decompress_body(code):
    table = bytearray(b"\x20" * 32768)
    out = bytearray()
    p1 = p2 = 0
    pos = 0
    while pos < len(code):
        flags = code[pos]
        pos += 1
        for k in range(8):
            index = (p2 * 128) ^ p1
            if flags & (1 << k):
                c = table[index]
            elif pos < len(code):
                c = code[pos]
                pos += 1
                table[index] = c
            else:
                return bytes(out)  # a clear bit without a literal: the body has ended
            out.append(c)
            p2, p1 = p1, c
    return bytes(out)


def decompress_file(data):
    """Uncompressed file (mark '0') from a compressed one (mark '1'); raises SntError."""
    _, mark = parse_header(data)
    if mark != "1":
        raise SntError("compression mark is %s, not 1" % mark)
    return data[:6] + b"0" + data[7:HEADER_SIZE] + decompress_body(data[HEADER_SIZE:])


# ---------------------------------------------------------------------------------------------
# Expected side: mido's timing.

def smpte_ticks_per_second(division):
    """Ticks per second of an SMPTE division (mido reads the word as a negative number)."""
    word = division & 0xFFFF
    rate = 256 - (word >> 8)
    return rate * (word & 0xFF)


def note_from_mido(msg):
    if msg.type == "note_on":
        return note_key("on", msg.channel, msg.note, msg.velocity)
    if msg.type == "note_off":
        return note_key("off", msg.channel, msg.note, 0)
    return None


def first_track_notes(mid):
    if mid.type != 1 or not mid.tracks:
        return 0
    return sum(1 for msg in mid.tracks[0] if note_from_mido(msg) is not None)


def expected_notes(mid):
    """List of (time units, note key) in playback order.

    The notes of the first track of a format-1 file are left out: that track is the tempo
    track, whose channel messages the converter does not carry into the output.
    """
    if mid.type == 1 and first_track_notes(mid):
        trimmed = mido.MidiFile(type=1, ticks_per_beat=mid.ticks_per_beat)
        trimmed.tracks.append(mido.MidiTrack(
            m if note_from_mido(m) is None else mido.MetaMessage("text", text="", time=m.time)
            for m in mid.tracks[0]))
        trimmed.tracks.extend(mid.tracks[1:])
        mid = trimmed
    notes = []
    if mid.ticks_per_beat > 0:
        seconds = 0.0
        for msg in mid:  # delta times in seconds, tempo map applied
            seconds += msg.time
            key = note_from_mido(msg)
            if key is not None:
                notes.append((round(seconds * UNITS_PER_SECOND), key))
    else:
        per_second = smpte_ticks_per_second(mid.ticks_per_beat)
        tick = 0
        for msg in mido.merge_tracks(mid.tracks):
            tick += msg.time
            key = note_from_mido(msg)
            if key is not None:
                notes.append((round(tick * UNITS_PER_SECOND / per_second), key))
    return notes


def format0_rewrite(mid, path):
    out = mido.MidiFile(type=0, ticks_per_beat=mid.ticks_per_beat)
    out.tracks.append(mido.merge_tracks(mid.tracks))
    out.save(path)


# ---------------------------------------------------------------------------------------------
# Prediction of the converter's own arithmetic, to tell a timing fault from the deviation that
# the converter's way of counting time makes by design: whole time units per delta with a
# carried fraction that format-0 conversion shares with the progress clock, and tempo changes
# that take effect only at the next output record in format 1.

class TimeCounter:
    def __init__(self):
        self.remainder = 0.0

    @staticmethod
    def _whole(x):
        return int(("%f" % x).split(".")[0])

    def ticks_to_time(self, ticks, division, tempo):
        if division > 0:
            seconds = (ticks * tempo) / (division * 1000000)
        else:
            per_second = smpte_ticks_per_second(division)
            if per_second == 0:
                return 0
            seconds = ticks / per_second
        units = seconds * UNITS_PER_SECOND
        whole = self._whole(units)
        self.remainder += units - whole
        carry = self._whole(self.remainder)
        if carry > 0:
            whole += carry
            self.remainder -= carry
        return whole


WRITTEN_CONTROLLERS = frozenset((0, 32, 1, 7, 10, 11, 64))  # for None and GM


def makes_bytes(msg):
    """Whether an event reaches the output (system exclusive taken as not filtered)."""
    if msg.is_meta:
        return False
    if msg.type == "control_change":
        return msg.control in WRITTEN_CONTROLLERS
    return True


def predicted_notes(mid):
    """(time units, note key) list as the converter's arithmetic gives them."""
    division = mid.ticks_per_beat
    counter = TimeCounter()
    notes = []
    if mid.type == 0:
        event_time = clock = 0
        tempo = 500000
        for track in mid.tracks:
            for msg in track:
                if msg.time > 0:
                    event_time += counter.ticks_to_time(msg.time, division, tempo)
                    clock += counter.ticks_to_time(msg.time, division, tempo)
                if msg.type == "set_tempo":
                    tempo = msg.tempo
                key = note_from_mido(msg)
                if key is not None:
                    notes.append((event_time, key))
        return notes
    entries = []
    for track in mid.tracks:
        tick = 0
        for msg in track:
            tick += msg.time
            if msg.type == "set_tempo":
                text = ("%06d%010d" % (tick, msg.tempo))[:16]
                entries.append((int(text[:6]), int(text[6:16])))
    record_ticks = set()
    track_notes = []
    for track in mid.tracks[1:]:
        tick = 0
        for msg in track:
            tick += msg.time
            if makes_bytes(msg):
                record_ticks.add(tick)
            key = note_from_mido(msg)
            if key is not None:
                track_notes.append((tick, key))
    time_at = {}
    tempo = 500000
    next_entry = 0
    event_time = previous = 0

    def tempo_step(t):
        nonlocal tempo, next_entry
        while next_entry < len(entries) and entries[next_entry][0] <= t:
            tempo = entries[next_entry][1]
            next_entry += 1

    tempo_step(0)
    for t in sorted(record_ticks):
        event_time += counter.ticks_to_time(t - previous, division, tempo)
        previous = t
        time_at[t] = event_time
        tempo_step(t)
    track_notes.sort(key=lambda n: n[0])  # stable: track order within a tick
    return [(time_at[t], key) for t, key in track_notes]


# ---------------------------------------------------------------------------------------------
# Comparison.

def compare(expected, actual, tolerance):
    """Pairs the k-th occurrence of each note message on both sides.

    Returns (ok, max |difference|, text of the first problem or ""). Messages at nearly equal
    times may come in any order among themselves; the count of every message must agree and
    every pair must lie within the tolerance.
    """
    if len(expected) != len(actual):
        problem = "count %d, expected %d" % (len(actual), len(expected))
    else:
        problem = ""
    by_key = {}
    for time, key in actual:
        by_key.setdefault(key, []).append(time)
    used = {}
    worst = 0
    first_bad = None
    missing = 0
    for time, key in expected:
        times = by_key.get(key)
        k = used.get(key, 0)
        if times is None or k >= len(times):
            missing += 1
            if first_bad is None:
                first_bad = "no %s near %d" % (describe(key), time)
            continue
        used[key] = k + 1
        diff = abs(times[k] - time)
        worst = max(worst, diff)
        if diff > tolerance and first_bad is None:
            first_bad = "%s at %d, expected %d" % (describe(key), times[k], time)
    extra = sum(len(t) - used.get(k, 0) for k, t in by_key.items())
    if extra and first_bad is None:
        first_bad = "%d unexpected note messages" % extra
    problems = [p for p in (problem, first_bad) if p]
    ok = not problems and worst <= tolerance
    return ok, worst, "; ".join(problems)


def describe(key):
    if key[0] == "on":
        return "on ch%d key%d vel%d" % (key[1], key[2], key[3])
    return "off ch%d key%d" % (key[1], key[2])


# ---------------------------------------------------------------------------------------------
# Runner.

def collect_inputs(paths):
    files = []
    for p in paths:
        if os.path.isdir(p):
            files += sorted(os.path.join(p, f) for f in os.listdir(p)
                            if f.lower().endswith(".mid"))
        else:
            files.append(p)
    return files


def run_tool(args, source, output, compliancy, compression, cwd, zip_only=False):
    """snt: convert from standard input to standard output, or pack a finished file."""
    cmd = [args.tool, "convert", "-q", "--compliancy", str(compliancy),
           "--compression", "on" if compression else "off", "-"]
    if zip_only:
        cmd = [args.tool, "pack", os.path.abspath(source), os.path.abspath(output)]
    try:
        if zip_only:
            done = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=args.timeout)
        else:
            with open(source, "rb") as stdin:
                done = subprocess.run(cmd, cwd=cwd, stdin=stdin, capture_output=True,
                                      timeout=args.timeout)
            if done.returncode == 0:
                with open(output, "wb") as f:
                    f.write(done.stdout)
    except subprocess.TimeoutExpired:
        return "timed out after %d s" % args.timeout
    except OSError as e:
        return "cannot run %s: %s" % (args.tool, e)
    if done.returncode != 0:
        tail = (done.stderr or done.stdout).decode(errors="replace").strip().splitlines()
        return "exit %d%s" % (done.returncode, (": " + tail[-1]) if tail else "")
    if not os.path.exists(output):
        return "no output file"
    return ""


def check_case(args, source, mid, label, compliancy, case_dir):
    """One conversion; returns (ok, short text)."""
    os.makedirs(case_dir, exist_ok=True)
    plain = os.path.join(case_dir, "plain.snt")
    error = run_tool(args, source, plain, compliancy, 0, case_dir)
    if error:
        return False, "%s %s" % (label, error)
    with open(plain, "rb") as f:
        data = f.read()
    try:
        records = parse_records(data)
    except SntError as e:
        return False, "%s bad file: %s" % (label, e)
    messages, problems = decode_stream(records)
    actual = notes_from_stream(messages)
    by_mido = compare(expected_notes(mid), actual, args.tolerance)
    by_model = compare(predicted_notes(mid), actual, args.tolerance)
    ok, _, problem = by_model if args.reference == "predicted" else by_mido
    text = "%s d=%d p=%d" % (label, by_mido[1], by_model[1])
    if problems:
        ok = False
        problem = "; ".join(p for p in (problem, "stream: " + problems[0]) if p)
    if not args.no_compression:
        packed = os.path.join(case_dir, "packed.snt")
        error = run_tool(args, source, packed, compliancy, 1, case_dir)
        zip_note = ""
        if error:
            zip_note = "compressed run: " + error
        else:
            with open(packed, "rb") as f:
                zdata = f.read()
            try:
                if zdata[6:7] == b"1":
                    if decompress_file(zdata) != data:
                        zip_note = "compressed file decodes to other bytes"
                    else:
                        text += " z=ok"
                elif zdata != data:  # the uncompressed file was kept
                    zip_note = "kept uncompressed file differs"
                else:
                    # The keep rule chose the uncompressed file; compress it on its own
                    # so that the decoder still sees this song's compressed form.
                    zipped = os.path.join(case_dir, "zipped.snt")
                    error = run_tool(args, plain, zipped, compliancy, 1, case_dir, zip_only=True)
                    if error:
                        zip_note = "zip-only run: " + error
                    else:
                        with open(zipped, "rb") as f:
                            zz = f.read()
                        if zz[6:7] != b"1" or decompress_file(zz) != data:
                            zip_note = "compressed form decodes to other bytes"
                        else:
                            text += " z=kept+ok"
            except SntError as e:
                zip_note = "compressed file: %s" % e
        if zip_note:
            ok = False
            problem = "; ".join(p for p in (problem, zip_note) if p)
    if not ok:
        text += " FAIL(%s)" % problem
    return ok, text


def check_song(args, path, workdir):
    name = os.path.basename(path)
    stem = os.path.splitext(name)[0]
    try:
        shipped = mido.MidiFile(path)
    except Exception as e:  # mido's errors are of many kinds
        return False, "FAIL %s: mido cannot read it: %s" % (name, e)
    variants = [("f%d" % shipped.type, path, shipped)]
    if shipped.type != 0:
        rewritten = os.path.join(workdir, stem, "format0.mid")
        os.makedirs(os.path.dirname(rewritten), exist_ok=True)
        format0_rewrite(shipped, rewritten)
        variants.append(("f0", rewritten, mido.MidiFile(rewritten)))
    parts = []
    all_ok = True
    notes = sum(1 for _, key in expected_notes(shipped) if key[0] == "on")
    for tag, source, mid in variants:
        for compliancy in args.compliancy:
            label = "%s/%s" % (tag, COMPLIANCY_NAMES.get(compliancy, compliancy))
            case_dir = os.path.join(workdir, stem, "%s-c%d" % (tag, compliancy))
            ok, text = check_case(args, source, mid, label, compliancy, case_dir)
            all_ok = all_ok and ok
            parts.append(text)
    return all_ok, "%s %s notes=%d | %s" % ("PASS" if all_ok else "FAIL", name, notes,
                                            " | ".join(parts))


def mido_only(args, files, workdir):
    """The expected side alone, with what the converter's arithmetic predicts."""
    failures = 0
    for path in files:
        name = os.path.basename(path)
        try:
            shipped = mido.MidiFile(path)
        except Exception as e:
            print("FAIL %s: mido cannot read it: %s" % (name, e))
            failures += 1
            continue
        parts = []
        variants = [("f%d" % shipped.type, shipped)]
        if shipped.type != 0:
            rewritten = os.path.join(workdir, "format0-" + name)
            format0_rewrite(shipped, rewritten)
            variants.append(("f0", mido.MidiFile(rewritten)))
        counts = set()
        for tag, mid in variants:
            expected = expected_notes(mid)
            counts.add(len(expected))
            _, worst, problem = compare(expected, predicted_notes(mid), args.tolerance)
            parts.append("%s notes=%d predicted d=%d%s" % (tag, len(expected), worst,
                                                          " (%s)" % problem if problem else ""))
        ok = len(counts) == 1
        failures += not ok
        skipped = first_track_notes(shipped)
        print("%s %s %s | %s" % ("OK  " if ok else "FAIL", name,
                                 "div=%d tracks=%d" % (shipped.ticks_per_beat, len(shipped.tracks))
                                 + (" first-track-notes=%d" % skipped if skipped else ""),
                                 " | ".join(parts)))
    print("check_snt: %d passed, %d failed" % (len(files) - failures, failures))
    return 1 if failures else 0


# ---------------------------------------------------------------------------------------------
# Self-test on hand-made bytes.

def header(length=0, mark=b"0"):
    return b"%06d" % length + mark + b"0" * 13 + MAKER


def record(time, payload):
    return bytes([(time >> 16) & 0xFF, (time >> 8) & 0xFF, time & 0xFF, len(payload)]) + payload


def self_test():
    failures = []
    passed = [0]

    def check(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))
        else:
            passed[0] += 1

    # Record files: the running-status and the plain form of one tiny song.
    gm = header(512) + record(0, bytes.fromhex("C005903C64")) \
        + record(512, bytes.fromhex("3C00"))
    check("file size", len(gm), 47)
    check("header", parse_header(gm), (512, "0"))
    recs = parse_records(gm)
    check("records", recs, [(0, bytes.fromhex("C005903C64")), (512, bytes.fromhex("3C00"))])
    messages, problems = decode_stream(recs)
    check("messages", messages, [(0, (0xC0, 5)), (0, (0x90, 0x3C, 0x64)), (512, (0x90, 0x3C, 0))])
    check("problems", problems, [])
    check("notes", notes_from_stream(messages), [(0, ("on", 0, 60, 100)), (512, ("off", 0, 60))])
    plain = header(512) + record(0, bytes.fromhex("C005903C64")) + record(512, bytes.fromhex("803C40"))
    check("same notes both forms", notes_from_stream(decode_stream(parse_records(plain))[0]),
          notes_from_stream(messages))
    check("empty file", parse_records(header()), [])

    def stream(hexbytes):
        return decode_stream([(7, bytes.fromhex(hexbytes))])

    check("real time keeps running status", stream("903C64F83E64")[0],
          [(7, (0x90, 0x3C, 0x64)), (7, (0xF8,)), (7, (0x90, 0x3E, 0x64))])
    msgs, probs = stream("903C64F63E64")
    check("F6 ends running status", msgs[:2], [(7, (0x90, 0x3C, 0x64)), (7, (0xF6,))])
    check("stray data after F6", len(probs), 2)
    check("real time inside a message", stream("903CF864")[0],
          [(7, (0xF8,)), (7, (0x90, 0x3C, 0x64))])
    check("program change running status", stream("C00506")[0], [(7, (0xC0, 5)), (7, (0xC0, 6))])
    check("channel pressure running status", stream("D00102")[0],
          [(7, (0xD0, 1)), (7, (0xD0, 2))])
    msgs, probs = stream("903C64F07E7F0901F73E64")
    check("sysex", msgs[1], (7, (0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7)))
    check("sysex ends running status", len(probs), 2)
    check("system common lengths", stream("F105F20102F309")[0],
          [(7, (0xF1, 5)), (7, (0xF2, 1, 2)), (7, (0xF3, 9))])
    check("other bytes end running status", len(stream("903C64F43E64")[1]), 2)
    msgs, probs = decode_stream([(0, bytes.fromhex("903C64")), (5, bytes.fromhex("3E64"))])
    check("running status across records", msgs, [(0, (0x90, 0x3C, 0x64)), (5, (0x90, 0x3E, 0x64))])
    check("no problem across records", probs, [])
    _, probs = decode_stream([(0, bytes.fromhex("903C")), (5, bytes.fromhex("64"))])
    check("message cut by a record", len(probs), 1)
    msgs, probs = decode_stream([(5, bytes.fromhex("903C")), (5, bytes.fromhex("64F07E")),
                                 (5, bytes.fromhex("01F7"))])
    check("messages running on at one time", (msgs, probs),
          ([(5, (0x90, 0x3C, 0x64)), (5, (0xF0, 0x7E, 0x01, 0xF7))], []))
    _, probs = decode_stream([(9, bytes.fromhex("F8")), (5, bytes.fromhex("F8"))])
    check("decreasing time", len(probs), 1)

    for bad, what in ((header()[:31], "short header"), (header(mark=b"2"), "bad mark"),
                      (b"00000x" + header()[6:], "bad length"),
                      (header()[:20] + b"ZOLT STUDIOZ", "bad maker"),
                      (header() + record(0, b"")[:3] + b"\x00", "count 0"),
                      (header() + bytes.fromhex("00000003903C"), "cut record"),
                      (header() + bytes.fromhex("000000"), "cut head")):
        try:
            parse_records(bad)
            failures.append("%s accepted" % what)
        except SntError:
            passed[0] += 1

    # Compressor examples.
    examples = [
        ("616263616263", "206162636162"),
        ("616263616263616263", "E06162636162" + "01"),
        ("2020202020202020", "FF"),
        ("000000000000000000", "FE0001"),
        ("903C40803C40903C40803C40", "00903C40803C40903C0D80"),
        ("", ""),
        ("0102030405060708", "000102030405060708"),
    ]
    for body_hex, code_hex in examples:
        body, code = bytes.fromhex(body_hex), bytes.fromhex(code_hex)
        check("compress %s" % body_hex, compress_body(body).hex(), code.hex())
        check("decompress %s" % code_hex, decompress_body(code).hex(), body.hex())
    song = gm + record(600, bytes.fromhex("903C64")) * 40
    packed = header(512, b"1") + compress_body(song[HEADER_SIZE:])
    check("file round trip", decompress_file(packed), song)
    for n in range(0, 40):
        body = bytes((i * 37 + n) % 7 for i in range(n * 3))
        check("round trip %d" % n, decompress_body(compress_body(body)), body)

    # The converter's arithmetic.
    c = TimeCounter()
    check("96 ticks", c.ticks_to_time(96, 96, 500000), 512)
    check("48 ticks", TimeCounter().ticks_to_time(48, 96, 500000), 256)
    check("480 at 600000", TimeCounter().ticks_to_time(480, 480, 600000), 614)
    c = TimeCounter()
    check("1+1+1 ticks", [c.ticks_to_time(1, 96, 500000) for _ in range(3)], [5, 5, 6])
    check("3 ticks", TimeCounter().ticks_to_time(3, 96, 500000), 16)
    check("E728", TimeCounter().ticks_to_time(1000, 0xE728 - 0x10000, 0), 1024)
    check("E804", TimeCounter().ticks_to_time(96, 0xE804 - 0x10000, 0), 1024)
    check("zero tempo", TimeCounter().ticks_to_time(96, 96, 0), 0)

    # mido side and the comparison, on small files written here.
    with tempfile.TemporaryDirectory() as tmp:
        mid = mido.MidiFile(type=0, ticks_per_beat=96)
        tr = mido.MidiTrack()
        tr += [mido.Message("note_on", note=60, velocity=100, time=0),
               mido.Message("note_on", note=60, velocity=0, time=96),
               mido.MetaMessage("set_tempo", tempo=250000, time=0),
               mido.Message("note_on", note=62, velocity=90, time=0),
               mido.Message("note_off", note=62, velocity=64, time=96)]
        mid.tracks.append(tr)
        path = os.path.join(tmp, "t.mid")
        mid.save(path)
        want = [(0, ("on", 0, 60, 100)), (512, ("off", 0, 60)), (512, ("on", 0, 62, 90)),
                (768, ("off", 0, 62))]
        check("mido times", expected_notes(mido.MidiFile(path)), want)
        check("predicted times", predicted_notes(mido.MidiFile(path)), want)

        f1 = mido.MidiFile(type=1, ticks_per_beat=96)
        f1.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=250000, time=96),
                                         mido.Message("note_on", note=1, velocity=1, time=0)]))
        f1.tracks.append(mido.MidiTrack([mido.Message("note_on", note=60, velocity=100, time=96),
                                         mido.Message("note_off", note=60, time=96)]))
        f1.save(path)
        check("first track left out", expected_notes(mido.MidiFile(path)),
              [(512, ("on", 0, 60, 100)), (768, ("off", 0, 60))])
        check("format 1 predicted", predicted_notes(mido.MidiFile(path)),
              [(512, ("on", 0, 60, 100)), (768, ("off", 0, 60))])
        f0 = os.path.join(tmp, "f0.mid")
        format0_rewrite(mido.MidiFile(path), f0)
        check("rewrite keeps times", [n for n in expected_notes(mido.MidiFile(f0)) if n[1][2] == 60],
              [(512, ("on", 0, 60, 100)), (768, ("off", 0, 60))])

        # SMPTE division E728, which mido reads but does not time: 1000 ticks per second.
        body = bytes.fromhex("00903C64" "8768" "803C40" "00FF2F00")
        with open(path, "wb") as f:
            f.write(b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\xE7\x28MTrk"
                    + len(body).to_bytes(4, "big") + body)
        check("smpte times", expected_notes(mido.MidiFile(path)),
              [(0, ("on", 0, 60, 100)), (1024, ("off", 0, 60))])

    ok, worst, _ = compare(want, [want[0], want[2], want[1], (769, want[3][1])], 1)
    check("reorder within a unit", (ok, worst), (True, 1))
    ok, worst, _ = compare(want, [want[0], want[1], want[2], (770, want[3][1])], 1)
    check("two units off", (ok, worst), (False, 2))
    check("missing note", compare(want, want[:3], 1)[0], False)
    check("extra note", compare(want, want + [(900, ("off", 0, 1))], 1)[0], False)
    check("velocity counts", compare(want, [want[0], want[1], (512, ("on", 0, 62, 91)), want[3]],
                                     1)[0], False)

    for f in failures:
        print("self-test: " + f)
    print("check_snt self-test: %d passed, %d failed" % (passed[0], len(failures)))
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="*", help="MIDI files or directories (default: %s)"
                        % DEFAULT_SONGS)
    parser.add_argument("--tool", help="the command-line tool, snt")
    parser.add_argument("--workdir", help="where the converted files go (kept); default: a "
                        "temporary directory that is removed")
    parser.add_argument("--tolerance", type=int, default=1, help="time units (default 1)")
    parser.add_argument("--compliancy", type=int, nargs="+", default=[0, 1],
                        help="compliancy settings to check (default 0 1)")
    parser.add_argument("--reference", choices=("mido", "predicted"), default="mido",
                        help="what the times must match: mido's timing (default) or the timing "
                        "predicted from the converter's own arithmetic")
    parser.add_argument("--no-compression", action="store_true",
                        help="skip the compressed conversions")
    parser.add_argument("--timeout", type=int, default=300, help="seconds per tool run")
    parser.add_argument("--self-test", action="store_true", help="check this script and exit")
    parser.add_argument("--mido-only", action="store_true",
                        help="no tool: print the note counts and the deviation the converter's "
                        "own arithmetic is predicted to make")
    args = parser.parse_args(argv)
    if args.self_test:
        return self_test()
    files = collect_inputs(args.inputs or [DEFAULT_SONGS])
    if not files:
        print("check_snt: no MIDI files found")
        return 2
    if not args.mido_only and not args.tool:
        parser.error("--tool is needed (or --self-test, --mido-only)")
    workdir = args.workdir or tempfile.mkdtemp(prefix="check_snt.")
    os.makedirs(workdir, exist_ok=True)
    try:
        if args.mido_only:
            return mido_only(args, files, workdir)
        failures = 0
        for path in files:
            ok, line = check_song(args, path, workdir)
            failures += not ok
            print(line, flush=True)
        print("check_snt: %d passed, %d failed" % (len(files) - failures, failures))
        return 1 if failures else 0
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
