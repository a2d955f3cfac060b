/*
 * Places text in the current window and runs the message box. The two box functions switch to the
 * message window, wait for one key, then clear it and make the main window current, whichever
 * window was current before.
 */
#include "console/zolt.h"

#include <string>

#include "console/layout.h"

namespace zolt {

void PutText(Zolt& z, int col, int row, std::string_view text) {
  z.con->GotoXY(col, row);
  z.con->Print(text);
}

void PutPhaseText(Zolt& z, int col, std::string_view text) {
  int end = col + static_cast<int>(text.size());
  std::string line(text);
  // After "Track 192/200" at column 32 the end is 45; "PHASE 3/3" at column 33 ends at 42, so
  // three blanks follow it and the stored end stays 45.
  if (z.phaseLineEnd > end) line.append(static_cast<size_t>(z.phaseLineEnd - end), ' ');
  if (end > z.phaseLineEnd) z.phaseLineEnd = end;
  PutText(z, col, layout::kPhaseRow, line);
}

int AskYesNo(Zolt& z, std::string_view question) {
  z.con->MakeCurrent(z.MessageWindow);
  PutText(z, layout::kMessageText.col, layout::kMessageText.row, question);
  PutText(z, layout::kMessageAnswer.col, layout::kMessageAnswer.row, "Y = Yes (Any Key = No)");
  int k = z.con->ReadKeyEcho();
  int answer = (k == 'y' || k == 'Y') ? 1 : 0;
  z.con->ClearWindow();
  z.con->MakeCurrent(z.MainWindow);
  return answer;
}

void ShowMessage(Zolt& z, std::string_view text) {
  z.con->MakeCurrent(z.MessageWindow);
  PutText(z, layout::kMessageText.col, layout::kMessageText.row, text);
  PutText(z, layout::kMessageKey.col, layout::kMessageKey.row, "Press any key to continue");
  z.con->ReadKey();
  z.con->ClearWindow();
  z.con->MakeCurrent(z.MainWindow);
}

void ShowFittedMessage(Zolt& z, std::string_view text) {
  // Columns 5 to 38 hold 34 characters; substr returns a shorter text whole.
  constexpr size_t kMessageWidth = 34;  // from column 5 of the 38-column box
  ShowMessage(z, text.substr(0, kMessageWidth));
}

void ShowFileFailure(Zolt& z, std::string_view what, std::string_view name) {
  ShowFittedMessage(z, std::string(what) + " " + std::string(name));
}

}  // namespace zolt
