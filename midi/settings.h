// What a conversion is asked to do: one value, with the library's defaults, and the words and
// numbers every way in names its settings by. Each caller fills a Settings at its door (the
// interactive programs from their own variables and presets, snt from its command line, the C
// API from its options) and hands it to the core, which keeps it unchanged for the conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace midifile {

// How phase 1 shapes the channel messages. The numbers are those of the settings file, the
// screen and every interface: stored settings rely on them.
enum class Compliancy : uint8_t { kNone = 0, kGm = 1, kGs = 2, kXg = 3 };

// What becomes of system exclusives.
enum class SysexRule : uint8_t {
  kKeep = 0,    // kept
  kFilter = 1,  // dropped
  kAsk = 2,     // the host is asked at the first one (the interactive programs)
};

// Which form is kept under the output name when compression is on. The numbers are those of
// every interface.
enum class KeepRule : uint8_t {
  kStandard = 0,      // the compressed file unless the MIDI file is larger than it (the programs')
  kSmaller = 1,       // the smaller of the two; ties keep the compressed file
  kCompressed = 2,    // always the compressed file
  kUncompressed = 3,  // always the event file itself
};

// The most threads one conversion takes, whatever it is asked for.
constexpr unsigned kMaxThreads = 1024;

// One conversion's settings. The member initializers are the library's defaults, the ones the
// C API, the Python module and the page start from.
struct Settings {
  Compliancy compliancy = Compliancy::kGm;
  bool compression = false;
  SysexRule sysex = SysexRule::kKeep;
  KeepRule keep = KeepRule::kSmaller;  // with compression only
  // The earlier build's phase 1 (it refreshes its clock less often; the bytes are the same).
  bool earlier = false;
  // Threads one conversion may use, the caller's included; the bytes are the same for any.
  // Who asks for how many: the library (C API, Python) 1 unless asked; snt the machine's cores
  // shared out among the conversions it runs at once; the page 1 (WebAssembly there has no
  // threads); the interactive programs every core.
  unsigned threads = 1;
};

// The settings as the interactive programs hold them: MidiCompliancy 0-3 and FileCompression
// 0-2 (1 and 2 behave alike). Their rule keeps the standard form and asks about system
// exclusives.
Settings ProgramSettings(int16_t MidiCompliancy, int16_t FileCompression, bool earlier,
                         unsigned threads);

// The words of a setting, indexed by its number; a setting is named by a word or its number.
enum class Option : uint8_t { kCompliancy, kCompression, kSysex, kKeep, kEarlier, kThreads };

struct OptionInfo {
  Option option;
  std::string_view name;                    // as the interfaces name it ("compliancy")
  std::span<const std::string_view> words;  // by number; empty for a number alone (threads)
  int low, high;                            // the numbers it takes
  // What the option does in a user's words, a sentence or two for the help of every way in
  // that offers it, and what each of its values does (by number; empty where the words say
  // enough). Empty where there is none yet.
  std::string_view help;
  std::span<const std::string_view> valueHelp;
};

// Every option, in the order above.
std::span<const OptionInfo> Options();
const OptionInfo* FindOption(std::string_view name);

// The number of a value given as a word of the option (without regard to case) or as a
// number in its range; nothing when it is neither.
std::optional<int> ParseOptionValue(const OptionInfo& option, std::string_view value);

// The word for a number of the option ("gs"), "" for a number it has no word for.
std::string_view OptionWord(Option option, int number);

// The values an option takes, as a user reads them: "none, gm, gs or xg (or 0-3)".
std::string OptionValuesText(const OptionInfo& option);

// Sets one setting by its option's number; false (s unchanged) when the number is out of range.
bool SetOption(Settings& s, Option option, int number);
// The number a setting holds.
int OptionNumber(const Settings& s, Option option);

}  // namespace midifile
