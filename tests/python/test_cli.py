"""python -m sontra: convert, info and dump as a user runs them."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import sontra

from songs import EXAMPLES, EXAMPLES_DIR, read, stem


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "sontra"] + [str(a) for a in args],
                          capture_output=True, text=True, cwd=cwd, timeout=120)


def test_help_names_the_commands_and_the_librarys_words():
    done = run("--help")
    assert done.returncode == 0
    for command in ("convert", "info", "dump"):
        assert command in done.stdout
    done = run("convert", "--help")
    assert done.returncode == 0
    assert "none, gm, gs or xg" in done.stdout and "keep or filter" in done.stdout
    done = run("--version")
    assert done.stdout.split()[-1] == sontra.__version__
    assert run().returncode == 2


def test_convert_a_folder_writes_snts_bytes(snt, tmp_path):
    songs = tmp_path / "songs"
    shutil.copytree(EXAMPLES_DIR, songs, ignore=shutil.ignore_patterns("*.md", "convert",
                                                                       "player"))
    (songs / "notes.txt").write_text("not a song")
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    done = run("convert", "-o", ours, "--compliancy", "gs", "--compression", "on", "--json",
               songs)
    assert done.returncode == 0, done.stderr
    reports = [json.loads(line) for line in done.stdout.splitlines()]
    assert [stem(r["input"]) for r in reports] == sorted(stem(s) for s in EXAMPLES)
    subprocess.run([snt, "convert", "-q", "--compliancy", "gs", "--compression", "on", "-o",
                    str(theirs)] + [str(songs / os.path.basename(s)) for s in EXAMPLES],
                   check=True)
    assert sorted(os.listdir(ours)) == sorted(os.listdir(theirs))
    for name in os.listdir(theirs):
        assert (ours / name).read_bytes() == (theirs / name).read_bytes(), name
    assert reports[0]["seconds"] > 0 and "kept_compressed" in reports[0]


def test_convert_goes_on_past_a_bad_file_and_says_so(tmp_path):
    (tmp_path / "bad.mid").write_bytes(b"no MIDI here")
    shutil.copy(os.path.join(EXAMPLES_DIR, "waltz.mid"), tmp_path / "waltz.mid")
    done = run("convert", tmp_path / "bad.mid", tmp_path / "waltz.mid", tmp_path / "none.mid")
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines == ["sontra: %s: %s" % (tmp_path / "bad.mid", sontra.NotMidiError(2)),
                     "sontra: %s: %s" % (tmp_path / "none.mid", sontra.CannotReadError(1))]
    assert (tmp_path / "waltz.snt").read_bytes() == sontra.convert(read(tmp_path / "waltz.mid"))
    assert not (tmp_path / "bad.snt").exists()
    assert "waltz.snt" in done.stdout
    done = run("convert", "-o", tmp_path / "nowhere", tmp_path / "waltz.mid")
    assert (done.returncode, done.stderr) == (
        1, "sontra: %s: output folder does not exist\n" % (tmp_path / "nowhere"))


@pytest.mark.parametrize("args", [["--compliancy", "mt32"], ["--threads", "0"],
                                  ["--keep", "largest"]])
def test_a_bad_setting_is_a_usage_error_before_any_file(tmp_path, args):
    shutil.copy(os.path.join(EXAMPLES_DIR, "waltz.mid"), tmp_path / "waltz.mid")
    done = run("convert", *args, tmp_path / "waltz.mid")
    assert done.returncode == 2
    assert args[0][2:] + " must be" in done.stderr
    assert os.listdir(tmp_path) == ["waltz.mid"]


def test_info_tells_what_info_gives(tmp_path):
    snt = tmp_path / "waltz.snt"
    snt.write_bytes(sontra.convert(read(os.path.join(EXAMPLES_DIR, "waltz.mid")),
                                   compression="on", keep="compressed"))
    midi = os.path.join(EXAMPLES_DIR, "SCALE.MID")
    done = run("info", "--json", snt, midi)
    assert done.returncode == 0, done.stderr
    told = [json.loads(line) for line in done.stdout.splitlines()]
    assert told == [dict(sontra.info(snt.read_bytes()), file=str(snt), converted=False),
                    dict(sontra.info(sontra.convert(read(midi))), file=midi, converted=True)]
    done = run("info", snt)
    assert "compressed:  yes" in done.stdout
    assert "events:      %d" % told[0]["events"] in done.stdout


def test_dump_lists_the_decoded_messages(tmp_path):
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "sysexreset.mid")))
    (tmp_path / "song.snt").write_bytes(snt)
    done = run("dump", "--json", tmp_path / "song.snt")
    assert done.returncode == 0, done.stderr
    listed = [json.loads(line) for line in done.stdout.splitlines()]
    messages = list(sontra.messages(snt))
    assert len(listed) == len(messages)
    for j, m in zip(listed, messages):
        assert (j["seconds"], j["type"], bytes.fromhex(j["bytes"])) == (m.seconds, m.type, m.raw)
        assert j.get("channel") == m.channel and j.get("note") == m.note
        assert j.get("data") == (m.data.hex(" ").upper() if m.data is not None else None)
    text = run("dump", tmp_path / "song.snt").stdout.splitlines()
    assert len(text) == len(messages)
    assert text[0].split()[:1] == ["%.4f" % messages[0].seconds]


def test_dump_of_a_cut_file_lists_what_comes_before_then_fails(tmp_path):
    snt = sontra.convert(read(os.path.join(EXAMPLES_DIR, "waltz.mid")))
    (tmp_path / "cut.snt").write_bytes(snt[:len(snt) - 1])
    done = run("dump", tmp_path / "cut.snt")
    assert done.returncode == 1
    assert done.stderr == "sontra: %s: %s\n" % (tmp_path / "cut.snt", sontra.DamagedError(10))
    assert len(done.stdout.splitlines()) > 100
