// The run-wide state: one object that owns every module's state and is handed to them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compress/zipper.h"
#include "console/zolt.h"
#include "midi/conversion.h"
#include "platform/console.h"
#include "platform/dosdir.h"

namespace shell {

struct Run {
  Run(platform::Console& console, const platform::DosDir& directory)
      : con(console), dir(directory), conv(z, directory) {
    z.con = &console;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  platform::Console& con;
  const platform::DosDir& dir;
  zolt::Zolt z;
  midifile::Conversion conv;
  zipper::Zipper zip;

  // The earlier build: its own banner, settings file, listing and keys.
  bool earlierBuild = false;
  platform::WindowHandle SettingsWindow = platform::kFullScreen;

  std::string InputName;   // the chosen base name followed by ".MID"
  std::string OutputName;  // the same base name followed by ".SNT"
};

// One complete conversion of InputName into OutputName with the report on the main screen.
// Returns 1 after the user has pressed a key at the report, 0 after a failure message.
int ConvertFile(Run& run);

}  // namespace shell
