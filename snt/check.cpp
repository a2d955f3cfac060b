// snt check: what is wrong with MIDI files and event files, writing nothing. A MIDI file is
// converted in memory as snt convert would, and gives what its reading found (the library's
// diagnostics) and then what the musical check finds in the event file it makes; an event
// file gives the musical check's alone.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/filenames.h"
#include "lib/diagnostics.h"
#include "midi/diagnostics.h"
#include "snt/commands.h"
#include "snt/sntio.h"
#include "sontra/player.h"

namespace snt {

namespace {

// The status of a run in which a file could not be checked (and none had findings).
constexpr int kCouldNotCheck = 3;

// failure and found do not exclude each other: a MIDI file's conversion can leave findings before
// a later step fails, and such a file then counts both as having findings and as not checked.
struct Checked {
  std::string name;
  std::string failure;  // why it could not be checked; empty when it was
  midifile::Diagnostics found;
};

// Checks one file under the settings.
Checked CheckFile(const std::string& path, const midifile::Settings& settings) {
  Checked c;
  c.name = DisplayName(path);
  Input in;
  if (!in.Open(path, c.failure)) return c;
  // These first bytes serve twice: to tell a MIDI file from the rest, and to word the message when
  // the player does not recognise an event file.
  uint8_t head[16];
  const long n = in.Peek(head, sizeof head, c.failure);
  if (n < 0) return c;
  std::string song = path;
  // Declared outside the branch and before player, so that the converted file outlives the player
  // reading it by path.
  UnnamedFile converted;
  if (LooksLikeMidi(head, static_cast<size_t>(n))) {
    midifile::ConversionResult result;
    if (!ConvertToUnnamed(path, settings, converted, c.failure, &result, nullptr, &c.found))
      return c;
    // From here a MIDI file and an event file take the same way; only the path opened differs.
    song = converted.Path();
  } else if (n == 0) {
    c.failure = "empty";
    return c;
  }
  sontra::Player player;
  if (!player.OpenFile(song.c_str())) {
    c.failure = player.Error() == sontra::Status::kNotSontra
                    ? NotAnEventFile(head, static_cast<size_t>(n))
                    : player.ErrorText();
    return c;
  }
  // Adds to the list the conversion may already have filled, so reading findings come before
  // musical ones.
  if (!sontra::CheckSong(player, c.found)) c.failure = player.ErrorText();
  return c;
}

// One finding as a line: "NAME: KIND: PLACE: TEXT (N times)".
std::string FindingLine(const std::string& name, const midifile::Diagnostic& d) {
  // An empty place drops out together with its colon, giving "NAME: KIND: TEXT"; a count of 1 adds
  // no suffix.
  const std::string place = sontra::DiagnosticPlace(d);
  std::string line = Escaped(name) + ": " + std::string(sontra::InfoOf(d.kind).name) + ": " +
                     (place.empty() ? "" : place + ": ") + sontra::DiagnosticText(d);
  if (d.count > 1) line += " (" + sontra::Grouped(d.count) + " times)";
  return line;
}

}  // namespace

void AddCheck(CLI::App& app, Program& program) {
  struct Options {
    std::vector<std::string> files;
    std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
    std::string sysex = DefaultWord(midifile::Option::kSysex);
    bool json = false;
    bool recursive = false;
  };
  // CLI11 writes into these fields during the parse, after AddCheck has returned. The callback's
  // copy of the pointer keeps them alive until then.
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "check", "tell what is wrong with MIDI files or event files, writing nothing");
  cmd->add_option("files", o->files, "MIDI files, event files, or folders of *.mid and *.snt")
      ->required();
  cmd->add_option("--compliancy", o->compliancy,
                  "none, gm, gs or xg (or 0-3): the conversion of a MIDI file; default gm");
  cmd->add_option("--sysex", o->sysex, "keep or filter system exclusives; default keep");
  cmd->add_flag("--json", o->json, "one JSON object per file on standard output");
  cmd->add_flag("-r,--recursive", o->recursive, "descend into subfolders of folder inputs");
  cmd->footer(
      "DESCRIPTION\n"
      "  A MIDI file is converted in memory as snt convert would, and tells what its reading\n"
      "  found wrong and what the conversion made of it (the warnings of snt convert); then the\n"
      "  event file it makes is checked as music: notes still sounding at the end of the song,\n"
      "  note offs with no note sounding, keys struck again while they sound, controllers and\n"
      "  programs after the last note. An event file gets the musical check alone. Each finding\n"
      "  is one line, \"NAME: KIND: PLACE: TEXT\" with its count; a count of the findings ends\n"
      "  the run. A folder gives its *.mid and *.snt files (any case), with -r those of its\n"
      "  subfolders too. Nothing is written.\n"
      "EXIT STATUS\n"
      "  0 nothing found; 1 something found in any file; 3 a file could not be checked\n"
      "  (unreadable, neither a MIDI file nor an event file, damaged) and nothing found; 2 a\n"
      "  usage error.");
  // Runs inside app.parse, so the CLI::RuntimeError thrown at the end reaches RunApp, which
  // returns its code as the exit status.
  cmd->callback([o, &program] {
    midifile::Settings settings;
    midifile::SetOption(settings, midifile::Option::kCompliancy,
                        OptionValue(midifile::Option::kCompliancy, o->compliancy));
    midifile::SetOption(settings, midifile::Option::kSysex,
                        OptionValue(midifile::Option::kSysex, o->sysex));
    // Set for an argument that could not be turned into files. It is kept apart from failed, which
    // counts files and appears in the closing line.
    bool unchecked = false;
    std::vector<std::string> paths;
    for (const std::string& arg : o->files) {
      std::string reason;
      // A file named directly can come back from both calls, a folder gives a separate list for
      // each pattern. The second call is skipped once the first has given a reason.
      std::vector<std::string> found = FilesOf(arg, "*.mid", o->recursive, reason);
      if (reason.empty()) {
        std::vector<std::string> events = FilesOf(arg, "*.snt", o->recursive, reason);
        // A file named is taken once, whatever its name.
        if (!(events.size() == 1 && found.size() == 1 && events[0] == found[0]))
          found.insert(found.end(), events.begin(), events.end());
        // Merges the two lists by name within this argument; the arguments themselves keep their
        // order.
        std::sort(found.begin(), found.end(), filenames::NameLess);
      }
      if (found.empty() && reason.empty()) reason = "no *.mid or *.snt files in the folder";
      if (!reason.empty()) {
        Fail(DisplayName(arg), reason);
        unchecked = true;
      }
      // Runs even after a reason was reported, so paths already found are still checked. Nothing
      // removes duplicates across arguments: a file given twice is checked and counted twice.
      paths.insert(paths.end(), found.begin(), found.end());
    }
    size_t findings = 0, withFindings = 0, failed = 0;
    for (const std::string& path : paths) {
      Checked c;
      // Memory running out on one file costs that file alone. The assignment did not happen then,
      // so c is still empty and needs its name set again.
      try {
        c = CheckFile(path, settings);
      } catch (const std::bad_alloc&) {
        c.name = DisplayName(path);
        c.failure = "Out of memory";
      }
      const std::vector<midifile::Diagnostic>& list = c.found.List();
      if (o->json) {
        nlohmann::json j;
        j["input"] = path;
        // A failure decides the status even when there are findings; they are listed below all the
        // same.
        j["status"] = !c.failure.empty() ? "unchecked" : list.empty() ? "clean" : "findings";
        if (!c.failure.empty()) j["message"] = c.failure;
        j["findings"] = DiagnosticsJson(c.found);
        std::printf("%s\n", JsonText(j).c_str());
      } else {
        for (const midifile::Diagnostic& d : list)
          std::printf("%s\n", FindingLine(c.name, d).c_str());
      }
      program.CheckText();
      if (!c.failure.empty()) {
        std::fflush(stdout);  // the lines stay in order where both go to one place
        Fail(c.name, c.failure);
        ++failed;
      }
      // Counts entries, not repetitions: one finding with "(5 times)" adds 1.
      findings += list.size();
      withFindings += list.empty() ? 0 : 1;
    }
    // Left out with --json, so that standard output holds nothing but one object per line. Three
    // findings in two of five files, with one unreadable, print "3 findings in 2 of 5 files, 1 not
    // checked".
    if (!o->json)
      std::printf("%zu %s in %zu of %zu %s%s\n", findings, findings == 1 ? "finding" : "findings",
                  withFindings, paths.size(), paths.size() == 1 ? "file" : "files",
                  failed > 0 ? (", " + std::to_string(failed) + " not checked").c_str() : "");
    // Done here because the throws below skip the flush and check at the end of RunApp.
    std::fflush(stdout);
    program.CheckText();
    // Tested first, so findings in one file outweigh another that could not be checked: the status
    // is 1, and 3 is left for runs without findings.
    if (findings > 0) throw CLI::RuntimeError(1);
    if (unchecked || failed > 0) throw CLI::RuntimeError(kCouldNotCheck);
  });
}

}  // namespace snt
