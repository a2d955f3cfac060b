// The snt program as a user runs it: its command-line conventions, the bad inputs every
// subcommand meets, pack and unpack against the converter's own compression, info and dump on
// files with wrapped times and running status, and snt midi read back by python3-mido.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compress/coder.h"
#include "compress/unzipper.h"
#include "file_support.h"
#include "format/sontrafile.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using file_support::Quote;
using file_support::ReadBytes;
using file_support::ReadText;
using file_support::WriteBytes;
using Bytes = std::vector<uint8_t>;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void Put(Bytes& file, uint32_t time, const Bytes& midi) {
  file.insert(file.end(), {static_cast<uint8_t>(time >> 16), static_cast<uint8_t>(time >> 8),
                           static_cast<uint8_t>(time), static_cast<uint8_t>(midi.size())});
  file.insert(file.end(), midi.begin(), midi.end());
}

Bytes Header(uint32_t length, bool compressed = false) {
  uint8_t h[sontrafile::kHeaderSize];
  sontrafile::FormatHeader({length, compressed}, h);
  return Bytes(h, h + sizeof h);
}

Bytes Compress(const Bytes& file) {
  auto zp = std::make_unique<zipper::Zipper>();
  return zipper::CompressBytes(*zp, file);
}

// A song that runs past 24 bits of time (4 h 33 min), with running status across records, a
// sysex, system bytes and each kind of channel message.
Bytes WrappedSong() {
  Bytes f = Header(999999);
  Put(f, 0, {0xC0, 0x05, 0x90, 0x3C, 0x64});
  Put(f, 512, {0x3E, 0x50});  // running status from the record before
  Put(f, 1024, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x91, 0x40, 0x7F});
  Put(f, 2048, {0xB1, 0x07, 0x64, 0xE1, 0x00, 0x00, 0xF8, 0x00, 0x40});
  Put(f, 0xFFFFF0, {0x81, 0x40, 0x40, 0xD1, 0x33, 0xA1, 0x40, 0x10});
  Put(f, 0x000010, {0x90, 0x3C, 0x00, 0xF6});  // wrapped: 2^24 + 16
  Put(f, 0x000020, {0x92, 0x48, 0x01});
  return f;
}

class Snt : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Runs snt with args (a shell fragment) in the test's folder.
  Result Run(const std::string& args, const std::string& tool = SNT_PATH) {
    std::string errFile = (dir_ / ".stderr").string();
    std::string cmd = "cd " + Quote(dir_.string()) + " && timeout 20 " + Quote(tool) + " " + args +
                      " 2>" + Quote(errFile);
    Result r;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadText(errFile);
    return r;
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // The examples converted as the converter does: plain, and compressed by the converter's
  // own compressor.
  void ConvertExample(const fs::path& mid, const std::string& plain, const std::string& zipped) {
    Result r = Run("convert -q --compression off - <" + Quote(mid.string()) + " >" + plain);
    ASSERT_EQ(r.status, 0) << r.err;
    auto zp = std::make_unique<zipper::Zipper>();
    WriteBytes(Path(zipped), zipper::CompressBytes(*zp, ReadBytes(Path(plain))));
  }

  ScratchFolder scratch_{"snt_test"};
  const fs::path dir_ = scratch_.Path();
};

