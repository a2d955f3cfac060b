// A scratch directory with a headless run, for conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console_fixture.h"
#include "midi/midifile.h"
#include "midi_builder.h"
#include "platform/dosdir.h"
#include "platform/hostfs.h"
#include "scratch_folder.h"
#include "shell/run.h"

struct ConversionFixture {
  ScratchFolder scratch{"mid2snt-test"};
  std::string path = scratch.Path().string();
  platform::DosDir dir{path};
  HeadlessConsole hc;
  std::unique_ptr<shell::Run> run = std::make_unique<shell::Run>(hc.con, dir);

  // Message-box texts shown so far (row 2 of the message window at each key wait).
  std::vector<std::string> messages;

  ConversionFixture() {
    hc.keys.OnWait([this](const platform::Screen& s) {
      if (s.IsFront(hc.z.MessageWindow)) {
        std::string t = s.WindowRow(hc.z.MessageWindow, 2);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        messages.push_back(t.size() > 4 ? t.substr(4) : t);
      }
    });
    run->z.MainWindow = hc.z.MainWindow;
    run->z.MessageWindow = hc.z.MessageWindow;
    run->MidiCompliancy = 1;
    run->FileCompression = 0;
  }

  // The settings a conversion of the run takes, as the driver maps them.
  midifile::Settings Settings() const {
    return midifile::ProgramSettings(run->MidiCompliancy, run->FileCompression,
                                     run->profile.earlierPhase1, run->threads);
  }

  midifile::Conversion& conv() { return run->conv; }

  void Write(const std::string& name, const Bytes& bytes) {
    platform::File f = dir.Open(name, "wb+");
    ASSERT_TRUE(f.IsOpen()) << name;
    f.Write(bytes.data(), bytes.size());
    ASSERT_TRUE(f.Close());
  }
  Bytes Read(const std::string& name) {
    Bytes out;
    platform::File f = dir.Open(name, "rb");
    if (!f.IsOpen()) return out;
    for (int c; (c = f.GetC()) >= 0;) out.push_back(static_cast<uint8_t>(c));
    return out;
  }
  bool Exists(const std::string& name) { return dir.Exists(name); }

  // Phase 1 alone over a MIDI file's bytes; SONTRA.BIN and TEMPO.BIN stay for inspection.
  int Phase1(const Bytes& midi) {
    Write("TEST.MID", midi);
    midifile::FileSource input;
    EXPECT_TRUE(input.Open((path + "/TEST.MID").c_str()));
    midifile::StartConversion(conv(), Settings());
    conv().InputFile = &input;
    int r = midifile::ConvertPhase1(conv());
    conv().InputFile = nullptr;
    return r;
  }
  // A whole conversion of TEST.MID into TEST.SNT; the report's key wait takes one key.
  int Convert(const Bytes& midi, bool answerReport = true) {
    Write("TEST.MID", midi);
    run->InputName = "TEST.MID";
    run->OutputName = "TEST.SNT";
    if (answerReport) hc.keys.Key('x');
    return shell::ConvertFile(*run);
  }
  // Main window text from a column of a row (from 1), trailing blanks removed.
  std::string Main(int col, int row) { return hc.At(hc.z.MainWindow, col, row); }
};

// What the driver writes for these MIDI bytes under the fixture's settings (GM, no compression).
inline Bytes ConvertedDirectly(const Bytes& midi) {
  ConversionFixture direct;
  EXPECT_EQ(direct.Convert(midi), 1);
  return direct.Read("TEST.SNT");
}
