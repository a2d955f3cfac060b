// The main screen of both programs: the windows, the file chooser with its prompt, the copy to
// a DOS name, the conversion of the chosen file and the clean-up at the end.
#pragma once

#include <string>
#include <string_view>

#include "shell/run.h"

namespace shell {

constexpr std::string_view kListingFile = "MID.TXT";

// Runs the program: opens the windows, lists the *.mid files, offers the settings, then loops on
// the prompt until Esc, and deletes the work files, each as run.profile has it. Returns 0.
int MainProcedure(Run& run);

// Reads the listing in MID.TXT into run.FileList (empty when there is no listing).
void ReadFileList(Run& run);

// The one-line input field at a column and row of the current window. Returns 1 when the user
// ended the input with Enter (text holds what was typed, at most 49 characters), 0 for Esc.
int EditLine(Run& run, std::string& text, int col, int row);

}  // namespace shell