TEST_F(Snt, FollowsTheCommandLineConventions) {
  struct Case {
    std::string args;
    int status;
    std::string out;  // expected in stdout
    std::string err;  // expected in stderr ("" : stderr empty)
  } cases[] = {
      {"--help", 0, "info", ""},
      {"info --help", 0, "--json", ""},
      {"midi --help", 0, "1024", ""},
      {"--version", 0, "snt " SNT_VERSION, ""},
      {"-V", 0, "snt " SNT_VERSION, ""},
      {"info", 2, "", "required"},
      {"dump a.snt b.snt", 2, "", "not expected: b.snt"},
      {"nosuchcommand", 2, "", "snt: unknown command 'nosuchcommand'\n"},
      {"conver x.mid", 2, "", "snt: unknown command 'conver'; did you mean 'convert'?"},
      {"rol x.snt y.png", 2, "", "did you mean 'roll'?"},
      {"info --bogus x.snt", 2, "", "snt: "},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ": " << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    }
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << c.args;
      EXPECT_EQ(r.err.rfind("snt: ", 0), 0u) << "a usage error starts as every message: " << r.err;
    }
  }
  // Bare, the usage: every command on a line of its own, render and roll among them.
  Result bare = Run("");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  std::vector<std::string> usage = Lines(bare.err);
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage[0], "usage: snt COMMAND [OPTIONS] ARGUMENTS...");
  for (const char* command :
       {"convert", "info", "dump", "pack", "unpack", "midi", "verify", "render", "roll"}) {
    size_t lines = 0;
    for (const std::string& line : usage)
      lines += line.rfind("  " + std::string(command) + " ", 0) == 0 && line.size() < 100;
    EXPECT_EQ(lines, 1u) << command << ":\n" << bare.err;
  }
}

// The bytes an escaped name in a message stands for: \\, \n, \t, \r and \xHH read back.
std::string Unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
  }
  return out;
}

// A name reaches the terminal as text that cannot forge a line or a terminal sequence, and
// that reads back to the name's bytes: in failures, in verify's verdicts and in info's
// headers, on stderr and stdout alike.
TEST_F(Snt, EscapesNamesInEveryMessageSoTheyReadBack) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"a\nsnt: converted 99 (0 kept compressed), failed 0.mid",
       "a\\nsnt: converted 99 (0 kept compressed), failed 0.mid"},
      {"red\x1b[31m.mid", "red\\x1b[31m.mid"},
      {"back\\slash\\x41.mid", "back\\\\slash\\\\x41.mid"},
      {"tab\tcr\r.mid", "tab\\tcr\\r.mid"},
      {"latin1 caf\xe9.mid", "latin1 caf\\xe9.mid"},
      {"c1 \xc2\x9b"
       "31m.mid",
       "c1 \\xc2\\x9b31m.mid"},
      {"del\x7f.mid", "del\\x7f.mid"},
      {"F\xc3\xbcr Elise.mid", "F\xc3\xbcr Elise.mid"},  // valid UTF-8 stands as it is
  };
  const Bytes waltz = ReadBytes(fs::path(EXAMPLES_DIR) / "waltz.mid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Unescaped(c.shown), c.name);
    const std::string bad = "not midi " + c.name;
    WriteBytes(Path(c.name), waltz);
    WriteBytes(Path(bad), {'x'});
    Result r = Run("convert -q " + Quote(bad));
    EXPECT_EQ(r.err, "snt: not midi " + c.shown + ": not a MIDI file\n");
    r = Run("dump " + Quote("missing " + c.name));
    EXPECT_EQ(r.err, "snt: missing " + c.shown + ": No such file or directory\n");
    r = Run("verify " + Quote(c.name));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.shown + ": ok");
    r = Run("info " + Quote(c.name));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.shown + " (converted)");
    fs::remove(Path(c.name));
    fs::remove(Path(bad));
  }
  // What the command line names comes back escaped as well.
  Result r = Run("\"$(printf 'con\\033[2Jvert')\" x.mid");
  EXPECT_EQ(Lines(r.err).at(0), "snt: unknown command 'con\\x1b[2Jvert'") << r.err;
  r = Run("info \"--bogus=$(printf 'x\\nsnt: y')\" a.snt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Lines(r.err).size(), 2u) << r.err;  // the reason and the hint
  EXPECT_NE(r.err.find("x\\nsnt: y"), std::string::npos) << r.err;
}

