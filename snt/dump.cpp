// snt dump: one line per record, its time, its bytes and the messages they make, running status
// resolved across records as a player resolves it. The file is read and decoded in blocks.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "snt/commands.h"
#include "snt/sntio.h"

namespace snt {

namespace {

using sontrafile::Message;
using sontrafile::MessageKind;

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

std::string Snake(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

int Bend(const Message& m) {
  return (m.data[1] << 7 | m.data[0]) - 8192;
}

std::string Describe(const Message& m) {
  std::string s;
  const int ch = (m.status & 15) + 1;
  const std::string chText = " ch " + std::to_string(ch);
  switch (m.kind) {
    case MessageKind::kChannel:
      if (!m.complete) {
        s = "cut message" + chText + " (" + Hex(m.bytes) + ")";
        break;
      }
      switch (m.status >> 4) {
        case 0x8:
        case 0x9:
          s = std::string((m.status >> 4) == 9 ? "note on" : "note off") + chText + " " +
              NoteName(m.data[0]) + " vel " + std::to_string(m.data[1]);
          break;
        case 0xA:
          s = "key pressure" + chText + " " + NoteName(m.data[0]) + " " + std::to_string(m.data[1]);
          break;
        case 0xB: {
          std::string name = ControllerName(m.data[0]);
          s = "control" + chText + " " + std::to_string(m.data[0]) +
              (name.empty() ? "" : " " + name) + " " + std::to_string(m.data[1]);
          break;
        }
        case 0xC:
          s = "program" + chText + " " + std::to_string(m.data[0]);
          break;
        case 0xD:
          s = "channel pressure" + chText + " " + std::to_string(m.data[0]);
          break;
        default:
          s = "pitch bend" + chText + " " + std::to_string(Bend(m));
          break;
      }
      break;
    case MessageKind::kSysex:
      s = "sysex " + std::to_string(m.bytes.size()) + " bytes" + (m.complete ? "" : " (no F7)");
      break;
    case MessageKind::kCommon:
      s = SystemName(m.status);
      if (!m.complete) {
        s += " (cut short)";
      } else if (m.status == 0xF2) {
        s += " " + std::to_string(m.data[1] << 7 | m.data[0]);
      } else if (!m.data.empty()) {
        s += " " + std::to_string(m.data[0]);
      }
      break;
    case MessageKind::kRealTime:
      s = SystemName(m.status);
      break;
    case MessageKind::kOther:
      s = (m.status < 0x80 ? "stray data " : "undefined ") + Hex(m.bytes);
      break;
  }
  return s;
}

nlohmann::ordered_json Json(const Message& m) {
  nlohmann::ordered_json j;
  const int ch = (m.status & 15) + 1;
  switch (m.kind) {
    case MessageKind::kChannel: {
      static constexpr const char* kTypes[8] = {
          "note_off",       "note_on",          "key_pressure", "control_change",
          "program_change", "channel_pressure", "pitch_bend",   ""};
      j["type"] = kTypes[(m.status >> 4) - 8];
      j["channel"] = ch;
      if (!m.complete) break;
      switch (m.status >> 4) {
        case 0x8:
        case 0x9:
          j["note"] = m.data[0];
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
          if (*ControllerName(m.data[0]) != '\0') j["name"] = ControllerName(m.data[0]);
          j["value"] = m.data[1];
          break;
        case 0xE:
          j["value"] = Bend(m);
          break;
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
  j["bytes"] = Hex(m.bytes);
  if (m.runningStatus) j["running_status"] = true;
  if (!m.complete) j["complete"] = false;
  return j;
}

void PrintRecord(const sontrafile::Record& r, bool json) {
  sontrafile::MessageSplitter split(r);
  if (json) {
    nlohmann::ordered_json j;
    j["time"] = r.time;
    j["seconds"] = Seconds(r.time);
    j["bytes"] = Hex(r.bytes);
    j["messages"] = nlohmann::ordered_json::array();
    for (Message m; split.Next(m);) j["messages"].push_back(Json(m));
    std::printf("%s\n", j.dump().c_str());
    return;
  }
  std::string text;
  for (Message m; split.Next(m);) text += (text.empty() ? "" : ", ") + Describe(m);
  std::printf("%10llu %12.4f  %s  | %s\n", static_cast<unsigned long long>(r.time), Seconds(r.time),
              Hex(r.bytes).c_str(), text.c_str());
}

}  // namespace

void AddDump(CLI::App& app, Program& program) {
  struct Options {
    std::string file;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("dump", "list the records of an event file");
  cmd->add_option("file", o->file, "event file (- for standard input)")->required();
  cmd->add_flag("--json", o->json, "JSON Lines: one object per record");
  cmd->callback([o, &program] {
    std::string name = DisplayName(o->file), reason;
    Input in;
    if (!in.Open(o->file, reason)) {
      Fail(name, reason);
      throw CLI::RuntimeError(1);
    }
    ReadResult r = ReadEventFile(in, [&](const sontrafile::Record& rec) {
      PrintRecord(rec, o->json);
      program.CheckText();
    });
    if (!r.ok) {
      std::fflush(stdout);
      Fail(name, r.reason);
      throw CLI::RuntimeError(1);
    }
  });
}

}  // namespace snt
