#include "shell/mainscreen.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console/layout.h"
#include "console/zolt.h"
#include "midi/conversion.h"
#include "platform/dosnames.h"
#include "platform/interrupt.h"
#include "shell/run.h"
#include "shell/settings.h"
#include "shell/window_table.h"

namespace shell {

namespace {

namespace key = platform::key;

constexpr size_t kFileNameMax = 49;  // characters FileName takes from the keyboard
constexpr size_t kFieldWidth = 49;   // EditLine's field, after its ">"
constexpr size_t kDosBaseMax = 8;
constexpr size_t kLongListLimit = 61;
constexpr size_t kBareListLimit = 101;
// The long listing: a line is read with its line feed, at most 254 characters; the short name
// stands in its first 8 columns and the long name from offset 44, of which at most 142
// characters of the line count.
constexpr int kListingLineMax = 254;
constexpr size_t kShortNameWidth = 8;
constexpr size_t kLongNameOffset = platform::kListingLongNameOffset;
constexpr size_t kListingLineUsed = 142;
constexpr size_t kBareEntryMax = 19;  // an entry of the bare listing
constexpr std::string_view kPressAnyKey = "       Press any key to continue        ";
constexpr std::string_view kFolderInUse = "Folder in use by another converter";

enum class PromptExit { kEnter, kTab, kEsc };

bool IsAsciiAlnum(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// FileName keeps the behaviour of a terminated text: a character stored at the typing position
// ends the text after it, but a position beyond the text's end leaves the text as it is (its
// end comes first). Kept: a name shorter than the typing position is not padded.
void StoreAt(std::string& text, size_t pos, char c) {
  if (pos > text.size()) return;
  text.resize(pos);
  text.push_back(c);
}
void EndAt(std::string& text, size_t pos) {
  if (pos < text.size()) text.resize(pos);
}
void CutAtFirstDot(std::string& text) {
  EndAt(text, text.find('.'));
}

void WaitForKey(Run& run) {
  if (run.con.ReadKey() == key::kExtended) run.con.ReadKey();
}

// The work files that ending the program deletes, and while converting also what a stopped
// conversion leaves (the merge's file, the compressor's temporary output, a DOS-name copy). A
// signal that ends the program deletes the ones named last.
std::vector<std::string_view> WorkFiles(const Run& run, bool converting) {
  std::vector<std::string_view> names = {kSontraBin, kNewSontraBin, kListingFile, kZipperTmp,
                                         kAltZipperTmp};
  if (run.profile.endDeletesTempoBin || converting) names.push_back(kTempoBin);
  if (converting) names.push_back(kMergeBin);
  return names;
}
void NameWorkFiles(const Run& run, bool converting, std::string_view copy = {}) {
  std::vector<std::string> paths;
  for (std::string_view name : WorkFiles(run, converting)) paths.push_back(run.dir.Resolve(name));
  if (!copy.empty()) paths.push_back(run.dir.Resolve(copy));
  platform::interrupt::SetWorkFiles(paths);
}

// Another converter is at work in this folder: its work files are left alone.
bool TakeFolder(Run& run) {
  if (run.lock.TryLock()) return true;
  zolt::ShowMessage(run.z, kFolderInUse);
  return false;
}
void ReleaseFolder(Run& run) {
  run.lock.Unlock();
  NameWorkFiles(run, false);
}

// The main screen's own message on rows 4 and 11, then a key wait.
void Refuse(Run& run, std::string_view text) {
  run.con.MakeCurrent(run.z.MainWindow);
  zolt::PutText(run.z, layout::kNotice.col, layout::kNotice.row, text);
  zolt::PutText(run.z, layout::kKeyLine.col, layout::kKeyLine.row, kPressAnyKey);
  WaitForKey(run);
}

// Takes the last echoed character off the screen: a blank covers it and the cursor stands on
// it, so that the screen shows the name as it now is.
void EraseEcho(Run& run) {
  const platform::Screen& screen = run.con.screen();
  if (screen.CursorCol() > 1) {
    run.con.Print("\b \b");
    return;
  }
  // At the start of a row the character stands at the end of the row above (a long name wraps).
  int row = screen.CursorRow();
  if (row <= 1) return;
  int width = screen.InnerWidth(screen.Current());
  run.con.GotoXY(width, row - 1);
  run.con.Print(" ");
  run.con.GotoXY(width, row - 1);
}

void ShowSelected(Run& run) {
  const FileEntry& entry = run.FileList[static_cast<size_t>(run.selection)];
  zolt::PutText(run.z, layout::kPromptName.col, layout::kPromptName.row,
                std::string(run.profile.selectedNameBlank, ' '));
  zolt::PutText(run.z, layout::kPromptName.col, layout::kPromptName.row, entry.LongName);
  run.FileName = entry.LongName;
}

void StepSelection(Run& run, int scan) {
  const int count = static_cast<int>(run.FileList.size());
  if (count == 0) return;
  if (scan == key::kDown)
    run.selection = run.selection + 1 >= count ? 0 : run.selection + 1;
  else
    run.selection = run.selection <= 0 ? count - 1 : run.selection - 1;
  ShowSelected(run);
}

// A typed character: echoed at the cursor and stored at the typing position. FileName takes
// no more than 49 characters from the keyboard.
void TypeCharacter(Run& run, int k) {
  if (run.typingPos >= kFileNameMax) return;
  const char c = static_cast<char>(k);
  run.con.Print(std::string_view(&c, 1));
  StoreAt(run.FileName, run.typingPos, c);
  ++run.typingPos;
}

// The prompt's keys, until Enter, Tab or Esc.
PromptExit ReadPrompt(Run& run) {
  for (;;) {
    int k = run.con.ReadKey();
    if (k == key::kExtended) {
      int scan = run.con.ReadKey();
      if (scan == key::kDown || scan == key::kUp) StepSelection(run, scan);
      continue;
    }
    switch (k) {
      case ' ':
        if (run.selection >= 0) ShowSelected(run);
        break;
      case key::kTab:
        return PromptExit::kTab;
      case key::kEnter:
        return PromptExit::kEnter;
      case key::kEsc:
        return PromptExit::kEsc;
      case key::kBackspace:
        if (run.typingPos == 0) break;
        --run.typingPos;
        EndAt(run.FileName, run.typingPos);
        EraseEcho(run);
        break;
      default:
        if (run.profile.nameKeys == NameKeys::kEveryKey || IsAsciiAlnum(k))
          TypeCharacter(run, k);
        else
          EndAt(run.FileName, run.typingPos);
        break;
    }
  }
}

// What a DOS file name may hold: 1 to 8 characters, none of them a blank, a control character
// or one that DOS reserves. This also keeps path separators and ".." out of the name.
bool IsDosName(const std::string& name) {
  if (name.empty() || name.size() > kDosBaseMax) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 127) return false;
    if (std::string_view("\"*+,./:;<=>?[\\]|").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// Asks for a DOS name for a FileName longer than 8 characters and copies the chosen file
// (source, an existing file) to it, the name followed by ".MID". Takes the folder for the
// conversion. False when the user left with Esc, or the folder is in use or the copy failed
// (the message box has said so).
bool CopyToDosName(Run& run, const std::string& source) {
  for (;;) {
    run.con.MakeCurrent(run.SettingsWindow);
    run.con.ClearWindow();
    zolt::PutText(run.z, layout::kSettingsCol, 2, "Enter DOS compatible filename (8 characters)");
    zolt::PutText(run.z, layout::kSettingsCol, 3, run.FileName + ".MID");
    std::string entered;
    if (EditLine(run, entered, layout::kSettingsCol, 5) == 0) return false;
    if (!IsDosName(entered)) continue;

    std::string target = entered + ".MID";
    // The source's own short name needs no copy: the file is converted where it is. Any other
    // file of that name is the user's and stays as it is.
    bool inPlace = run.dir.Resolve(source) == run.dir.Resolve(target);
    if (!inPlace && run.dir.Exists(target)) {
      zolt::ShowMessage(run.z, target + " already exists");
      continue;
    }
    if (!TakeFolder(run)) return false;
    if (!inPlace) {
      NameWorkFiles(run, true, target);  // a copy cut short by a signal goes too
      if (!run.dir.Copy(source, target)) {
        ReleaseFolder(run);
        zolt::ShowFileFailure(run.z, "Cannot write", target);
        return false;
      }
      run.temporaryCopy = true;
    }
    run.FileName = entered;
    run.con.MakeCurrent(run.z.MainWindow);
    ShowSettings(run);
    run.con.MakeCurrent(run.z.MainWindow);
    return true;
  }
}

// Only a regular file is converted: a folder or a device of that name is not one, and opening
// a pipe would wait for a writer.
bool InputOpens(Run& run) {
  if (!run.dir.Exists(run.InputName)) return false;
  platform::File input = run.dir.Open(run.InputName, "rb");
  return input.IsOpen();
}

// The file the user chose: the selected entry while FileName still holds the name copied from
// it, otherwise the name typed.
std::string ChosenSource(const Run& run, bool fromList) {
  if (fromList) return run.FileList[static_cast<size_t>(run.selection)].ShortName + ".MID";
  return run.FileName + ".MID";
}

void ConvertChosen(Run& run) {
  const bool fromList = run.selection >= 0 &&
                        run.FileName == run.FileList[static_cast<size_t>(run.selection)].LongName;
  CutAtFirstDot(run.FileName);
  run.temporaryCopy = false;
  if (run.FileName.size() > kDosBaseMax) {
    std::string source = ChosenSource(run, fromList);
    if (!run.dir.Exists(source)) {
      Refuse(run, "File not found");
      return;
    }
    if (!CopyToDosName(run, source)) return;
  } else if (!TakeFolder(run)) {
    return;
  }
  run.InputName = run.FileName + ".MID";
  run.OutputName = run.FileName + ".SNT";
  NameWorkFiles(run, true, run.temporaryCopy ? run.InputName : std::string());
  if (!InputOpens(run)) {
    ReleaseFolder(run);
    Refuse(run, "File not found");  // a copy just made stays
    return;
  }
  ConvertFile(run);
  if (run.temporaryCopy) run.dir.Delete(run.InputName);
  run.FileName.clear();
  ReleaseFolder(run);
}

// Without the DOS-name copy a longer name is refused. The input name is built in FileName
// itself.
void ConvertChosenWithoutCopy(Run& run) {
  CutAtFirstDot(run.FileName);
  if (run.FileName.size() > kDosBaseMax) {
    Refuse(run, "Invalid Filename");
    return;
  }
  if (!TakeFolder(run)) return;
  run.FileName += ".MID";
  run.InputName = run.FileName;
  // The output name is made from the input name: cut at the first dot, ".SNT" added.
  std::string output = run.InputName;
  CutAtFirstDot(output);
  run.OutputName = output + ".SNT";
  NameWorkFiles(run, true);
  if (!InputOpens(run)) {
    ReleaseFolder(run);
    Refuse(run, "File not found");
    return;
  }
  ConvertFile(run);
  run.FileName.clear();
  ReleaseFolder(run);
}

void ReadLongListing(Run& run, platform::File& listing) {
  char buffer[kListingLineMax + 1];
  while (run.FileList.size() < kLongListLimit && listing.GetLine(buffer, sizeof buffer)) {
    std::string line(buffer);
    // Header and summary lines begin with a blank; a shorter line that begins with a letter
    // or digit (a message in place of the listing) has no long name.
    if (line.empty() || !IsAsciiAlnum(static_cast<unsigned char>(line[0]))) continue;
    if (line.size() <= kLongNameOffset) continue;
    if (line.size() > kListingLineUsed) line.resize(kListingLineUsed);
    FileEntry entry;
    entry.ShortName = line.substr(0, kShortNameWidth);
    EndAt(entry.ShortName, entry.ShortName.find(' '));
    // The line's last character, its line feed, is not part of the name.
    entry.LongName = line.substr(kLongNameOffset, line.size() - 1 - kLongNameOffset);
    run.FileList.push_back(std::move(entry));
  }
}

// The bare listing: every line is an entry of at most 19 characters, its line feed included
// when it fits; the rest of a longer line is dropped.
void ReadBareListing(Run& run, platform::File& listing) {
  while (run.FileList.size() < kBareListLimit) {
    std::string line;
    bool any = false;
    for (int c; (c = listing.GetC()) >= 0;) {
      any = true;
      if (line.size() < kBareEntryMax) line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (!any) break;
    FileEntry entry;
    entry.LongName = std::move(line);
    run.FileList.push_back(std::move(entry));
  }
}

void DrawPrompt(Run& run) {
  run.con.MakeCurrent(run.z.MainWindow);
  run.con.ClearWindow();
  zolt::PutText(run.z, layout::kKeyLine.col, layout::kKeyLine.row,
                "Press <ESC> to finish (TAB for Settings)");
  zolt::PutText(run.z, layout::kPrompt.col, layout::kPrompt.row,
                "Name of file to convert (.MID): ");
  run.typingPos = 0;  // FileName keeps what it holds
}

void StartUp(Run& run) {
  OpenWindows(run);
  platform::interrupt::SetFolderLock(run.lock.Descriptor());
  NameWorkFiles(run, false);
  // Without the folder there is no listing: names can still be typed.
  if (!TakeFolder(run)) return;
  run.dir.WriteListing("*.mid", kListingFile, run.profile.listing);
  ReadFileList(run);
  ReleaseFolder(run);
}

void EndProgram(Run& run) {
  run.con.MakeCurrent(run.z.MainWindow);
  run.con.ClearWindow();
  run.con.MakeCurrent(platform::kFullScreen);
  run.con.ClearScreen();
  // Work files of another converter at work here are its own.
  if (!run.lock.TryLock()) return;
  for (std::string_view name : WorkFiles(run, false)) run.dir.Delete(name);
  platform::interrupt::SetWorkFiles({});
  run.lock.Unlock();
}

}  // namespace

void ReadFileList(Run& run) {
  run.FileList.clear();
  platform::File listing = run.dir.Open(kListingFile, "rt");
  if (!listing.IsOpen()) return;
  switch (run.profile.listing) {
    case platform::ListingLayout::kBare:
      ReadBareListing(run, listing);
      break;
    case platform::ListingLayout::kLong:
      ReadLongListing(run, listing);
      break;
  }
  listing.Close();
}

int EditLine(Run& run, std::string& text, int col, int row) {
  for (;;) {
    size_t pos = 0;
    text.clear();
    zolt::PutText(run.z, col, row, ">" + std::string(kFieldWidth, ' '));
    for (;;) {
      int k = run.con.ReadKey();
      if (k == ' ') {
        zolt::PutText(run.z, col, row, std::string(kFieldWidth, ' '));
        zolt::PutText(run.z, col, row, text);
      } else if (k == key::kTab) {
        run.con.ClearWindow();
        break;  // starts again
      } else if (k == key::kEnter) {
        return 1;
      } else if (k == key::kEsc) {
        run.con.ClearWindow();
        return 0;
      } else if (k == key::kBackspace) {
        if (pos == 0) continue;
        --pos;
        text.resize(pos);
        zolt::PutText(run.z, col + static_cast<int>(pos) + 1, row, " ");
      } else if (pos < kFieldWidth) {
        // Every other character is taken, the two codes of an extended key too.
        const char c = static_cast<char>(k);
        zolt::PutText(run.z, col + static_cast<int>(pos) + 1, row, std::string_view(&c, 1));
        text.push_back(c);
        ++pos;
      }
    }
  }
}

int MainProcedure(Run& run) {
  StartUp(run);
  // In force when the settings file does not name them.
  run.MidiCompliancy = 1;
  run.FileCompression = 1;
  EditSettings(run);
  for (;;) {
    ShowSettings(run);
    DrawPrompt(run);
    switch (ReadPrompt(run)) {
      case PromptExit::kTab:
        run.con.MakeCurrent(run.z.MainWindow);
        run.con.ClearWindow();
        EditSettings(run);
        break;
      case PromptExit::kEnter:
        if (run.profile.dosNameCopy)
          ConvertChosen(run);
        else
          ConvertChosenWithoutCopy(run);
        break;
      case PromptExit::kEsc:
        EndProgram(run);
        return 0;
    }
  }
}

}  // namespace shell