TEST_F(Snt, RefusesBadInputWithOneLineAndGoesOnWithTheNextFile) {
  Bytes song = WrappedSong();
  WriteBytes(Path("good.snt"), song);
  Bytes cut(song.begin(), song.end() - 3);
  WriteBytes(Path("cut.snt"), cut);
  // A compressed file cut where the decoder still needs a byte its flag bit promised.
  Bytes packed = Compress(song);
  size_t keep = packed.size();
  for (; keep > sontrafile::kHeaderSize; --keep) {
    auto t = std::make_unique<zipper::Zipper>();
    unzipper::Decoder d(t->PredictionTable);
    std::vector<uint8_t> out(unzipper::Decoder::MaxPieceOutput(keep));
    d.Put(packed.data() + sontrafile::kHeaderSize, keep - sontrafile::kHeaderSize, out.data());
    if (d.End() == unzipper::BodyEnd::kCutGroup) break;
  }
  ASSERT_GT(keep, sontrafile::kHeaderSize);
  WriteBytes(Path("cutgroup.snt"), Bytes(packed.begin(), packed.begin() + keep));
  WriteBytes(Path("song.mid"), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96});
  WriteBytes(Path("empty.snt"), {});
  fs::create_directory(Path("folder.snt"));
  ASSERT_EQ(mkfifo(Path("fifo.snt").c_str(), 0600), 0);

  struct Case {
    std::string file;
    std::string reason;  // of info, dump and midi
  } cases[] = {
      {"missing.snt", "No such file or directory"},
      {"folder.snt", "is a directory"},
      {"fifo.snt", "not a regular file"},
      {"cut.snt", "last record cut short (4 of 7 bytes)"},
      {"cutgroup.snt", "compressed body ends inside a group"},
      {"song.mid", "a MIDI file, not an event file"},
      {"empty.snt", "empty file"},
  };
  for (const Case& c : cases) {
    for (std::string cmd :
         {"info", "info --json", "dump", "dump --json", "midi", "pack", "unpack", "roll"}) {
      bool twoFiles = cmd == "midi" || cmd == "pack" || cmd == "unpack" || cmd == "roll";
      // (info takes a folder for the event files in it; info, dump and midi convert a MIDI
      // file first)
      if (cmd.rfind("info", 0) == 0 && c.file == "folder.snt") continue;
      if (!(cmd == "pack" || cmd == "unpack") && c.file == "song.mid") continue;
      WriteBytes(Path("old.out"), {'o', 'l', 'd'});
      Result r = Run(cmd + " " + c.file + (twoFiles ? " old.out" : ""));
      SCOPED_TRACE(cmd + " " + c.file);
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("snt: " + c.file + ": ", 0), 0u) << r.err;
      if (cmd != "pack" && cmd != "unpack") {
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      }
      if (twoFiles) {
        EXPECT_EQ(ReadText(Path("old.out")), "old");
      }
    }
  }
  // The wrong form for pack and unpack; the output that is the input itself.
  Result r = Run("pack cutgroup.snt x.snt");
  EXPECT_NE(r.err.find("already compressed"), std::string::npos) << r.err;
  r = Run("unpack good.snt x.snt");
  EXPECT_NE(r.err.find("not compressed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("x.snt")));
  r = Run("pack good.snt ./good.snt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is the input file itself"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes(Path("good.snt")), song);

  // One bad file among good ones: each good one is still reported.
  r = Run("info --json good.snt empty.snt good.snt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).size(), 2u);
  EXPECT_EQ(Lines(r.err).size(), 1u);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string().rfind(".old.out", 0), 0u) << e.path();
}

TEST_F(Snt, PacksAsTheConverterCompressesAndUnpacksBack) {
  int examples = 0;
  for (const auto& e : fs::directory_iterator(EXAMPLES_DIR)) {
    std::string ext = e.path().extension().string();
    if (ext != ".mid" && ext != ".MID") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++examples;
    ConvertExample(e.path(), "plain.snt", "zipped.snt");
    Bytes plain = ReadBytes(Path("plain.snt"));
    Bytes zipped = ReadBytes(Path("zipped.snt"));
    EXPECT_EQ(zipped, Compress(plain));

    ASSERT_EQ(Run("pack plain.snt packed.snt").status, 0);
    EXPECT_EQ(ReadBytes(Path("packed.snt")), zipped);
    ASSERT_EQ(Run("unpack packed.snt unpacked.snt").status, 0);
    EXPECT_EQ(ReadBytes(Path("unpacked.snt")), plain);
    // Through pipes, and over an older output.
    Result r = Run("pack - - < plain.snt");
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), zipped);
    r = Run("unpack - unpacked.snt < zipped.snt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(Path("unpacked.snt")), plain);

    // The compressed file reads as the plain one, decoded on the fly.
    EXPECT_EQ(Run("dump packed.snt").out, Run("dump plain.snt").out);
  }
  EXPECT_GE(examples, 5);
}

