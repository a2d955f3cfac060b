"""Decoded messages against snt dump --json, which decodes the records' bytes itself: every
message the player hands out, with the fields snt dump gives it; and mido's reading of them."""

import json
import os
import subprocess

import pytest

import sontra

from songs import ALL_OPENMSX, EXAMPLES, read, song_param

CHANNEL_TYPES = ["note_off", "note_on", "key_pressure", "control_change", "program_change",
                 "channel_pressure", "pitch_bend"]
# The types whose messages the player leaves out where a record cuts them short (no device
# could play them); a sysex without its F7 is handed out as it stands.
CUT_AND_LEFT_OUT = set(CHANNEL_TYPES) | {"time_code_quarter_frame", "song_position",
                                         "song_select"}


def expected_from_dump(snt, path):
    """The messages of the event file at path as snt dump --json decodes them, as Messages."""
    done = subprocess.run([snt, "dump", "--json", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    expected = []
    for record in map(json.loads, done.stdout.splitlines()):
        for m in record["messages"]:
            raw = bytes.fromhex(m["bytes"])
            if m.get("running_status"):
                status = bytes([0x80 + 16 * CHANNEL_TYPES.index(m["type"]) + m["channel"] - 1])
                raw = status + raw
            if m.get("complete") is False and m["type"] in CUT_AND_LEFT_OUT:
                continue
            fields = {"channel": m.get("channel")}
            t = m["type"]
            if t in ("note_off", "note_on"):
                fields.update(note=m["note"], velocity=m["velocity"])
            elif t == "key_pressure":
                fields.update(note=m["note"], value=m["value"])
            elif t == "control_change":
                fields.update(control=m["controller"], value=m["value"])
            elif t == "program_change":
                fields.update(program=m["value"])
            elif t == "pitch_bend":
                fields.update(pitch=m["value"])
            elif t == "sysex":
                assert m["length"] == len(raw)
                fields.update(data=raw[1:-1] if m.get("complete", True) else raw[1:])
            elif "value" in m:
                fields.update(value=m["value"])
            expected.append(sontra.Message(record["seconds"], t, raw=raw, **fields))
    return expected


def event_file(records, length=0):
    """An event file of (time in units, MIDI bytes) records, as written, with no check."""
    body = b"".join(t.to_bytes(3, "big") + bytes([len(data)]) + data for t, data in records)
    return b"%06d0%s%s" % (length, b"0" * 13, b"ZOLT STUDIOS") + body


# Every kind of message snt dump tells apart, and the ways records cut and carry them.
EVERY_KIND = event_file([
    (0, bytes([0x90, 60, 100, 62, 101, 0x80, 60, 0, 0xA1, 61, 5, 0xB2, 7, 99, 0xC3, 12,
               0xD4, 33, 0xE5, 0, 0x40, 0xE5, 0x7F, 0x7F, 0xE5, 0, 0])),
    (1, bytes([64, 0])),                         # running status carried into a record
    (2, bytes([0xF0, 0x43, 0x10, 0x4C, 0xF7, 0xF0, 1, 2])),  # a sysex, one without its F7
    (3, bytes([0xF1, 0x21, 0xF2, 0x05, 0x41, 0xF3, 9, 0xF6, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE,
               0xFF])),
    (4, bytes([0xF4, 0xF5, 0xF7, 0xF9, 0xFD, 0x33])),  # undefined bytes, stray data
    (5, bytes([0x91, 70])),                      # a note cut by the record's end: left out
    (6, bytes([0xC7, 0xF8, 0x05])),              # a program cut by a real-time byte
    (7, bytes([0xF2, 0x01])),                    # a song position cut short
    (0x20000, bytes([0x90, 0x3C, 0x40])),        # past 128 s
], length=0x20000)


def test_every_kind_of_message_as_snt_dump_decodes_it(snt, tmp_path):
    path = tmp_path / "kinds.snt"
    path.write_bytes(EVERY_KIND)
    expected = expected_from_dump(snt, path)
    got = list(sontra.messages(EVERY_KIND))
    assert got == expected
    # What the table above is for: each kind is there, and the fields are the ones named.
    assert {m.type for m in got} >= {
        "note_on", "note_off", "key_pressure", "control_change", "program_change",
        "channel_pressure", "pitch_bend", "sysex", "time_code_quarter_frame", "song_position",
        "song_select", "tune_request", "timing_clock", "start", "continue", "stop",
        "active_sensing", "system_reset", "undefined", "stray_data"}
    bends = [m.pitch for m in got if m.type == "pitch_bend"]
    assert bends == [0, 8191, -8192, 64 - 8192]  # the last one under running status
    assert [m.data for m in got if m.type == "sysex"] == [b"\x43\x10\x4c", b"\x01\x02"]
    assert [m.value for m in got if m.type == "song_position"] == [0x05 | 0x41 << 7]
    assert got[-1] == sontra.Message(128.0, "note_on", channel=1, note=60, velocity=64,
                                     raw=b"\x90\x3c\x40")


@pytest.mark.parametrize("compression", ["off", "on"])
@pytest.mark.parametrize("song", [song_param(s) for s in EXAMPLES + ALL_OPENMSX])
def test_the_messages_of_each_song_are_snt_dumps(snt, tmp_path, song, compression):
    snt_bytes = sontra.convert(read(song), compression=compression, keep="compressed")
    path = tmp_path / "song.snt"
    path.write_bytes(snt_bytes)
    got = list(sontra.messages(snt_bytes))
    assert got == expected_from_dump(snt, path)
    assert [(m.seconds, m.raw) for m in got] == list(sontra.events(snt_bytes))


def test_messages_from_a_start_and_from_a_players_place():
    snt = sontra.convert(read(os.path.join(os.path.dirname(EXAMPLES[0]), "waltz.mid")))
    whole = list(sontra.messages(snt))
    start = whole[len(whole) // 3].seconds
    assert list(sontra.messages(snt, start=start)) == [m for m in whole if m.seconds >= start]
    with sontra.Player(snt) as player:
        for _ in range(7):
            next(player)
        assert list(player.messages()) == whole[7:]


def test_to_mido_gives_mido_the_same_message():
    mido = pytest.importorskip("mido")
    got = list(sontra.messages(EVERY_KIND))
    for m in got:
        if m.type in ("stray_data", "undefined") or (m.type == "sysex" and m.raw[-1] != 0xF7):
            with pytest.raises(ValueError):
                m.to_mido()
            continue
        theirs = m.to_mido()
        assert isinstance(theirs, mido.Message)
        assert bytes(theirs.bytes()) == m.raw and theirs.time == m.seconds
        if m.channel is not None:
            assert theirs.channel == m.channel - 1
        for field in ("note", "velocity", "control", "program", "pitch"):
            if getattr(m, field) is not None:
                assert getattr(theirs, field) == getattr(m, field), (m, field)
        if m.data is not None:
            assert bytes(theirs.data) == m.data
