#include "midi/settings.h"

#include <array>
#include <charconv>

namespace midifile {

namespace {

constexpr std::string_view kCompliancyWords[] = {"none", "gm", "gs", "xg"};
constexpr std::string_view kSwitchWords[] = {"off", "on"};
constexpr std::string_view kSysexWords[] = {"keep", "filter"};
constexpr std::string_view kKeepWords[] = {"standard", "smaller", "compressed", "uncompressed"};

constexpr std::array<OptionInfo, 6> kOptions = {{
    {Option::kCompliancy, "compliancy", kCompliancyWords, 0, 3},
    {Option::kCompression, "compression", kSwitchWords, 0, 1},
    {Option::kSysex, "sysex", kSysexWords, 0, 1},
    {Option::kKeep, "keep", kKeepWords, 0, 3},
    {Option::kEarlier, "earlier", kSwitchWords, 0, 1},
    {Option::kThreads, "threads", {}, 1, static_cast<int>(kMaxThreads)},
}};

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
  s.compliancy = MidiCompliancy >= 0 && MidiCompliancy <= 3
                     ? static_cast<Compliancy>(MidiCompliancy)
                     : Compliancy::kGm;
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
  for (size_t i = 0; i < option.words.size(); ++i)
    if (SameWord(value, option.words[i])) return static_cast<int>(i);
  int number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc{} || end != value.data() + value.size() || value.empty()) return {};
  if (number < option.low || number > option.high) return {};
  return number;
}

std::string_view OptionWord(Option option, int number) {
  const OptionInfo& o = kOptions[static_cast<size_t>(option)];
  if (number < 0 || static_cast<size_t>(number) >= o.words.size()) return {};
  return o.words[static_cast<size_t>(number)];
}

std::string OptionValuesText(const OptionInfo& option) {
  std::string text;
  for (size_t i = 0; i < option.words.size(); ++i) {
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