TEST_F(Snt, InfoSumsUpAFileThatRunsPast24BitsOfTime) {
  WriteBytes(Path("song.snt"), WrappedSong());
  WriteBytes(Path("packed.snt"), Compress(WrappedSong()));
  Result r = Run("info --json song.snt packed.snt");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    nlohmann::json j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["compressed"], i == 1);
    EXPECT_EQ(j["length_field"], 999999);
    EXPECT_EQ(j["records"], 7);
    EXPECT_EQ(j["midi_bytes"], 40);
    EXPECT_EQ(j["notes"], 4);  // 90 3C 64, 3E 50, 91 40 7F, 92 48 01: not the velocity-0 one
    EXPECT_EQ(j["channels"], nlohmann::json::array({1, 2, 3}));
    EXPECT_EQ(j["largest_record"], 9);
    EXPECT_EQ(j["first_time"], 0);
    EXPECT_EQ(j["last_time"], 16777216 + 32);
    EXPECT_EQ(j["last_record_clock"], "4:33:04.031");
    EXPECT_EQ(j["whole_records"], true);
  }
  r = Run("info song.snt");
  EXPECT_NE(r.out.find("16777248 units (4:33:04.031)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("999999 units (0:16:16.562)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("compressed:        no"), std::string::npos) << r.out;
}

// One line per message: its time, its channel ("-" for a system message), what it does and its
// bytes as the record holds them.
TEST_F(Snt, DumpResolvesRunningStatusAndShowsUnwrappedTimes) {
  WriteBytes(Path("song.snt"), WrappedSong());
  Result r = Run("dump song.snt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {
      // clang-format off
      "         0       0.0000   1  program 5                            C0 05",
      "         0       0.0000   1  note on C4 vel 100                   90 3C 64",
      "       512       0.5000   1  note on D4 vel 80                    3E 50",
      "      1024       1.0000   -  sysex 6 bytes                        F0 7E 7F 09 01 F7",
      "      1024       1.0000   2  note on E4 vel 127                   91 40 7F",
      "      2048       2.0000   2  control 7 volume 100                 B1 07 64",
      "      2048       2.0000   2  pitch bend -8192                     E1 00 00",
      "      2048       2.0000   -  timing clock                         F8",
      "      2048       2.0000   2  pitch bend 0                         00 40",
      "  16777200   16383.9844   2  note off E4 vel 64                   81 40 40",
      "  16777200   16383.9844   2  channel pressure 51                  D1 33",
      "  16777200   16383.9844   2  key pressure E4 16                   A1 40 10",
      "  16777232   16384.0156   1  note on C4 vel 0                     90 3C 00",
      "  16777232   16384.0156   -  tune request                         F6",
      "  16777248   16384.0312   3  note on C5 vel 1                     92 48 01",
      // clang-format on
  };
  EXPECT_EQ(Lines(r.out), want);

  r = Run("dump --json - < song.snt");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u);
  nlohmann::json second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["time"], 512);
  EXPECT_EQ(second["seconds"], 0.5);
  EXPECT_EQ(second["bytes"], "3E 50");
  EXPECT_EQ(second["messages"][0]["type"], "note_on");
  EXPECT_EQ(second["messages"][0]["name"], "D4");
  EXPECT_EQ(second["messages"][0]["running_status"], true);
  nlohmann::json third = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(third["messages"][0]["type"], "sysex");
  EXPECT_EQ(third["messages"][0]["length"], 6);
  EXPECT_EQ(nlohmann::json::parse(lines[5])["time"], 16777232);
}

