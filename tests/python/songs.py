"""The songs the Python tests convert, and small helpers they share."""

import glob
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
EXAMPLES_DIR = os.path.join(ROOT, "examples")
OPENMSX_DIR = "/usr/share/games/openttd/baseset/openmsx"

EXAMPLES = sorted(glob.glob(os.path.join(EXAMPLES_DIR, "*.mid")) +
                  glob.glob(os.path.join(EXAMPLES_DIR, "*.MID")))
# The smallest, a middling and the second largest of the songs.
OPENMSX = [os.path.join(OPENMSX_DIR, name) for name in
           ("train_filled_with_cash.mid", "ttsong_iii_imuh3.mid", "tttheme2.mid")]
SONGS = EXAMPLES + OPENMSX
ALL_OPENMSX = sorted(glob.glob(os.path.join(OPENMSX_DIR, "*.mid")))

FORMAT_2 = (b"MThd\x00\x00\x00\x06\x00\x02\x00\x01\x00\x60"
            b"MTrk\x00\x00\x00\x04\x00\xff\x2f\x00")


def song_param(path):
    name = os.path.basename(path)
    return pytest.param(path, id=name, marks=pytest.mark.skipif(
        not os.path.exists(path), reason="%s is not installed (openttd-openmsx)" % name))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def midi_file(tracks, fmt=1, division=96):
    """A MIDI file of the track bodies given (bytes each, without their end of track)."""
    chunks = [b"MThd" + (6).to_bytes(4, "big") + fmt.to_bytes(2, "big") +
              len(tracks).to_bytes(2, "big") + division.to_bytes(2, "big")]
    for body in tracks:
        body += b"\x00\xff\x2f\x00"
        chunks.append(b"MTrk" + len(body).to_bytes(4, "big") + body)
    return b"".join(chunks)


def long_song(notes=150000, tracks=4):
    """A format-1 song long enough for a conversion to take a while and report its progress
    many times: each track repeats one note, 10 ticks on, 10 off."""
    return midi_file([bytes([0, 0xC0 + t, t, 0]) +
                      bytes([10, 0x90 + t, 60 + t, 100, 10, 0x80 + t, 60 + t, 0]) * notes
                      for t in range(tracks)])
