#!/usr/bin/python3
"""The musical check of snt check held against python3-mido: for each MIDI file, the notes
still sounding at the end, the note offs with none sounding, the keys struck again while they
sound and the controllers (those GM keeps) and programs after the last note, worked out from
the MIDI file alone, must be what `snt check --json` says of it.

    check_notes.py SNT FILE.mid...
"""
import json
import re
import subprocess
import sys

import mido

KEPT = {0, 32, 1, 7, 10, 11, 64}  # the controllers the converter keeps under GM


def expected(path):
    mf = mido.MidiFile(path, clip=True)
    strikes, again, off, after, any_note = {}, 0, 0, [0, 0], False
    for msg in mido.merge_tracks(mf.tracks):
        if msg.type in ("note_on", "note_off"):
            k = (msg.channel, msg.note)
            if msg.type == "note_on" and msg.velocity > 0:
                again += strikes.get(k, 0) > 0
                strikes[k] = strikes.get(k, 0) + 1
            elif strikes.get(k, 0) == 0:
                off += 1
            else:
                strikes[k] -= 1
            after, any_note = [0, 0], True
        elif msg.type == "control_change" and msg.control in KEPT:
            after[0] += 1
        elif msg.type == "program_change":
            after[1] += 1
    found = {"note_held": sum(1 for v in strikes.values() if v > 0),
             "unmatched_note_off": off, "struck_again": again}
    found["after_last_note"] = tuple(after) if any_note and sum(after) else (0, 0)
    return found


def told(snt, path):
    out = subprocess.run([snt, "check", "--json", path], capture_output=True, text=True)
    report = json.loads(out.stdout.splitlines()[0])
    found = {"note_held": 0, "unmatched_note_off": 0, "struck_again": 0,
             "after_last_note": (0, 0)}
    for f in report["findings"]:
        if f["kind"] == "after_last_note":
            m = re.match(r"([\d,]+) controllers? and ([\d,]+) program changes?", f["message"])
            found["after_last_note"] = tuple(int(g.replace(",", "")) for g in m.groups())
        elif f["kind"] in found:
            found[f["kind"]] += f["count"]
    return found


def main():
    snt, files = sys.argv[1], sys.argv[2:]
    bad = 0
    for path in files:
        want, got = expected(path), told(snt, path)
        if want != got:
            bad += 1
            print("%s: mido %s, snt check %s" % (path, want, got))
    print("%d passed, %d failed" % (len(files) - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
