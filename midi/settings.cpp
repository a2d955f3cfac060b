/*
 * Keeps one constant table of the conversion's options and does the translation between a user's
 * text, an option's number and the fields of a Settings. FindOption picks the table entry by name,
 * ParseOptionValue turns text into a number within that entry's range, and SetOption stores the
 * number. OptionNumber and OptionWord lead back from a Settings to a word. ProgramSettings takes
 * another way in: it fills a Settings straight from two integers, without the table. Nothing here
 * changes after start-up, so the functions share no mutable state.
 */
#include "midi/settings.h"

#include <array>
#include <charconv>

namespace midifile {

namespace {

// The position of a word is its number, so the order must follow the enum the number is cast to:
// "gs" stands at 2, which is Compliancy::kGs.
constexpr std::string_view kCompliancyWords[] = {"none", "gm", "gs", "xg"};
constexpr std::string_view kSwitchWords[] = {"off", "on"};
constexpr std::string_view kSysexWords[] = {"keep", "filter"};
constexpr std::string_view kKeepWords[] = {"standard", "smaller", "compressed", "uncompressed"};

// What the compliancy changes in an event file: what phase 1 keeps of a MIDI file's channel
// messages under each setting.
constexpr std::string_view kCompliancyHelp =
    "Every setting keeps notes, program changes, pressure, pitch bend, system exclusives (unless "
    "filtered) and the controllers bank select (0, 32), modulation (1), volume (7), pan (10), "
    "expression (11) and sustain (64); of the other controllers only those a setting names are "
    "kept (never the channel mode messages, 120-127).";
constexpr std::string_view kCompliancyValueHelp[] = {
    "Bank select is written with the value 0, a note on with velocity 0 becomes a note off "
    "(velocity 64), and every message carries its own status byte.",
    "Bank select is written with the value 0, and the messages of a format-0 file may leave out "
    "a repeated status byte (running status).",
    "As GM, but bank select keeps its value, and data entry (6, 38), portamento (65, 84), "
    "sostenuto (66), soft pedal (67), reverb (91), chorus (93) and the parameter numbers RPN "
    "and NRPN (98-101) are kept.",
    "As GS, and resonance (71), release time (72), attack time (73), brightness (74) and "
    "variation (94) are kept too.",
};

constexpr std::string_view kKeepValueHelp[] = {
    "The compressed file unless the MIDI file is larger than it (the interactive programs' rule).",
    "The smaller of the two; a tie keeps the compressed file.",
    "Always the compressed file.",
    "Always the event file itself.",
};

// Entries must stand in the order of the Option enum, because OptionWord and SetOption index the
// table by the enum's value. Where an entry has words, high is the last word's index; threads has
// none and goes by its range alone.
constexpr std::array<OptionInfo, 6> kOptions = {{
    {Option::kCompliancy, "compliancy", kCompliancyWords, 0, 3, kCompliancyHelp,
     kCompliancyValueHelp},
    {Option::kCompression,
     "compression",
     kSwitchWords,
     0,
     1,
     "Compresses the event file with the converter's byte-prediction coder; the keep setting "
     "says which form becomes the output.",
     {}},
    {Option::kSysex,
     "sysex",
     kSysexWords,
     0,
     1,
     "Keeps the system exclusive messages in the event file or drops them all (the answer to "
     "\"Filter System Exclusives ?\").",
     {}},
    {Option::kKeep, "keep", kKeepWords, 0, 3, "With compression on, which form becomes the output.",
     kKeepValueHelp},
    {Option::kEarlier,
     "earlier",
     kSwitchWords,
     0,
     1,
     "Converts as the earlier build does: the same bytes, only its progress clock differs.",
     {}},
    {Option::kThreads,
     "threads",
     {},
     1,
     static_cast<int>(kMaxThreads),
     "Threads one conversion may use; the bytes are the same for any number.",
     {}},
}};

// Folds A-Z in the first argument only, so the second must be lower case already, as the names and
// words in the tables are. "GS" matches "gs".
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Settings ProgramSettings(int16_t MidiCompliancy, int16_t FileCompression, bool earlier,
                         unsigned threads) {
  Settings s;
  // A number outside 0-3 falls back to GM instead of being cast to a value the enum does not name.
  s.compliancy = MidiCompliancy >= 0 && MidiCompliancy <= 3
                     ? static_cast<Compliancy>(MidiCompliancy)
                     : Compliancy::kGm;
  // Both 1 and 2 turn compression on; zero and negative numbers leave it off.
  s.compression = FileCompression > 0;
  s.sysex = SysexRule::kAsk;
  s.keep = KeepRule::kStandard;
  s.earlier = earlier;
  s.threads = threads;
  return s;
}

std::span<const OptionInfo> Options() {
  return kOptions;
}

const OptionInfo* FindOption(std::string_view name) {
  for (const OptionInfo& o : kOptions)
    if (SameWord(name, o.name)) return &o;
  return nullptr;
}

std::optional<int> ParseOptionValue(const OptionInfo& option, std::string_view value) {
  // Words are tried before digits, and the index of the match is the result: "XG" gives 3 for
  // compliancy.
  for (size_t i = 0; i < option.words.size(); ++i)
    if (SameWord(value, option.words[i])) return static_cast<int>(i);
  int number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The whole text must be the number: "2x" stops short of the end and is refused, as is a number
  // too large for int.
  if (error != std::errc{} || end != value.data() + value.size() || value.empty()) return {};
  if (number < option.low || number > option.high) return {};
  return number;
}

std::string_view OptionWord(Option option, int number) {
  // The enum's value is used as an index without a check, so option must be one of the named
  // enumerators.
  const OptionInfo& o = kOptions[static_cast<size_t>(option)];
  // Threads has no words, so every number gives an empty result there; so does SysexRule::kAsk,
  // whose 2 lies past "filter".
  if (number < 0 || static_cast<size_t>(number) >= o.words.size()) return {};
  return o.words[static_cast<size_t>(number)];
}

std::string OptionValuesText(const OptionInfo& option) {
  std::string text;
  for (size_t i = 0; i < option.words.size(); ++i) {
    // The last word is joined with "or", the earlier ones with commas; two words give "off or on".
    if (i > 0) text += i + 1 == option.words.size() ? " or " : ", ";
    text += option.words[i];
  }
  std::string range = std::to_string(option.low) + "-" + std::to_string(option.high);
  return text.empty()
             ? "a number from " + std::to_string(option.low) + " to " + std::to_string(option.high)
             : text + " (or " + range + ")";
}

bool SetOption(Settings& s, Option option, int number) {
  const OptionInfo& o = kOptions[static_cast<size_t>(option)];
  // Checked before the switch, so the casts below get numbers their enums name and a refused
  // number changes nothing. Sysex stops at 1, so kAsk cannot be set this way.
  if (number < o.low || number > o.high) return false;
  switch (option) {
    case Option::kCompliancy:
      s.compliancy = static_cast<Compliancy>(number);
      break;
    case Option::kCompression:
      s.compression = number == 1;
      break;
    case Option::kSysex:
      s.sysex = static_cast<SysexRule>(number);
      break;
    case Option::kKeep:
      s.keep = static_cast<KeepRule>(number);
      break;
    case Option::kEarlier:
      s.earlier = number == 1;
      break;
    case Option::kThreads:
      s.threads = static_cast<unsigned>(number);
      break;
  }
  return true;
}

int OptionNumber(const Settings& s, Option option) {
  switch (option) {
    case Option::kCompliancy:
      return static_cast<int>(s.compliancy);
    case Option::kCompression:
      return s.compression ? 1 : 0;
    case Option::kSysex:
      // May be 2 (kAsk) after ProgramSettings, a number SetOption would refuse.
      return static_cast<int>(s.sysex);
    case Option::kKeep:
      return static_cast<int>(s.keep);
    case Option::kEarlier:
      return s.earlier ? 1 : 0;
    case Option::kThreads:
      return static_cast<int>(s.threads);
  }
  return 0;
}

}  // namespace midifile
