// Where the programs' texts stand, in one place: columns and rows from 1 inside the frame of
// the window that holds them (the windows themselves are in shell/window_table.h).
#pragma once

namespace layout {

struct Pos {
  int col, row;
};

// The main window.
constexpr Pos kPrompt{2, 2};       // "Name of file to convert (.MID): "
constexpr Pos kPromptName{34, 2};  // the name typed or chosen, after the prompt
constexpr Pos kNotice{32, 4};      // "File not found", "Invalid Filename"
constexpr Pos kKeyLine{20, 11};    // "Press <ESC> to finish ..." or "... Press any key ..."
constexpr Pos kClockHeading{32, 3};
constexpr Pos kClock{32, 4};
constexpr int kPhaseRow = 5;        // the track line and the phase labels
constexpr int kTrackLineCol = 32;   // "Track 03/12", " PHASE 2/3 ", the blanking
constexpr int kPhaseLabelCol = 33;  // "PHASE 3/3", " ZIPPING  ", "COMPLETE !"
constexpr int kReportCol = 23;      // the report's lines, from row 7 on
constexpr int kReportFirstRow = 7;

// The settings window: both settings, the question, the menus and the DOS-name screen.
constexpr int kSettingsCol = 15;

// The message window.
constexpr Pos kMessageText{5, 2};    // the question or the message
constexpr Pos kMessageAnswer{8, 4};  // "Y = Yes (Any Key = No)"
constexpr Pos kMessageKey{7, 4};     // "Press any key to continue"

}  // namespace layout
