// snt dump: one line per message, its time, its channel, what it does and its bytes, running
// status resolved across records as a player resolves it (--json: one object per record). The
// file is read and decoded in blocks.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "snt/app.h"
#include "snt/commands.h"
#include "snt/midinames.h"
#include "snt/sntio.h"

namespace snt {

namespace {

using sontrafile::Message;
using sontrafile::MessageKind;

// The drum channel (channel 10), whose keys are drum sounds.
constexpr int kDrums = 9;
// A line shows this many bytes of a message at most (a system exclusive can be a record long;
// --json gives them all).
constexpr size_t kBytesShown = 24;

// The blank goes in front of a byte, and only once out holds something, so the text neither begins
// nor ends with one: 0x90 0x3C gives "90 3C", and an empty span gives "". Three characters a byte
// is one more than the result needs.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Works on its own copy of the text and changes blanks only, so "song position" becomes the JSON
// type "song_position".
std::string Snake(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

int Bend(const Message& m) {
  return (m.data[1] << 7 | m.data[0]) - 8192;
}

// A key as it sounds: on channel 10 the drum, elsewhere the note.
std::string Key(const Message& m) {
  // The low four bits count channels from 0, so channel 10 is the 9 of kDrums.
  return (m.status & 15) == kDrums ? DrumName(m.data[0]) : NoteName(m.data[0]);
}

// What a message does, in words; its channel stands in a column of its own.
std::string Describe(const Message& m) {
  std::string s;
  switch (m.kind) {
    case MessageKind::kChannel:
      // The cases below index data without looking at its size, so a message cut short must leave
      // here.
      if (!m.complete) {
        s = "cut message";
        break;
      }
      switch (m.status >> 4) {
        case 0x8:
        case 0x9:
          // A note on with velocity 0 stays "note on" here, as its status byte says, although snt
          // info does not count it as a note.
          s = std::string((m.status >> 4) == 9 ? "note on " : "note off ") + Key(m) + " vel " +
              std::to_string(m.data[1]);
          break;
        case 0xA:
          s = "key pressure " + Key(m) + " " + std::to_string(m.data[1]);
          break;
        case 0xB: {
          // The name is put in with its own blank only when there is one: controller 7 at 100
          // reads "control 7 volume 100", controller 3 at 100 reads "control 3 100".
          std::string name = ControllerName(m.data[0]);
          s = "control " + std::to_string(m.data[0]) + (name.empty() ? "" : " " + name) + " " +
              std::to_string(m.data[1]);
          break;
        }
        case 0xC:
          s = "program " + std::to_string(m.data[0]);
          break;
        case 0xD:
          s = "channel pressure " + std::to_string(m.data[0]);
          break;
        default:
          s = "pitch bend " + std::to_string(Bend(m));
          break;
      }
      break;
    case MessageKind::kSysex:
      s = "sysex " + std::to_string(m.bytes.size()) + " bytes" + (m.complete ? "" : " (no F7)");
      break;
    case MessageKind::kCommon:
      s = SystemName(m.status);
      // Tested ahead of the data, since a message cut short may lack the bytes the other branches
      // read.
      if (!m.complete) {
        s += " (cut short)";
      } else if (m.status == 0xF2) {
        // Fourteen bits, low half first as in Bend but counted from 0: data 00 08 gives 8 * 128 =
        // 1024.
        s += " " + std::to_string(m.data[1] << 7 | m.data[0]);
      } else if (!m.data.empty()) {
        s += " " + std::to_string(m.data[0]);
      }
      break;
    case MessageKind::kRealTime:
      s = SystemName(m.status);
      break;
    case MessageKind::kOther:
      // A byte below 0x80 has its top bit clear, which makes it data and not a status.
      s = m.status < 0x80 ? "stray data" : "undefined";
      break;
  }
  return s;
}

// The bytes of a message as the record holds them (a message under running status has no
// status byte of its own), the first kBytesShown of a longer one.
std::string ByteText(const Message& m) {
  // A message of exactly kBytesShown bytes is still shown whole. The test also keeps first() below
  // within the span, since it may not ask for more than there is.
  if (m.bytes.size() <= kBytesShown) return Hex(m.bytes);
  return Hex(m.bytes.first(kBytesShown)) + " ... (" + std::to_string(m.bytes.size()) + " bytes)";
}

void PrintLine(uint64_t time, const char* channel, const std::string& what,
               const std::string& bytes) {
  // The description is padded to 37 columns so that the bytes line up. Without bytes the width is
  // 0, which leaves no blanks at the end of the line. The cast makes the time match %llu whatever
  // type uint64_t stands for.
  std::printf("%10llu %12.4f  %2s  %-*s%s\n", static_cast<unsigned long long>(time), Seconds(time),
              channel, bytes.empty() ? 0 : 37, what.c_str(), bytes.c_str());
}

// Keys come out in the order they are set here, as ordered_json keeps it. A message cut short
// still gets its type and bytes, but no values.
nlohmann::ordered_json Json(const Message& m) {
  nlohmann::ordered_json j;
  const int ch = (m.status & 15) + 1;
  switch (m.kind) {
    case MessageKind::kChannel: {
      // Indexed by the high half of the status less 8: 0x90 gives 9 - 8 = 1, "note_on".
      static constexpr const char* kTypes[8] = {
          "note_off",       "note_on",          "key_pressure", "control_change",
          "program_change", "channel_pressure", "pitch_bend",   ""};
      j["type"] = kTypes[(m.status >> 4) - 8];
      j["channel"] = ch;
      // This leaves the outer switch, so the bytes and the "complete" mark are still added at the
      // end.
      if (!m.complete) break;
      switch (m.status >> 4) {
        case 0x8:
        case 0x9:
          j["note"] = m.data[0];
          // The note name is given on channel 10 too, where the text form names the drum instead.
          j["name"] = NoteName(m.data[0]);
          j["velocity"] = m.data[1];
          break;
        case 0xA:
          j["note"] = m.data[0];
          j["name"] = NoteName(m.data[0]);
          j["value"] = m.data[1];
          break;
        case 0xB:
          j["controller"] = m.data[0];
          // The key is left out, not set to "", for a controller without a name.
          if (*ControllerName(m.data[0]) != '\0') j["name"] = ControllerName(m.data[0]);
          j["value"] = m.data[1];
          break;
        case 0xE:
          j["value"] = Bend(m);
          break;
        // Program change and channel pressure, which carry a single data byte.
        default:
          j["value"] = m.data[0];
          break;
      }
      break;
    }
    case MessageKind::kSysex:
      j["type"] = "sysex";
      j["length"] = m.bytes.size();
      break;
    case MessageKind::kCommon:
      j["type"] = Snake(SystemName(m.status));
      if (m.complete && m.status == 0xF2)
        j["value"] = m.data[1] << 7 | m.data[0];
      else if (m.complete && !m.data.empty())
        j["value"] = m.data[0];
      break;
    case MessageKind::kRealTime:
      j["type"] = Snake(SystemName(m.status));
      break;
    case MessageKind::kOther:
      j["type"] = m.status < 0x80 ? "stray_data" : "undefined";
      break;
  }
  // Not shortened as in ByteText. The two marks after it appear only when they tell something:
  // without them the message has its own status and is complete.
  j["bytes"] = Hex(m.bytes);
  if (m.runningStatus) j["running_status"] = true;
  if (!m.complete) j["complete"] = false;
  return j;
}

// Both forms draw the messages from one splitter, made from this record, until Next returns false.
// JSON gathers them into a single object, while text prints a line for each with the record's time
// repeated.
void PrintRecord(const sontrafile::Record& r, bool json) {
  sontrafile::MessageSplitter split(r);
  if (json) {
    nlohmann::ordered_json j;
    j["time"] = r.time;
    j["seconds"] = Seconds(r.time);
    j["bytes"] = Hex(r.bytes);
    // Set even before a message is found, so that a record without messages shows [] and the key
    // is always there.
    j["messages"] = nlohmann::ordered_json::array();
    for (Message m; split.Next(m);) j["messages"].push_back(Json(m));
    std::printf("%s\n", j.dump().c_str());
    return;
  }
  bool any = false;
  // The flag is set in the loop's step, which runs after each printed message, so it stays false
  // only if the first Next finds nothing.
  for (Message m; split.Next(m); any = true) {
    const std::string channel =
        m.kind == MessageKind::kChannel ? std::to_string((m.status & 15) + 1) : "-";
    PrintLine(r.time, channel.c_str(), Describe(m), ByteText(m));
  }
  if (!any) PrintLine(r.time, "-", "(empty record)", "");
}

}  // namespace

// The callback runs after this function has returned. It therefore shares ownership of the
// options, while program is held by reference and must outlive the parsing.
void AddDump(CLI::App& app, Program& program) {
  struct Options {
    std::string file;
    bool json = false;
    std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "dump", "list the messages of an event file, one a line (a MIDI file is converted first)");
  cmd->add_option("file", o->file, "event file, or MIDI file; - for standard input")->required();
  cmd->add_flag("--json", o->json, "JSON Lines: one object per record");
  cmd->add_option("--compliancy", o->compliancy,
                  "for a MIDI input: none, gm, gs or xg (or 0-3), as snt convert; default gm")
      ->check(SettingOf(midifile::Option::kCompliancy));
  cmd->callback([o, &program] {
    std::string name = DisplayName(o->file), reason;
    midifile::Settings settings;
    midifile::SetOption(settings, midifile::Option::kCompliancy,
                        OptionValue(midifile::Option::kCompliancy, o->compliancy));
    Input in;
    UnnamedFile converted;
    // The order matters: the conversion works on the input just opened, and is not tried when
    // opening fails. Either step leaves its message in the same reason.
    if (!in.Open(o->file, reason) || !ConvertIfMidi(o->file, settings, in, converted, reason)) {
      Fail(name, reason);
      throw CLI::RuntimeError(1);
    }
    // Records are printed as they are read, so a file that turns out bad halfway has its earlier
    // lines printed already.
    ReadResult r = ReadEventFile(in, [&](const sontrafile::Record& rec) {
      PrintRecord(rec, o->json);
      program.CheckText();
    });
    if (!r.ok) {
      // Standard output is buffered. Flushing it first puts the error after the lines that came
      // before it when both go to the same place.
      std::fflush(stdout);
      Fail(name, r.reason);
      throw CLI::RuntimeError(1);
    }
  });
}

}  // namespace snt
