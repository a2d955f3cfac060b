// Console helpers: positioned text, the yes/no question and the message box.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace zolt {

struct Zolt {
  platform::Console* con = nullptr;
  platform::WindowHandle MainWindow = platform::kFullScreen;
  platform::WindowHandle MessageWindow = platform::kFullScreen;
  // The phase line (row 5 of the main window): where the longest text written on it since the
  // conversion began ends (the column after it).
  int phaseLineEnd = 0;
};

// Writes text at a column and row (from 1) of the current window; the window stays current.
void PutText(Zolt& z, int col, int row, std::string_view text);
// Writes a text on the phase line (row 5) at a column, and blanks after it over whatever the
// line held further right ("Track 192/200" is longer than the labels that follow it).
void PutPhaseText(Zolt& z, int col, std::string_view text);
// Asks a question in the message window; 1 for y or Y, 0 for any other key. Ends with the
// message window cleared and the main window current.
int AskYesNo(Zolt& z, std::string_view question);
// Shows a text in the message window and waits for a key. Ends like AskYesNo.
void ShowMessage(Zolt& z, std::string_view text);
// Shows a text made of names the user gave, cut to the 34 characters the message box holds
// on its line from column 5.
void ShowFittedMessage(Zolt& z, std::string_view text);
// Shows a file that could not be used, "what name" (e.g. "Cannot write X.SNT"), cut to fit.
void ShowFileFailure(Zolt& z, std::string_view what, std::string_view name);
}  // namespace zolt
