// snt info: what an event file holds, in one block of lines (or one JSON object) per file.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "snt/commands.h"
#include "snt/sntio.h"

namespace snt {

namespace {

// Running totals, fed one record at a time by Add, so that no record has to be kept. With no
// records at all every field stays 0.
struct Summary {
  uint64_t records = 0;
  uint64_t midiBytes = 0;
  uint64_t notes = 0;
  unsigned channels = 0;  // bit c: channel c + 1 is used
  size_t largest = 0;
  uint64_t firstTime = 0;
  uint64_t lastTime = 0;

  void Add(const sontrafile::Record& r) {
    // Must come before the count goes up, as a count of 0 is what marks the first record. Time 0
    // could not serve, being a time a record may have.
    if (records == 0) firstTime = r.time;
    lastTime = r.time;
    ++records;
    midiBytes += r.bytes.size();
    if (r.bytes.size() > largest) largest = r.bytes.size();
    sontrafile::MessageSplitter split(r);
    for (sontrafile::Message m; split.Next(m);) {
      // System messages count towards the bytes above, but use no channel and play no note.
      if (m.kind != sontrafile::MessageKind::kChannel) continue;
      // A message cut short still marks its channel. Status 0x99 sets bit 9, which Channels gives
      // as 10.
      channels |= 1u << (m.status & 0x0F);
      // By MIDI convention a note on with velocity 0 is a note off, so it is not counted.
      // m.complete is tested before data[1], which a cut message may lack.
      if ((m.status & 0xF0) == 0x90 && m.complete && m.data[1] > 0) ++notes;
    }
  }

  // Gives the channels counted from 1, in rising order: bits 0 and 9 set give 1 and 10.
  std::vector<int> Channels() const {
    std::vector<int> out;
    for (int c = 0; c < 16; ++c)
      if (channels & (1u << c)) out.push_back(c + 1);
    return out;
  }
};

std::string Units(uint64_t units) {
  return std::to_string(units) + " units (" + Clock(units) + ")";
}

// The length field stands at its largest value and the records run past it: the field holds
// no more, and the real length is the last record's time.
bool Capped(const ReadResult& r, const Summary& s) {
  // Both tests are needed: a song may really last exactly as long as the field's largest value,
  // and then nothing is capped.
  return r.header.length == sontrafile::kLengthFieldMax && s.lastTime > sontrafile::kLengthFieldMax;
}

void PrintText(const std::string& name, const ReadResult& r, const Summary& s) {
  std::string channels;
  for (int c : s.Channels()) channels += (channels.empty() ? "" : " ") + std::to_string(c);
  std::string ending =
      r.end.wholeRecords ? "yes" : "no (" + std::to_string(r.end.leftover) + " bytes left over)";
  // The strings built among the arguments live until the whole call ends, so their c_str()
  // pointers hold while printf reads them. Keep them inside the call, or store the strings
  // themselves first.
  std::printf(
      "%s\n"
      "  compressed:        %s\n"
      "  length field:      %s\n"
      "  last record time:  %s\n"
      "  records:           %llu\n"
      "  MIDI bytes:        %llu\n"
      "  notes:             %llu\n"
      "  channels:          %s\n"
      "  largest record:    %zu bytes\n"
      "  first time:        %s\n"
      "  last time:         %s\n"
      "  whole records:     %s\n",
      Escaped(name).c_str(), r.header.compressed ? "yes" : "no",
      (Units(r.header.length) +
       (Capped(r, s) ? ", capped: the song lasts " + Clock(s.lastTime) : std::string()))
          .c_str(),
      Units(s.lastTime).c_str(), static_cast<unsigned long long>(s.records),
      static_cast<unsigned long long>(s.midiBytes), static_cast<unsigned long long>(s.notes),
      channels.empty() ? "none" : channels.c_str(), s.largest, Units(s.firstTime).c_str(),
      Units(s.lastTime).c_str(), ending.c_str());
}

// Two keys are there only when they apply: "length_field_capped" when the field is too small for
// the song, and "error" when reading failed. The other keys are always set, and "channels" is an
// empty array when none is used.
void PrintJson(const std::string& name, const ReadResult& r, const Summary& s) {
  nlohmann::ordered_json j;
  j["file"] = name;
  j["compressed"] = r.header.compressed;
  j["length_field"] = r.header.length;
  j["length_field_clock"] = Clock(r.header.length);
  if (Capped(r, s)) j["length_field_capped"] = true;
  j["last_record_time"] = s.lastTime;
  j["last_record_clock"] = Clock(s.lastTime);
  j["records"] = s.records;
  j["midi_bytes"] = s.midiBytes;
  j["notes"] = s.notes;
  j["channels"] = s.Channels();
  j["largest_record"] = s.largest;
  j["first_time"] = s.firstTime;
  j["last_time"] = s.lastTime;
  j["whole_records"] = r.end.wholeRecords;
  j["leftover_bytes"] = r.end.leftover;
  if (!r.ok) j["error"] = r.reason;
  // An indent of -1 keeps the object on one line. A file name need not be valid UTF-8, and the
  // library's default handler would throw on such a name, so bad bytes are replaced instead.
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

void AddInfo(CLI::App& app, Program& program) {
  struct Options {
    std::vector<std::string> files;
    bool json = false;
    bool recursive = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "info", "summarize event files (a MIDI file is converted first, with the default settings)");
  cmd->add_option("files", o->files,
                  "event files, MIDI files, or folders of *.snt files (- for standard input)")
      ->required();
  cmd->add_flag("--json", o->json, "one JSON object per file, one per line");
  cmd->add_flag("-r,--recursive", o->recursive, "descend into subfolders of folder inputs");
  cmd->callback([o, &program] {
    // Remembers a failure while the remaining files are still worked through. It becomes the exit
    // status only after the last one.
    int status = 0;
    std::vector<std::string> paths;
    // All arguments are expanded into paths before the first file is opened. Paths that come back
    // along with a reason are still used.
    for (const std::string& arg : o->files) {
      std::string reason;
      for (std::string& p : FilesOf(arg, "*.snt", o->recursive, reason)) paths.push_back(p);
      if (!reason.empty()) {
        Fail(DisplayName(arg), reason);
        status = 1;
      }
    }
    for (const std::string& path : paths) {
      std::string name = DisplayName(path), reason;
      // Declared inside the loop, like the converted file and the summary, so that nothing carries
      // over from one file to the next.
      Input in;
      if (!in.Open(path, reason)) {
        Fail(name, reason);
        status = 1;
        continue;
      }
      // A MIDI file is summed up as the event file it converts to.
      UnnamedFile converted;
      if (!ConvertIfMidi(path, midifile::Settings{}, in, converted, reason)) {
        Fail(name, reason);
        status = 1;
        continue;
      }
      // A descriptor of 0 or more shows that a conversion took place, and the name then says that
      // the figures are those of the converted file.
      if (converted.Descriptor() >= 0) name += " (converted)";
      Summary s;
      ReadResult r = ReadEventFile(in, [&s](const sontrafile::Record& rec) { s.Add(rec); });
      // A body that ends badly is still summed up as far as it goes, then reported.
      if (r.headerOk) {
        if (o->json)
          PrintJson(name, r, s);
        else
          PrintText(name, r, s);
        program.CheckText();
      }
      // Not an alternative to the block above: with a good header and a bad body, the summary is
      // printed first and the reason follows. The flush keeps them in that order.
      if (!r.ok) {
        std::fflush(stdout);
        Fail(name, r.reason);
        status = 1;
      }
    }
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace snt
