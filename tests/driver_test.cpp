// The conversion driver: the report, the keep rule, the messages and the output's safety.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "conversion_fixture.h"
#include "platform/hostfs.h"

namespace {

struct DriverTest : ::testing::Test, ConversionFixture {
  static Bytes Song() {
    Track t;
    for (int i = 0; i < 64; ++i)
      t.Event(24, {0x90, 60 + (i % 12), 100}).Event(24, {0x80, 60 + (i % 12), 0});
    t.End();
    return MidiFile(0, 96, {t});
  }
  static Bytes Padded(Bytes midi, size_t size) {
    while (midi.size() < size) midi.push_back('x');  // bytes after the last chunk are not read
    return midi;
  }
};

TEST_F(DriverTest, UncompressedOutputIsTheWorkFileMoved) {
  Write("TEST.SNT", {'o', 'l', 'd'});
  Bytes midi = Song();
  EXPECT_EQ(Convert(midi), 1);
  Bytes out = Read("TEST.SNT");
  EXPECT_EQ(HeaderText(out).substr(6), "00000000000000ZOLT STUDIOS");
  EXPECT_FALSE(Exists("SONTRA.BIN"));
  EXPECT_TRUE(Exists("TEMPO.BIN"));  // left for the shell to delete
  EXPECT_EQ(Main(23, 7), "Original MIDI file size......: " + std::to_string(midi.size()));
  EXPECT_EQ(Main(23, 8), "Uncompressed SONTRA file size: " + std::to_string(out.size()));
  EXPECT_EQ(Main(23, 9), "");
  EXPECT_EQ(Main(20, 11), "       Press any key to continue");
  EXPECT_EQ(Main(33, 5), "COMPLETE !");
  EXPECT_EQ(Main(32, 3), "HH:MM:SS:FF");
  EXPECT_TRUE(hc.keys.Exhausted());
}

TEST_F(DriverTest, KeepRule) {
  run->FileCompression = 1;
  EXPECT_EQ(Convert(Song()), 1);
  const uint32_t compressed = run->zip.CompressedSize;
  const uint32_t uncompressed = run->zip.UncompressedSize;
  ASSERT_LT(compressed, uncompressed);
  struct Case {
    size_t midiSize;
    bool compressedKept;
  };
  const Case cases[] = {{compressed + 1, false}, {compressed, true}, {compressed - 1, true}};
  for (const Case& c : cases) {
    Bytes midi = Padded(Song(), c.midiSize);
    ASSERT_EQ(midi.size(), c.midiSize);
    EXPECT_EQ(Convert(midi), 1);
    EXPECT_EQ(Read("TEST.SNT").size(), c.compressedKept ? compressed : uncompressed) << c.midiSize;
    EXPECT_EQ(Exists("SONTRA.BIN"), c.compressedKept);
    EXPECT_EQ(Read("TEST.SNT")[6], c.compressedKept ? '1' : '0');
    // Three report lines either way.
    EXPECT_EQ(Main(23, 9), "Compressed SONTRA file size..: " + std::to_string(compressed));
  }
}

TEST_F(DriverTest, BothCompressionSettingsAreAlike) {
  Bytes midi = Padded(Song(), 100);  // small MIDI size: the compressed file is kept
  run->FileCompression = 1;
  EXPECT_EQ(Convert(midi), 1);
  Bytes one = Read("TEST.SNT");
  std::string report = Main(1, 9);
  run->FileCompression = 2;
  EXPECT_EQ(Convert(midi), 1);
  EXPECT_EQ(Read("TEST.SNT"), one);
  EXPECT_EQ(Main(1, 9), report);
}

TEST_F(DriverTest, FormatTwoIsReadThenRefused) {
  Write("TEST.SNT", {'o', 'l', 'd'});
  Track t;
  t.Event(0, {0x90, 1, 1}).End();
  hc.keys.Key('x');
  EXPECT_EQ(Convert(MidiFile(2, 96, {t}), false), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"MIDI format not supported !"}));
  EXPECT_EQ(Read("TEST.SNT"), (Bytes{'o', 'l', 'd'}));
  EXPECT_TRUE(Exists("SONTRA.BIN"));  // phase 1 ran over the whole file
  EXPECT_EQ(Records(Read("SONTRA.BIN")).size(), 1u);
  EXPECT_EQ(Main(23, 7), "");  // no report
}

TEST_F(DriverTest, EveryConversionStartsFromFreshState) {
  // A format-2 file, then input without a header chunk: the second is judged on its own.
  Track t;
  t.Event(0, {0x90, 1, 1}).Tempo(96, 250000).End();
  hc.keys.Key('x');
  EXPECT_EQ(Convert(MidiFile(2, 480, {t, t, t}), false), 0);
  hc.keys.Key('x');
  EXPECT_EQ(Convert(Bytes{'M', 'T', 'h', 'd'}, false), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"MIDI format not supported !",
                                                "TEST.MID is not a MIDI file"}));
  // What one conversion leaves behind is not what the next starts from.
  midifile::Conversion& c = conv();
  midifile::Settings settings;
  settings.compliancy = midifile::Compliancy::kXg;
  midifile::StartConversion(c, settings);
  midifile::Conversion fresh(c.host, c.storage);
  EXPECT_EQ(c.MidiFormat, fresh.MidiFormat);
  EXPECT_EQ(c.division, fresh.division);
  EXPECT_EQ(c.tempo, fresh.tempo);
  EXPECT_EQ(c.reader.trackCount, 0);
  EXPECT_TRUE(c.p1.trackEnds.empty());
  EXPECT_EQ(c.p1.displayTempo, fresh.p1.displayTempo);
  EXPECT_EQ(c.clock.calls, 0u);
  EXPECT_EQ(c.MidiCompliancy, 3);  // the settings asked for are in force
}

