#include <cstdio>
#include <string>

#include "midi/mf1to0.h"
#include "midi/midifile.h"
#include "shell/run.h"

namespace shell {

static void ReportLine(Run& run, int row, const char* label, uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%lu\n", label, static_cast<unsigned long>(value));
  zolt::PutText(run.z, 23, row, text);
}

int ConvertFile(Run& run) {
  midifile::Conversion& c = run.conv;
  midifile::StartConversion(c);
  // Only a regular file: a pipe would keep the open waiting for a writer.
  if (run.dir.Exists(run.InputName)) c.InputFile = run.dir.Open(run.InputName, "rb");
  if (!c.InputFile.IsOpen()) {
    midifile::ReportFileFailure(c, "Cannot read", run.InputName);
    return 0;
  }
  int phase1 = midifile::ConvertPhase1(c);
  c.InputFile.Close();
  if (phase1 == 0) {
    // Phase 1 has shown its own failures; a fault of the input is told here.
    if (c.p1.inputFault == midifile::InputFault::kNotMidi) {
      midifile::FlushClock(c);
      zolt::ShowFittedMessage(run.z, run.InputName + " is not a MIDI file");
    } else if (c.p1.inputFault == midifile::InputFault::kReadFailed) {
      midifile::ReportFileFailure(c, "Cannot read", run.InputName);
    }
    return 0;
  }

  if (c.MidiFormat > 1) {
    zolt::ShowMessage(run.z, "MIDI format not supported !");
    return 0;
  }
  if (c.MidiFormat == 1) {
    int merged = mf1to0::MergeFormat1(c);
    midifile::FlushClock(c);
    if (merged == 0) {
      zolt::ShowMessage(run.z, "SONTRA Conversion Incomplete !");
      return 0;
    }
  }

  uint32_t midiSize = c.p1.MidiFileSize;
  if (c.FileCompression > 0) {
    if (zipper::CompressFile(run.zip, run.z, run.dir, run.OutputName) == 0) return 0;
  } else {
    long size = run.dir.Size(midifile::kSontraBin);
    run.zip.UncompressedSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    // Renaming replaces an older output only once the new file is complete.
    if (!run.dir.Rename(midifile::kSontraBin, run.OutputName)) {
      midifile::ReportFileFailure(c, "Cannot write", run.OutputName);
      return 0;
    }
  }

  run.con.MakeCurrent(run.z.MainWindow);
  ReportLine(run, 7, "Original MIDI file size......: ", midiSize);
  ReportLine(run, 8, "Uncompressed SONTRA file size: ", run.zip.UncompressedSize);
  if (c.FileCompression > 0) {
    ReportLine(run, 9, "Compressed SONTRA file size..: ", run.zip.CompressedSize);
    // A compressed file smaller than the MIDI file gives way to the uncompressed one.
    if (midiSize > run.zip.CompressedSize &&
        !run.dir.Rename(midifile::kSontraBin, run.OutputName)) {
      midifile::ReportFileFailure(c, "Cannot write", run.OutputName);
      return 0;
    }
  }
  zolt::PutText(run.z, 20, 11, "       Press any key to continue        ");
  zolt::PutPhaseText(run.z, 33, "COMPLETE !");
  if (run.con.ReadKey() == platform::key::kExtended) run.con.ReadKey();
  return 1;
}

}  // namespace shell
