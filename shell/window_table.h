// The program's three windows and their titles.
#pragma once

#include <string_view>

#include "platform/screen.h"

namespace shell {

// Describes the three windows that OpenWindows opens and the titles it puts on them. One helper
// fills in what the windows share, a frame, wrapping and no cursor, so each definition adds only
// its rectangle and colours.
inline platform::WindowDef MakeWindowDef(uint16_t left, uint16_t top, uint16_t right,
                                         uint16_t bottom, uint8_t fg, uint8_t bg, uint8_t frameFg,
                                         uint8_t frameBg) {
  platform::WindowDef d;
  d.left = left;
  d.top = top;
  d.right = right;
  d.bottom = bottom;
  d.fg = fg;
  d.bg = bg;
  d.cursor = 0;
  d.wrap = 1;
  d.hidden = 0;
  d.frame = 1;
  d.frameFg = frameFg;
  d.frameBg = frameBg;
  return d;  // frame characters: the double-line box
}

inline platform::WindowDef MainWindowDef() {
  return MakeWindowDef(0, 0, 79, 13, platform::kWhite, platform::kBlack, platform::kBlue,
                       platform::kLightGrey);
}
// Starts at row 15, below the main window's last row 13, so the two do not overlap.
inline platform::WindowDef SettingsWindowDef() {
  return MakeWindowDef(0, 15, 79, 24, platform::kWhite, platform::kBlack, platform::kBlue,
                       platform::kLightGrey);
}
// Lies within the main window's rectangle, columns 20 to 59 of 0 to 79 and rows 6 to 12 of 0 to
// 13.
inline platform::WindowDef MessageWindowDef() {
  return MakeWindowDef(20, 6, 59, 12, platform::kWhite, platform::kRed, platform::kRed,
                       platform::kLightGrey);
}

constexpr std::string_view kMainTitle = " MIDI to SONTRA File Converter V1.0g ";
constexpr std::string_view kEarlierMainTitle = " MIDI to SONTRA File Converter V1.0d ";
constexpr std::string_view kSettingsTitle = " SONTRA Converter Settings ";

}  // namespace shell