TEST_F(DriverTest, ThePhaseLineKeepsNothingOfALongerTrackLine) {
  std::vector<Track> tracks(200);
  for (size_t k = 0; k < tracks.size(); ++k)
    tracks[k].Event(static_cast<uint32_t>(k), {0x90, 60, 100}).End(10);
  Bytes midi = Header(1, static_cast<int>(tracks.size()), 96);
  for (const Track& t : tracks) Append(midi, Chunk(t));
  // Complete, with compression: each label covers "Track 200/200".
  run->FileCompression = 1;
  ASSERT_EQ(Convert(midi), 1);
  EXPECT_EQ(Main(32, 5), " COMPLETE !");
  // Stopped in the merge: the line is left empty.
  hc.keys.Key(27);
  hc.keys.ReadyAfterPolls(0);
  hc.keys.Key('x');  // for the message box
  EXPECT_EQ(Convert(midi, false), 0);
  EXPECT_EQ(messages.back(), "SONTRA Conversion Incomplete !");
  EXPECT_EQ(Main(32, 5), "");
}

TEST_F(DriverTest, FileFailuresNameTheFileAndKeepTheOldOutput) {
  struct Case {
    const char* blocker;  // a directory standing where a file must go
    int compression;
    const char* message;
  };
  const Case cases[] = {
      {"SONTRA.BIN", 0, "Cannot create SONTRA.BIN"},
      {"TEMPO.BIN", 0, "Cannot create TEMPO.BIN"},
      {"TEST.SNT", 0, "Cannot write TEST.SNT"},
      {"TEST.SNT", 1, "Cannot write TEST.SNT"},
  };
  for (const Case& c : cases) {
    ConversionFixture f;
    ASSERT_EQ(mkdir((f.path + "/" + c.blocker).c_str(), 0755), 0);
    f.run->FileCompression = static_cast<int16_t>(c.compression);
    f.hc.keys.Key('x');
    EXPECT_EQ(f.Convert(Padded(Song(), 100), false), 0) << c.blocker;
    EXPECT_EQ(f.messages, (std::vector<std::string>{c.message})) << c.blocker;
    EXPECT_TRUE(f.hc.keys.Exhausted());
  }
  // An older output survives a failing conversion.
  ConversionFixture f;
  f.Write("TEST.SNT", {'o', 'l', 'd'});
  ASSERT_EQ(mkdir((f.path + "/SONTRA.BIN").c_str(), 0755), 0);
  f.hc.keys.Key('x');
  EXPECT_EQ(f.Convert(Song(), false), 0);
  EXPECT_EQ(f.Read("TEST.SNT"), (Bytes{'o', 'l', 'd'}));
}

TEST_F(DriverTest, MissingInput) {
  hc.keys.Key('x');
  run->InputName = "NOPE.MID";
  run->OutputName = "NOPE.SNT";
  EXPECT_EQ(shell::ConvertFile(*run), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"Cannot read NOPE.MID"}));
}

TEST_F(DriverTest, LongNamesAreCutToFitTheBox) {
  hc.keys.Key('x');
  run->InputName = "averyveryveryverylongnamethatgoeson.MID";
  run->OutputName = "X.SNT";
  EXPECT_EQ(shell::ConvertFile(*run), 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            std::string("Cannot read averyveryveryverylongnamethatgoeson.MID").substr(0, 34));
}

TEST_F(DriverTest, FormatOneEdgeCases) {
  // 300 tracks, every one of them in the output, the first one included.
  Bytes many = Header(1, 300, 96);
  for (int i = 0; i < 300; ++i) {
    Track t;
    t.Event(static_cast<uint32_t>(i % 7), {0x90 | (i % 16), i & 0x7F, 1}).End();
    Append(many, Chunk(t));
  }
  EXPECT_EQ(Convert(many), 1);
  size_t bytes = 0;
  for (const Record& r : Records(Read("TEST.SNT"))) bytes += r.data.size();
  EXPECT_EQ(bytes, 900u);

  // A record time beyond 9,999,999 ticks is merged like any other.
  Track a, b;
  a.Event(0, {0x90, 1, 1}).Event(12000000, {0x90, 2, 2}).End();
  b.Event(12000001, {0x91, 3, 3}).End();
  EXPECT_EQ(Convert(MidiFile(1, 30000, {a, b})), 1);
  auto recs = Records(Read("TEST.SNT"));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].data, (Bytes{0x91, 3, 3}));

  // No track at all: nothing was flushed; the merge still completes.
  EXPECT_EQ(Convert(Header(1, 0, 96)), 1);
  EXPECT_EQ(HeaderText(Read("TEST.SNT")), "00000000000000000000ZOLT STUDIOS");
}

TEST_F(DriverTest, LongSongsShowTheLargestLengthTheFieldHolds) {
  // 200,000 ticks at division 96 and 500,000: 1,066,666 units; the field holds six digits.
  Track t;
  t.Event(0, {0x90, 1, 1}).Event(200000, {0x90, 2, 2}).End();
  for (int format : {0, 1}) {
    EXPECT_EQ(Convert(MidiFile(format, 96, {t})), 1);
    Bytes out = Read("TEST.SNT");
    EXPECT_EQ(HeaderText(out).substr(0, 6), "999999") << format;
    EXPECT_EQ(Records(out).back().time, 1066666u & 0xFFFFFF) << format;
  }
}

}  // namespace
