#include "shell/settings.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "console/layout.h"
#include "console/zolt.h"

namespace shell {

namespace {

// Display names, indexed by the setting's value; the padding is part of the name so that a
// shorter name covers a longer one on the same row.
constexpr std::string_view kCompliancyNames[] = {"None", "GM  ", "GS  ", "XG  "};
constexpr std::string_view kCompressionNames[] = {"Disabled           ", "Enabled (Fixed)    ",
                                                  "Enabled (Automatic)"};

constexpr std::string_view kCompliancyKey = "MidiCompliancy=";
constexpr std::string_view kCompressionKey = "FileCompression=";
constexpr int kMaxCompliancy = 3;
constexpr int kMaxCompression = 2;
// Lines are read in pieces of this many characters; a longer line is read as several lines.
constexpr int kLinePiece = 98;

// The settings file while EditSettings runs: the two key lines and every other line in file
// order. The other lines are kept apart so that none can take a key line's place or be lost.
struct SettingsLines {
  std::string compliancyLine;   // as the dialog formats it: "MidiCompliancy=%d\n"
  std::string compressionLine;  // "FileCompression=%d\n"
  bool compressionLineRead = false;
  std::vector<std::string> others;
  size_t count = 0;  // lines read; 2 for a missing or empty file
};

template <size_t N>
std::string_view NameOf(const std::string_view (&names)[N], int value) {
  return value >= 0 && value < static_cast<int>(N) ? names[value] : std::string_view();
}

// The digit at offset of a key line becomes the setting when it is in 0..max; anything else
// leaves the setting as if the line were missing.
void ReadDigit(const std::string& line, size_t offset, int max, int16_t& setting) {
  if (offset >= line.size()) return;
  int value = line[offset] - '0';
  if (value >= 0 && value <= max) setting = static_cast<int16_t>(value);
}

// Reads the settings file into lines and the settings. False when it is missing or empty.
bool LoadSettings(Run& run, SettingsLines& lines) {
  // In binary mode a carriage return stays part of the line read.
  platform::File file =
      run.dir.Open(run.profile.settingsFile, run.profile.binarySettings ? "rb" : "rt");
  if (!file.IsOpen()) return false;
  char piece[kLinePiece + 1];
  while (file.GetLine(piece, sizeof piece)) {
    std::string line(piece);
    // The key may stand anywhere in the line; the value is read where it is when the key
    // starts the line.
    if (line.find(kCompliancyKey) != std::string::npos) {
      ReadDigit(line, kCompliancyKey.size(), kMaxCompliancy, run.conv.MidiCompliancy);
    } else if (line.find(kCompressionKey) != std::string::npos) {
      ReadDigit(line, kCompressionKey.size(), kMaxCompression, run.conv.FileCompression);
      lines.compressionLineRead = true;
    } else {
      lines.others.push_back(std::move(line));
    }
    ++lines.count;
  }
  file.Close();
  return lines.count > 0;
}

std::string KeyLine(std::string_view key, int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*s%d\n", static_cast<int>(key.size()), key.data(), value);
  return text;
}

// Writes the MidiCompliancy line, the FileCompression line when the file is to hold one, then
// the other lines in the order read. A failure to write is not reported.
void WriteSettings(Run& run, const SettingsLines& lines) {
  // Lines read in binary mode hold their carriage returns; writing in binary gives each
  // carried-over line back as it was read instead of adding a carriage return at every
  // rewrite. The key lines get their CR LF either way.
  const bool binary = run.profile.binarySettings;
  platform::File file = run.dir.Open(run.profile.settingsFile, binary ? "wb+" : "wt+");
  if (!file.IsOpen()) return;
  auto writeKeyLine = [&](const std::string& line) {
    if (binary && !line.empty() && line.back() == '\n') {
      file.Write(std::string_view(line).substr(0, line.size() - 1));
      file.Write("\r\n");
    } else {
      file.Write(line);
    }
  };
  writeKeyLine(lines.compliancyLine);
  // A file of one line gets one key line back, as it always has; but a FileCompression line
  // that the file held is never dropped.
  if (lines.count >= 2 || lines.compressionLineRead) writeKeyLine(lines.compressionLine);
  for (const std::string& line : lines.others) file.Write(line);
  file.Close();
}

enum MenuAnswer { kMenuEsc = -1, kMenuOther = -2 };

// Shows a menu in the settings window with the prompt last, so that the echoed key follows it.
// Returns the digit chosen (0..max), kMenuEsc, or kMenuOther for a key not offered.
int Menu(Run& run, std::initializer_list<std::string_view> items, std::string_view prompt,
         int max) {
  for (;;) {
    run.con.MakeCurrent(run.SettingsWindow);
    run.con.ClearWindow();
    int row = 3;
    for (std::string_view item : items) zolt::PutText(run.z, layout::kSettingsCol, row++, item);
    zolt::PutText(run.z, layout::kSettingsCol, 2, prompt);
    int k = run.con.ReadKeyEcho();
    if (k == platform::key::kExtended) {
      run.con.ReadKey();  // the scan code; the menu is shown again
      continue;
    }
    if (k == platform::key::kEsc) return kMenuEsc;
    if (k >= '0' && k <= '0' + max) return k - '0';
    return kMenuOther;
  }
}

}  // namespace

int ShowSettings(Run& run) {
  run.con.MakeCurrent(run.SettingsWindow);
  run.con.ClearWindow();
  zolt::PutText(
      run.z, layout::kSettingsCol, 2,
      std::string("Midi Compliancy.: ").append(NameOf(kCompliancyNames, run.conv.MidiCompliancy)));
  zolt::PutText(run.z, layout::kSettingsCol, 3,
                std::string("File Compression: ")
                    .append(NameOf(kCompressionNames, run.conv.FileCompression)));
  return 0;
}

void EditSettings(Run& run) {
  if (run.profile.settingsFromDefaults) {
    run.conv.MidiCompliancy = 1;
    run.conv.FileCompression = 0;
  }
  SettingsLines lines;
  if (!LoadSettings(run, lines)) {
    run.conv.MidiCompliancy = 1;
    run.conv.FileCompression = 0;
    lines = SettingsLines();
    lines.count = 2;  // both key lines are written
  }
  for (;;) {
    ShowSettings(run);
    zolt::PutText(run.z, layout::kSettingsCol, 6, "Change settings ? (Y = Yes/Any Key = No)");
    int k = run.con.ReadKey();
    if (k == platform::key::kExtended) {
      run.con.ReadKey();
      continue;
    }
    if (k != 'y' && k != 'Y') return;

    int compliancy =
        Menu(run, {"0 - None", "1 - GM", "2 - GS", "3 - XG"}, "MIDI Compliancy = ", kMaxCompliancy);
    if (compliancy == kMenuEsc) return;
    if (compliancy == kMenuOther) continue;
    run.conv.MidiCompliancy = static_cast<int16_t>(compliancy);
    lines.compliancyLine = KeyLine(kCompliancyKey, compliancy);

    // From here on the new compliancy stays in force, also when the dialog is left.
    int compression =
        Menu(run, {"0 - Disabled", "1 - Enabled (Fixed) ", "2 - Enabled (Automatic) "},
             "File Compression = ", kMaxCompression);
    if (compression == kMenuEsc) return;
    if (compression == kMenuOther) continue;
    run.conv.FileCompression = static_cast<int16_t>(compression);
    lines.compressionLine = KeyLine(kCompressionKey, compression);

    WriteSettings(run, lines);
    return;
  }
}

}  // namespace shell