// Drum notes by their General MIDI names, as snt roll names them; a record without bytes and a
// long system exclusive have their lines too.
TEST_F(Snt, DumpNamesTheDrumsAndShowsEveryRecord) {
  Bytes f = Header(2048);
  Put(f, 0, {0x99, 0x26, 0x64, 0x5A, 0x40, 0xA9, 0x2A, 0x10, 0x89, 0x23, 0x40, 0x98, 0x26, 0x64});
  Put(f, 1024, {});
  Bytes sysex = {0xF0, 0x43, 0x10, 0x4C};
  sysex.resize(39, 0x11);
  sysex.push_back(0xF7);
  Put(f, 2048, sysex);
  WriteBytes(Path("drums.snt"), f);
  Result r = Run("dump drums.snt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {
      // clang-format off
      "         0       0.0000  10  note on Acoustic Snare vel 100       99 26 64",
      "         0       0.0000  10  note on key 90 vel 64                5A 40",
      "         0       0.0000  10  key pressure Closed Hi-Hat 16        A9 2A 10",
      "         0       0.0000  10  note off Acoustic Bass Drum vel 64   89 23 40",
      "         0       0.0000   9  note on D2 vel 100                   98 26 64",
      "      1024       1.0000   -  (empty record)",
      "      2048       2.0000   -  sysex 40 bytes                       F0 43 10 4C 11 11 11 11 11 11 "
      "11 11 11 11 11 11 11 11 11 11 11 11 11 11 ... (40 bytes)",
      // clang-format on
  };
  EXPECT_EQ(Lines(r.out), want);
}

// Every channel and sysex message of the file with its time in seconds, as python3-mido reads
// the MIDI file that snt midi wrote.
const char* kMidoTimes = R"(
import sys, mido
m = mido.MidiFile(sys.argv[1])
assert m.type == 0 and m.ticks_per_beat == 1024, (m.type, m.ticks_per_beat)
t = 0.0
for msg in m:
    t += msg.time
    if not msg.is_meta:
        print('%.6f %s' % (t, msg.type))
)";

// The same from the event file: what a player sends at time / 1024.
std::vector<std::string> ExpectedTimes(const Bytes& file) {
  static const std::map<int, std::string> kTypes = {
      {0x8, "note_off"},       {0x9, "note_on"},    {0xA, "polytouch"}, {0xB, "control_change"},
      {0xC, "program_change"}, {0xD, "aftertouch"}, {0xE, "pitchwheel"}};
  std::vector<std::string> out;
  sontrafile::RecordReader reader;
  reader.Feed(std::span<const uint8_t>(file).subspan(sontrafile::kHeaderSize));
  for (sontrafile::Record r; reader.Next(r);) {
    sontrafile::MessageSplitter split(r);
    for (sontrafile::Message m; split.Next(m);) {
      std::string type;
      if (m.kind == sontrafile::MessageKind::kChannel && m.complete)
        type = kTypes.at(m.status >> 4);
      if (m.kind == sontrafile::MessageKind::kSysex) type = "sysex";
      if (type.empty()) continue;
      char line[64];
      std::snprintf(line, sizeof line, "%.6f %s", static_cast<double>(r.time) / 1024, type.c_str());
      out.push_back(line);
    }
  }
  return out;
}

TEST_F(Snt, MidiWritesAFileThatMidoPlaysAtTheRecordsTimes) {
  std::ofstream(Path("times.py")) << kMidoTimes;
  std::vector<std::pair<std::string, Bytes>> songs = {{"wrapped", WrappedSong()}};
  for (const auto& e : fs::directory_iterator(EXAMPLES_DIR)) {
    std::string ext = e.path().extension().string();
    if (ext != ".mid" && ext != ".MID") continue;
    ConvertExample(e.path(), "plain.snt", "zipped.snt");
    songs.emplace_back(e.path().filename().string(), ReadBytes(Path("plain.snt")));
  }
  for (const auto& [name, file] : songs) {
    SCOPED_TRACE(name);
    WriteBytes(Path("song.snt"), file);
    WriteBytes(Path("packed.snt"), Compress(file));
    Result r = Run("midi packed.snt song.mid");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run("times.py song.mid", "/usr/bin/python3");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = Lines(r.out), want = ExpectedTimes(file);
    EXPECT_GT(want.size(), 3u);
    EXPECT_EQ(got, want);
    // The same file through standard input and output.
    r = Run("midi - - < song.snt");
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), ReadBytes(Path("song.mid")));
  }
}

