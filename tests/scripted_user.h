// The user of a headless run as the key scripts play them: the answer to the settings question
// at start, and the checks of what the user then sees, run when the program waits for the
// next key. The main prompt and the settings question look the same to every script.
#pragma once

#include <string>

#include "shell_fixture.h"

namespace scripted_user {

inline constexpr const char* kPrompt = "Name of file to convert (.MID):";
inline constexpr const char* kPromptKeys = "Press <ESC> to finish (TAB for Settings)";
inline constexpr const char* kQuestion = "Change settings ? (Y = Yes/Any Key = No)";

}  // namespace scripted_user

struct ScriptedUser : ShellFixture {
  // No to the settings question at start.
  void Start() { Type("n"); }

  // The main window in front, with the prompt and its keys.
  void ThenPrompt() {
    Then([this] {
      EXPECT_TRUE(MainInFront());
      EXPECT_EQ(Main(2, 2), scripted_user::kPrompt);
      EXPECT_EQ(Main(20, 11), scripted_user::kPromptKeys);
    });
  }
  // The settings window in front, asking, with these display names (their blanks included:
  // a shorter name must blank out the rest of a longer one).
  void ExpectQuestion(const std::string& compliancy, const std::string& compression) const {
    EXPECT_EQ(Cells(run->SettingsWindow, 15, 2, 18 + compliancy.size()),
              "Midi Compliancy.: " + compliancy);
    EXPECT_EQ(Cells(run->SettingsWindow, 15, 3, 18 + compression.size()),
              "File Compression: " + compression);
    EXPECT_EQ(Settings(15, 6), scripted_user::kQuestion);
    EXPECT_TRUE(con.screen().IsFront(run->SettingsWindow));
  }
  void ThenQuestion(const std::string& compliancy, const std::string& compression) {
    Then([=, this] { ExpectQuestion(compliancy, compression); });
  }
};
