#include <cstdio>

#include "console/layout.h"
#include "midi/converter.h"
#include "shell/run.h"

namespace shell {

static void ReportLine(Run& run, int row, const char* label, uint64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%llu\n", label, static_cast<unsigned long long>(value));
  zolt::PutText(run.z, layout::kReportCol, row, text);
}

int ConvertFile(Run& run) {
  // Only a regular file: a pipe would keep the open waiting for a writer.
  midifile::FileSource input;
  if (run.dir.Exists(run.InputName)) input.Open(run.dir.Resolve(run.InputName).c_str());
  run.work.SetOutput(run.OutputName);
  const midifile::Settings settings = midifile::ProgramSettings(
      run.MidiCompliancy, run.FileCompression, run.profile.earlierPhase1, run.threads);
  midifile::ConversionResult r =
      midifile::ConvertInput(run.conv, run.zip, settings, input, run.InputName, run.OutputName);
  if (r.status == 0) return 0;

  run.con.MakeCurrent(run.z.MainWindow);
  ReportLine(run, layout::kReportFirstRow, "Original MIDI file size......: ", r.midiSize);
  ReportLine(run, layout::kReportFirstRow + 1,
             "Uncompressed SONTRA file size: ", r.uncompressedSize);
  if (run.FileCompression > 0)
    ReportLine(run, layout::kReportFirstRow + 2,
               "Compressed SONTRA file size..: ", r.compressedSize);
  // The row under the report is free: the file written, which a DOS-name copy would not tell.
  zolt::PutText(run.z, layout::kReportCol, layout::kReportFirstRow + 3,
                "SONTRA file written..........: " + run.OutputName);
  zolt::PutText(run.z, layout::kKeyLine.col, layout::kKeyLine.row,
                "       Press any key to continue        ");
  run.host.Phase(zolt::PhaseLabel::kComplete);
  if (run.con.ReadKey() == platform::key::kExtended) run.con.ReadKey();
  return 1;
}

}  // namespace shell