// A full length field (999999) says the song is at least that long: snt midi ends the song
// there when the records end sooner, and past it with them, so that converting the MIDI file
// back gives the same field.
TEST_F(Snt, MidiOfAFullLengthFieldConvertsBackToIt) {
  Bytes shortRecords = Header(999999);
  Put(shortRecords, 0, {0x90, 0x3C, 0x64});
  Put(shortRecords, 512, {0x80, 0x3C, 0x40});
  WriteBytes(Path("short.snt"), shortRecords);
  WriteBytes(Path("wrapped.snt"), WrappedSong());
  for (const char* name : {"short", "wrapped"}) {
    SCOPED_TRACE(name);
    const std::string snt = std::string(name) + ".snt", mid = std::string(name) + ".mid";
    ASSERT_EQ(Run("midi " + snt + " " + mid).status, 0);
    Result back = Run("convert -q --compliancy none - <" + mid);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out.substr(0, 6), "999999");
  }
}

// info takes folders (their *.snt files, with -r those below too); info, dump and midi take
// MIDI files (converted first), pack and unpack name one for what it is.
TEST_F(Snt, InfoTakesFoldersAndMidiFilesAndMidiFilesAreNamed) {
  fs::create_directories(Path("songs/deeper"));
  WriteBytes(Path("songs/a.snt"), WrappedSong());
  WriteBytes(Path("songs/B.SNT"), WrappedSong());
  WriteBytes(Path("songs/deeper/c.snt"), WrappedSong());
  WriteBytes(Path("songs/notes.txt"), Bytes{'x'});
  fs::copy_file(fs::path(EXAMPLES_DIR) / "waltz.mid", Path("waltz.mid"));
  auto names = [](const std::string& out) {
    std::string first;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (out[at] != ' ') first += out.substr(at, end - at) + ";";
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return first;
  };
  Result flat = Run("info songs");
  EXPECT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(names(flat.out), "songs/a.snt;songs/B.SNT;");
  EXPECT_EQ(names(Run("info -r songs").out), "songs/a.snt;songs/B.SNT;songs/deeper/c.snt;");
  Result midi = Run("info waltz.mid");
  EXPECT_EQ(midi.status, 0) << midi.err;
  EXPECT_EQ(midi.out.rfind("waltz.mid (converted)\n  compressed:        no", 0), 0u) << midi.out;
  for (const char* command : {"pack waltz.mid p.snt", "unpack waltz.mid p.snt"}) {
    Result r = Run(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("a MIDI file, not an event file (snt convert makes one from it)"),
              std::string::npos)
        << command << ": " << r.err;
  }
  // dump and midi read a MIDI file as the event file it converts to, with --compliancy as
  // convert's; by its name, or by what it begins with (on standard input too).
  fs::copy_file(Path("waltz.mid"), Path("waltz.bin"));
  for (const char* compliancy : {"gm", "xg", "none"}) {
    SCOPED_TRACE(compliancy);
    const std::string c = std::string(" --compliancy ") + compliancy;
    ASSERT_EQ(Run("convert -q" + c + " waltz.mid -o songs").status, 0);
    const Result dump = Run("dump songs/waltz.snt");
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_GT(Lines(dump.out).size(), 10u);
    ASSERT_EQ(Run("midi songs/waltz.snt from-events.mid").status, 0);
    for (const std::string input : {"waltz.mid", "waltz.bin", "- < waltz.mid"}) {
      SCOPED_TRACE(input);
      Result r = Run("dump" + c + " " + input);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, dump.out);
      r = Run("midi" + c + " " + input + " from-midi.mid");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadBytes(Path("from-midi.mid")), ReadBytes(Path("from-events.mid")));
    }
  }
  EXPECT_EQ(Run("dump --compliancy abc waltz.mid").status, 2);
  // A MIDI file is still not written over itself.
  Result self = Run("midi waltz.mid ./waltz.mid");
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("is the input file itself"), std::string::npos) << self.err;
}

}  // namespace
