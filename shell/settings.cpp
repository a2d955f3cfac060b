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
// A settings file is a few lines (the dialog was made for 50 of at most 98 characters: under
// 5 KB): a larger one is no settings file, and is neither read nor written over.
constexpr size_t kSettingsFileBound = 64 << 10;

// The settings file while EditSettings runs: what the reading made of it, and its bytes as
// they stand, from which a rewrite changes the two values and nothing else.
struct SettingsLines {
  int compliancy = -1, compression = -1;  // the values to write; -1: not chosen
  bool compressionLineRead = false;
  size_t count = 0;  // lines read; 2 for a missing or empty file
  std::string bytes;
  // False when the name holds what was not read whole (a FIFO, a device, a link, a folder, a
  // file past the bound, one that could not be read): the dialog then writes nothing.
  bool rewritable = true;
};

// One line of the file as it stands: its text and its line end ("\r\n", "\n", "\r" or none).
struct FileLine {
  std::string text, end;
};

std::vector<FileLine> SplitLines(const std::string& bytes) {
  std::vector<FileLine> lines;
  for (size_t at = 0; at < bytes.size();) {
    size_t stop = bytes.find_first_of("\r\n", at);
    FileLine line;
    line.text = bytes.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    if (stop == std::string::npos) {
      at = bytes.size();
    } else {
      size_t endLength = bytes.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
      line.end = bytes.substr(stop, endLength);
      at = stop + endLength;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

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

// Reads the settings file into lines and the settings. False when it is missing or empty, or
// is no file that could be read whole (then it is never written over).
bool LoadSettings(Run& run, SettingsLines& lines) {
  switch (run.dir.ReadSmall(run.profile.settingsFile, kSettingsFileBound, lines.bytes)) {
    case platform::SmallRead::kRead:
      break;
    case platform::SmallRead::kMissing:
      return false;
    case platform::SmallRead::kRefused:
      lines.rewritable = false;
      return false;
  }
  // The lines as a text read takes them from what was read: in pieces of at most kLinePiece
  // characters up to a line feed, the carriage returns dropped (in binary mode a carriage
  // return stays part of the line read), each ending at its first NUL.
  std::string piece;
  auto take = [&] {
    std::string line = piece.substr(0, piece.find('\0'));
    piece.clear();
    // The key may stand anywhere in the line; the value is read where it is when the key
    // starts the line.
    if (line.find(kCompliancyKey) != std::string::npos) {
      ReadDigit(line, kCompliancyKey.size(), kMaxCompliancy, run.MidiCompliancy);
    } else if (line.find(kCompressionKey) != std::string::npos) {
      ReadDigit(line, kCompressionKey.size(), kMaxCompression, run.FileCompression);
      lines.compressionLineRead = true;
    }
    ++lines.count;
  };
  for (char c : lines.bytes) {
    if (c == '\r' && !run.profile.binarySettings) continue;
    piece += c;
    if (c == '\n' || piece.size() == static_cast<size_t>(kLinePiece)) take();
  }
  if (!piece.empty()) take();
  if (lines.count == 0) lines.bytes.clear();  // carriage returns alone: as an empty file
  return lines.count > 0;
}

// Writes the file back with the two values changed and every other byte as it stood: the key
// line is the first that begins with its key, its digits after the key are replaced. A key
// with no such line gets one (CR LF), the MidiCompliancy line first; the FileCompression line
// only when the file held more than one line or named the key. A failure to write is not
// reported.
void WriteSettings(Run& run, const SettingsLines& lines) {
  if (!lines.rewritable) return;
  std::vector<FileLine> file = SplitLines(lines.bytes);
  auto keyLine = [&](std::string_view key) {
    for (size_t k = 0; k < file.size(); ++k)
      if (file[k].text.compare(0, key.size(), key) == 0) return k;
    return file.size();
  };
  auto setValue = [&](std::string_view key, int value, size_t insertAt) {
    size_t k = keyLine(key);
    if (k == file.size()) {
      file.insert(file.begin() + static_cast<long>(std::min(insertAt, file.size())),
                  FileLine{std::string(key), "\r\n"});
      k = std::min(insertAt, file.size() - 1);
    }
    std::string& text = file[k].text;
    size_t digits = key.size();
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    text.replace(key.size(), digits - key.size(), std::to_string(value));
    return k;
  };
  size_t compliancyAt = setValue(kCompliancyKey, lines.compliancy, 0);
  if (lines.count >= 2 || lines.compressionLineRead || keyLine(kCompressionKey) < file.size())
    setValue(kCompressionKey, lines.compression, compliancyAt + 1);
  platform::File out = run.dir.Open(run.profile.settingsFile, "wb+");
  if (!out.IsOpen()) return;
  for (const FileLine& line : file) {
    out.Write(line.text);
    out.Write(line.end);
  }
  out.Close();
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
      std::string("Midi Compliancy.: ").append(NameOf(kCompliancyNames, run.MidiCompliancy)));
  zolt::PutText(
      run.z, layout::kSettingsCol, 3,
      std::string("File Compression: ").append(NameOf(kCompressionNames, run.FileCompression)));
  return 0;
}

void EditSettings(Run& run) {
  if (run.profile.settingsFromDefaults) {
    run.MidiCompliancy = 1;
    run.FileCompression = 0;
  }
  SettingsLines lines;
  if (!LoadSettings(run, lines)) {
    run.MidiCompliancy = 1;
    run.FileCompression = 0;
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
    run.MidiCompliancy = static_cast<int16_t>(compliancy);
    lines.compliancy = compliancy;

    // From here on the new compliancy stays in force, also when the dialog is left.
    int compression =
        Menu(run, {"0 - Disabled", "1 - Enabled (Fixed) ", "2 - Enabled (Automatic) "},
             "File Compression = ", kMaxCompression);
    if (compression == kMenuEsc) return;
    if (compression == kMenuOther) continue;
    run.FileCompression = static_cast<int16_t>(compression);
    lines.compression = compression;

    WriteSettings(run, lines);
    return;
  }
}

}  // namespace shell
