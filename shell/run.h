// The run-wide state: one object that owns every module's state and is handed to them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compress/coder.h"
#include "console/host.h"
#include "console/zolt.h"
#include "midi/conversion.h"
#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/folderlock.h"
#include "shell/profile.h"
#include "shell/workfolder.h"

namespace shell {

// One file of the directory listing, as the file chooser offers it.
struct FileEntry {
  std::string ShortName;  // the DOS short name without its extension; empty in the bare listing
  std::string LongName;   // the name as listed, extension included (the bare listing: the
                          // listing line as read, its line feed included)
};

struct Run {
  Run(platform::Console& console, const platform::DosDir& directory)
      : con(console),
        dir(directory),
        lock(directory.root()),
        host(z),
        work(directory, {}),
        conv(host, work) {
    z.con = &console;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  platform::Console& con;
  const platform::DosDir& dir;
  // Held while this program uses the folder's work files: the listing, a conversion from the
  // DOS-name copy to its clean-up, the clean-up at the end.
  platform::FolderLock lock;
  zolt::Zolt z;
  zolt::ConsoleHost host;  // the conversion's progress and questions, on the main window
  WorkFolder work;         // the conversion's work files, in the folder
  midifile::Conversion conv;
  zipper::Zipper zip;

  // The build being run: the current one unless the earlier build is chosen.
  BuildProfile profile = CurrentBuild();
  // The two settings (0 None, 1 GM, 2 GS, 3 XG; 0 Disabled, 1 Enabled (Fixed), 2 Enabled
  // (Automatic)), as the settings file and the settings window hold them; each conversion
  // takes them as its settings.
  int16_t MidiCompliancy = 1;
  int16_t FileCompression = 1;
  // Threads a conversion may use, the screen's included.
  unsigned threads = 1;
  platform::WindowHandle SettingsWindow = platform::kFullScreen;

  std::string InputName;   // the chosen base name followed by ".MID"
  std::string OutputName;  // the same base name followed by ".SNT"

  // The file chooser of the main screen. FileList is read once at start; the selection (-1 for
  // none) survives from one conversion to the next.
  std::vector<FileEntry> FileList;
  int selection = -1;
  std::string FileName;        // typed on the prompt or copied from the selected entry
  size_t typingPos = 0;        // where the next typed character is stored
  bool temporaryCopy = false;  // the conversion works on a copy under a DOS name
};

// Clears the screen and opens the program's three windows with their titles (the build's own
// banner on the main window); the main window is current afterwards.
void OpenWindows(Run& run);

// One complete conversion of InputName into OutputName with the report on the main screen.
// Returns 1 after the user has pressed a key at the report, 0 after a failure message.
int ConvertFile(Run& run);

}  // namespace shell
