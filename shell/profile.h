// What sets the two programs apart. They share all their code; every way in which the earlier
// build behaves otherwise is one field of its profile, so that the code asks what the build
// does instead of which build it is.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/dosdir.h"
#include "shell/window_table.h"

namespace shell {

constexpr std::string_view kSettingsFile = "MID2SNT.CFG";
constexpr std::string_view kEarlierSettingsFile = "SONTRA.CFG";

// The keys that the prompt types into the name.
enum class NameKeys {
  kLettersAndDigits,  // any other key ends the name at the typing position
  kEveryKey,
};

struct BuildProfile {
  std::string_view mainTitle;  // the banner, on the main window's frame
  std::string_view settingsFile;
  // Binary mode keeps a carriage return read as part of its line, and writes the line back
  // as it was read.
  bool binarySettings;
  // The dialog sets the defaults before it reads the file, so that a key line missing from
  // the file gives the default rather than the value in force.
  bool settingsFromDefaults;
  platform::ListingLayout listing;  // how the *.mid listing is written and read back
  NameKeys nameKeys;
  // A name longer than a DOS name is copied to a DOS name that the user enters; without the
  // copy such a name is refused.
  bool dosNameCopy;
  size_t selectedNameBlank;  // blanks that cover the prompt's name before an entry is shown
  bool earlierPhase1;        // the conversion runs the earlier build's phase 1
  // Ending the program deletes TEMPO.BIN too; the clean-up of a conversion always does.
  bool endDeletesTempoBin;
};

constexpr BuildProfile CurrentBuild() {
  return {
      .mainTitle = kMainTitle,
      .settingsFile = kSettingsFile,
      .binarySettings = false,
      .settingsFromDefaults = false,
      .listing = platform::ListingLayout::kLong,
      .nameKeys = NameKeys::kLettersAndDigits,
      .dosNameCopy = true,
      .selectedNameBlank = 47,
      .earlierPhase1 = false,
      .endDeletesTempoBin = true,
  };
}

constexpr BuildProfile EarlierBuild() {
  return {
      .mainTitle = kEarlierMainTitle,
      .settingsFile = kEarlierSettingsFile,
      .binarySettings = true,
      .settingsFromDefaults = true,
      .listing = platform::ListingLayout::kBare,
      .nameKeys = NameKeys::kEveryKey,
      .dosNameCopy = false,
      .selectedNameBlank = 15,
      .earlierPhase1 = true,
      .endDeletesTempoBin = false,
  };
}

}  // namespace shell
