// snt midi: a format-0 Standard MIDI File that plays an event file. Division 1024 ticks per
// quarter note under a tempo of 1,000,000 microseconds per quarter note makes one tick one time
// unit, so record times become tick times unchanged (unwrapped past 24 bits).
#include <string>

#include "format/smfwriter.h"
#include "snt/app.h"
#include "snt/commands.h"
#include "snt/sntio.h"

namespace snt {

namespace {

constexpr uint16_t kDivision = 1024;
constexpr uint32_t kTempo = 1000000;

struct Track {
  smfwriter::TrackWriter w{false};
  uint64_t now = 0;  // tick of the last event written
  bool keepSystem = false;

  uint32_t Delta(uint64_t time) {
    // Record times never go back once unwrapped; a delta beyond what a MIDI file can hold
    // (about 73 hours) is cut to the largest one.
    uint64_t d = time - now;
    now = time;
    return d > smfwriter::kMaxVarLen ? smfwriter::kMaxVarLen : static_cast<uint32_t>(d);
  }

  void Add(const sontrafile::Record& r) {
    sontrafile::MessageSplitter split(r);
    for (sontrafile::Message m; split.Next(m);) {
      switch (m.kind) {
        case sontrafile::MessageKind::kChannel:
          // A message cut short has nothing a player could send.
          if (!m.complete) break;
          if (m.data.size() == 1)
            w.Channel(Delta(r.time), m.status, m.data[0]);
          else
            w.Channel(Delta(r.time), m.status, m.data[0], m.data[1]);
          break;
        case sontrafile::MessageKind::kSysex:
          w.Sysex(Delta(r.time), m.bytes.subspan(1));
          break;
        default:
          if (keepSystem) w.Escape(Delta(r.time), m.bytes);
          break;
      }
    }
  }
};

}  // namespace

void AddMidi(CLI::App& app, Program& program) {
  struct Options {
    std::string in, out;
    bool keepSystem = false;
    std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "midi",
      "write a format-0 Standard MIDI File that plays an event file (1 tick = 1/1024 s).\n"
      "System common, real-time and stray bytes have no MIDI file event of their own and are\n"
      "left out unless --keep-system writes them as F7 escape events (which some readers "
      "refuse)");
  cmd->add_option("input", o->in,
                  "event file, or MIDI file (converted first); - for standard input")
      ->required();
  cmd->add_option("output", o->out, "MIDI file to write (- for standard output)")->required();
  cmd->add_flag("--keep-system", o->keepSystem, "write system and stray bytes as F7 escapes");
  cmd->add_option("--compliancy", o->compliancy,
                  "for a MIDI input: none, gm, gs or xg (or 0-3), as snt convert; default gm")
      ->check(SettingOf(midifile::Option::kCompliancy));
  cmd->callback([o, &program] {
    std::string reason;
    midifile::Settings settings;
    midifile::SetOption(settings, midifile::Option::kCompliancy,
                        OptionValue(midifile::Option::kCompliancy, o->compliancy));
    Input in;
    Output out(program);
    UnnamedFile converted;
    // (The output is opened first, against the input itself.)
    if (!OpenInputAndOutput(o->in, o->out, in, out)) throw CLI::RuntimeError(1);
    if (!ConvertIfMidi(o->in, settings, in, converted, reason)) {
      Fail(DisplayName(o->in), reason);
      throw CLI::RuntimeError(1);
    }
    Track t;
    t.keepSystem = o->keepSystem;
    t.w.Tempo(0, kTempo);
    ReadResult r = ReadEventFile(in, [&t](const sontrafile::Record& rec) { t.Add(rec); });
    if (!r.ok) {
      Fail(DisplayName(o->in), r.reason);
      throw CLI::RuntimeError(1);
    }
    // The song ends where the header says, which may lie after the last record (a final
    // delta of the source). A full field (999999) says the song is at least that long: its end
    // stands there when the records end before it, so that converting back gives the field.
    uint64_t end = t.now;
    if (r.headerOk && r.header.length > end) end = r.header.length;
    t.w.EndOfTrack(t.Delta(end));
    smfwriter::Bytes file = smfwriter::HeaderChunk(0, 1, kDivision);
    smfwriter::AppendTrackChunk(file, t.w.Pending());
    if (!out.Write(file.data(), file.size(), reason) || !out.Commit(reason)) {
      Fail(DisplayName(o->out, true), reason);
      throw CLI::RuntimeError(1);
    }
  });
}

}  // namespace snt
