// Which control changes each compliancy keeps, written out once here, against the two tables
// that decide it: the converter's, seen through snt convert's output for a file holding every
// controller, and snt verify's own; and against the words that tell a user, in snt convert's
// help and the manual pages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_support.h"
#include "midi/settings.h"
#include "midi_builder.h"
#include "scratch_folder.h"
#include "snt/verify_rules.h"

namespace {

using file_support::Quote;
namespace rules = snt::verify_rules;

const char* const kCompliancyNames[] = {"None", "GM", "GS", "XG"};

// For each controller, the compliancies that keep it; a controller not listed is kept by none.
const std::set<int> kEvery = {rules::kNone, rules::kGM, rules::kGS, rules::kXG};
const std::set<int> kGsAndXg = {rules::kGS, rules::kXG};
const std::set<int> kXgAlone = {rules::kXG};
const std::map<int, std::set<int>> kKeptBy = {
    {0, kEvery},    {1, kEvery},    {6, kGsAndXg},   {7, kEvery},     {10, kEvery},
    {11, kEvery},   {32, kEvery},   {38, kGsAndXg},  {64, kEvery},    {65, kGsAndXg},
    {66, kGsAndXg}, {67, kGsAndXg}, {71, kXgAlone},  {72, kXgAlone},  {73, kXgAlone},
    {74, kXgAlone}, {84, kGsAndXg}, {91, kGsAndXg},  {93, kGsAndXg},  {94, kXgAlone},
    {98, kGsAndXg}, {99, kGsAndXg}, {100, kGsAndXg}, {101, kGsAndXg},
};

// The controllers the table keeps under a compliancy.
std::set<int> KeptUnder(int compliancy) {
  std::set<int> out;
  for (const auto& [controller, compliancies] : kKeptBy)
    if (compliancies.count(compliancy)) out.insert(controller);
  return out;
}

TEST(ControllerTableTest, VerifyKeepsTheControllersOfTheTable) {
  for (int compliancy = 0; compliancy < 4; ++compliancy) {
    SCOPED_TRACE(kCompliancyNames[compliancy]);
    std::set<int> kept;
    for (int controller = 0; controller < 128; ++controller)
      if (rules::ControllerKept(compliancy, controller)) kept.insert(controller);
    EXPECT_EQ(kept, KeptUnder(compliancy));
  }
}

// One change of every controller, 0 to 127, each at a moment of its own, on channel 6 (B5).
Bytes EveryController() {
  Track t;
  for (int controller = 0; controller < 128; ++controller) t.Event(12, {0xB5, controller, 0x41});
  t.End();
  return MidiFile(0, 96, {t});
}

// The controllers of the control changes on channel 6 in an event file.
std::set<int> ControllersIn(const Bytes& file) {
  std::set<int> out;
  sontrafile::RecordReader reader;
  reader.Feed(std::span<const uint8_t>(file).subspan(sontrafile::kHeaderSize));
  for (sontrafile::Record r; reader.Next(r);) {
    sontrafile::MessageSplitter splitter(r);
    for (sontrafile::Message m; splitter.Next(m);)
      if (m.kind == sontrafile::MessageKind::kChannel && m.status == 0xB5 && m.complete)
        out.insert(m.data[0]);
  }
  EXPECT_TRUE(reader.End().wholeRecords);
  return out;
}

TEST(ControllerTableTest, ConverterWritesTheControllersOfTheTable) {
  ScratchFolder scratch("controller_table_test");
  const std::filesystem::path midi = scratch.File("every.mid");
  file_support::WriteBytes(midi, EveryController());
  for (int compliancy = 0; compliancy < 4; ++compliancy) {
    SCOPED_TRACE(kCompliancyNames[compliancy]);
    const std::filesystem::path out = scratch.File("every" + std::to_string(compliancy) + ".snt");
    const std::string command = Quote(SNT_PATH) + " convert -q --compliancy " +
                                std::to_string(compliancy) + " --compression off - <" +
                                Quote(midi.string()) + " >" + Quote(out.string());
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    const Bytes file = file_support::ReadBytes(out);
    ASSERT_GE(file.size(), sontrafile::kHeaderSize);
    EXPECT_EQ(ControllersIn(file), KeptUnder(compliancy));
  }
}

// The controller numbers that words name in brackets: "(7)", "(6, 38)", "(98-101)".
std::set<int> NamedControllers(const std::string& words) {
  std::set<int> out;
  static const std::regex kNumbers(R"(\((\d+)(?:, (\d+)|-(\d+))?\))");
  for (std::sregex_iterator it(words.begin(), words.end(), kNumbers), end; it != end; ++it) {
    const int first = std::stoi((*it)[1]);
    int last = first;
    if ((*it)[2].matched) out.insert(std::stoi((*it)[2]));
    if ((*it)[3].matched) last = std::stoi((*it)[3]);
    for (int c = first; c <= last; ++c) out.insert(c);
  }
  return out;
}

// Text with its runs of white space as one space, and a manual page's source as the words it
// shows: its requests left out, its escaped minus a minus.
std::string Collapsed(const std::string& text, bool roff = false) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (roff && line.starts_with(".")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
  }
  return roff ? std::regex_replace(out, std::regex(R"(\\-)"), "-") : out;
}

const midifile::OptionInfo& Compliancy() {
  return midifile::Options()[static_cast<size_t>(midifile::Option::kCompliancy)];
}

// The words say what the table keeps: every setting the controllers of the words they share,
// GS those of its own words, XG those of GS's and its own.
TEST(ControllerTableTest, TheCompliancyWordsNameWhatEachSettingKeeps) {
  const std::set<int> every = NamedControllers(std::string(Compliancy().help));
  EXPECT_EQ(every, KeptUnder(rules::kNone));
  for (int compliancy = 0; compliancy < 4; ++compliancy) {
    SCOPED_TRACE(kCompliancyNames[compliancy]);
    std::set<int> named = every;
    for (int c = rules::kGS; c <= compliancy; ++c)
      named.merge(NamedControllers(std::string(Compliancy().valueHelp[static_cast<size_t>(c)])));
    EXPECT_EQ(named, KeptUnder(compliancy));
  }
  // ... and snt convert's help and the manual pages say them as they are.
  ScratchFolder scratch("controller_table_test");
  const std::filesystem::path help = scratch.File("help.txt");
  ASSERT_EQ(std::system((Quote(SNT_PATH) + " convert --help >" + Quote(help.string())).c_str()), 0);
  const std::string shown[] = {
      Collapsed(file_support::ReadText(help)),
      Collapsed(file_support::ReadText(std::filesystem::path(DOCS_DIR) / "man/snt.1"), true),
      Collapsed(file_support::ReadText(std::filesystem::path(DOCS_DIR) / "man/mid2snt.1"), true),
  };
  for (const std::string& text : shown) {
    EXPECT_NE(text.find(Compliancy().help), std::string::npos) << text.substr(0, 200);
    for (std::string_view words : Compliancy().valueHelp)
      EXPECT_NE(text.find(words), std::string::npos) << words;
  }
}

}  // namespace
