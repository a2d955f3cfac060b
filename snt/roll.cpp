// snt roll: a piano-roll picture of an event file, as a PNG.
//
// The file is read twice, record by record (roll_passes): the first pass finds the song's end
// and the keys in the window, the second draws the song in parts side by side, each on a thread
// of its own, into the picture (roll_draw). A MIDI file (or standard input) is converted first,
// into an unnamed temporary file, by the same core as `snt convert`.
//
// Here: the command, and a roll's steps from the input to the PNG written.
#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/filenames.h"
#include "midi/converter.h"
#include "snt/app.h"
#include "snt/commands.h"
#include "snt/roll_draw.h"
#include "snt/roll_internal.h"
#include "snt/roll_passes.h"
#include "snt/sntio.h"

namespace snt {

namespace roll {

namespace {

// Whether the file begins as a MIDI file does (or as a RIFF file, which may hold one).
bool StartsAsMidi(const std::string& path) {
  Input probe;
  std::string reason;
  uint8_t head[4];
  if (!probe.Open(path, reason) || probe.ReadFull(head, sizeof head, reason) != 4) return false;
  return std::memcmp(head, "MThd", 4) == 0 || std::memcmp(head, "RIFF", 4) == 0;
}

struct Options {
  std::string in, out;
  int width = 1200, height = 480;
  double from = 0, to = 0;
  bool fromGiven = false, toGiven = false;  // --from, --to given
  std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
};

// Opens path for both passes.
bool OpenBoth(const std::string& path, Passes& p, std::string& reason) {
  if (!p.first.Open(path, reason)) return false;
  p.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (p.fd < 0 || fstat(p.fd, &st) != 0) {
    reason = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  if (st.st_dev != p.first.Device() || st.st_ino != p.first.Inode()) {
    reason = "the file was replaced while it was opened";
    return false;
  }
  return true;
}

// Opens the event file for both passes: a MIDI file (or standard input) is converted into an
// unnamed file first, which vanishes once the passes have it open.
bool OpenPasses(const Options& o, int compliancy, Passes& p, std::string& name,
                std::string& reason) {
  name = DisplayName(o.in);
  const bool fromStdin = o.in == "-";
  if (!fromStdin && !filenames::MatchesPattern("*.mid", o.in.substr(o.in.rfind('/') + 1)) &&
      !StartsAsMidi(o.in))
    return OpenBoth(o.in, p, reason);

  UnnamedFile copy, converted;
  bool ok = true;
  std::string input = o.in;
  if (fromStdin) {
    ok = CopyStandardInput(copy, reason);
    input = copy.Path();
  }
  std::string events = input;
  if (ok && (!fromStdin || StartsAsMidi(input))) {
    // (System exclusives stay: they do not show anyway.)
    midifile::Settings settings;
    settings.compliancy = static_cast<midifile::Compliancy>(compliancy);
    ok = ConvertToUnnamed(input, settings, converted, reason);
    events = converted.Path();
  }
  return ok && OpenBoth(events, p, reason);
}

// Lets go of the font caches that cairo and fontconfig keep for the whole process, once every
// picture is gone, so that a leak checker sees only leaks of our own.
struct FontCaches {
  FontCaches() = default;
  FontCaches(const FontCaches&) = delete;
  FontCaches& operator=(const FontCaches&) = delete;
  ~FontCaches() {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

// The picture's title: the input's file name.
std::string Title(const std::string& in) {
  if (in == "-") return DisplayName(in);
  const std::string name = in.substr(in.find_last_of('/') + 1);
  return name.empty() ? in : name;
}

// Why no picture was made: the name the message is about (the input's or the picture's), and
// why.
struct Failure {
  std::string name, reason;

  bool Set(std::string about, std::string why) {
    name = std::move(about);
    reason = std::move(why);
    return false;
  }
};

// The part of the song the options show; its end, unless given, is the song's (SettleWindow).
Window WindowOf(const Options& o) {
  Window win;
  win.from = static_cast<uint64_t>(std::llround(o.from * sontrafile::kUnitsPerSecond));
  win.toGiven = o.toGiven;
  if (o.toGiven) win.to = static_cast<uint64_t>(std::llround(o.to * sontrafile::kUnitsPerSecond));
  return win;
}

// Ends the window at the song's end where no end was given; false, with the reason, when the
// window would begin after the song's end.
bool SettleWindow(const Options& o, uint64_t end, Window& win, std::string& reason) {
  if (win.toGiven) return true;
  if (o.fromGiven && win.from >= end && end > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "--from %.3f s lies after the song's end (%.3f s)", o.from,
                  Seconds(end));
    reason = text;
    return false;
  }
  // An empty song still gets a second of axis.
  win.to = std::max(end, win.from + sontrafile::kUnitsPerSecond);
  return true;
}

// Draws the frame around the notes: the title, the key rows and the drum lane of the keys the
// window holds, the change lane and the axis.
void DrawFrame(Roll& roll, const Options& o, const Window& win, const Extent& e) {
  int low = 0, high = 0;
  KeyRange(e, low, high);
  roll.Frame(Title(o.in), win, low, high, e.highKey >= 0, DrumKeys(e));
}

// Draws the notes and changes in the window: the second pass, on a thread for each core.
bool DrawNotes(Roll& roll, const Options& o, const Window& win, const Passes& p,
               const FirstPass& first, std::string& reason) {
  roll.BeginNotes();
  if (!DrawSecondPass(roll, win, p, first, std::max(1u, std::thread::hardware_concurrency()),
                      static_cast<size_t>(o.width) * o.height * sizeof(uint32_t), reason))
    return false;
  roll.EndNotes();
  return true;
}

// A roll from the input to the PNG in place, step by step; false, with the failure, at the
// first step that fails.
bool MakeRoll(const Options& o, int compliancy, Program& program, Failure& f) {
  const std::string picture = DisplayName(o.out, true);
  std::string name, reason;
  Passes p;
  if (!OpenPasses(o, compliancy, p, name, reason)) return f.Set(name, reason);
  Output out(program);
  if (!out.Open(o.out, p.first, reason)) return f.Set(picture, reason);
  Window win = WindowOf(o);
  FirstPass first;
  if (!ReadFirstPass(p, win, first)) return f.Set(name, first.read.reason);
  if (!SettleWindow(o, first.extent.end, win, reason)) return f.Set(name, reason);
  Roll roll(o.width, o.height);
  if (!roll.Ok()) return f.Set(picture, "cannot make a picture of that size");
  DrawFrame(roll, o, win, first.extent);
  if (!DrawNotes(roll, o, win, p, first, reason)) return f.Set(name, reason);
  roll.Legend();
  if (!roll.Ok()) return f.Set(picture, "cannot draw the picture");
  if (!roll.Write(out, reason) || !out.Commit(reason)) return f.Set(picture, reason);
  return true;
}

void Run(const Options& o, Program& program) {
  const FontCaches caches;  // first made, last gone
  const int compliancy = OptionValue(midifile::Option::kCompliancy, o.compliancy);
  if (o.fromGiven && o.toGiven && o.from >= o.to)
    throw CLI::ValidationError("--to", "must be later than --from");
  Failure f;
  if (!MakeRoll(o, compliancy, program, f)) {
    Fail(f.name, f.reason);
    throw CLI::RuntimeError(1);
  }
}

}  // namespace

}  // namespace roll

void AddRoll(CLI::App& app, Program& program) {
  auto o = std::make_shared<roll::Options>();
  CLI::App* cmd = app.add_subcommand(
      "roll",
      "draw a piano-roll picture (PNG) of an event file or a MIDI file: time across, pitch up,\n"
      "one colour per channel, velocity as brightness, drums by name, program and control\n"
      "changes below");
  cmd->add_option("input", o->in, "event file, or MIDI file (*.mid); - for standard input")
      ->required();
  cmd->add_option("output", o->out,
                  "PNG file to write (- for standard output); default the input's name with "
                  ".png, beside it");
  cmd->add_option("--width", o->width, "picture width in pixels; default 1200")
      ->check(CLI::Range(roll::kMinWidth, roll::kMaxSide));
  cmd->add_option("--height", o->height, "picture height in pixels; default 480")
      ->check(CLI::Range(roll::kMinHeight, roll::kMaxSide));
  CLI::Option* from =
      cmd->add_option("--from", o->from, "start of the window, in seconds; default 0")
          ->check(Finite())
          ->check(CLI::NonNegativeNumber);
  CLI::Option* to = cmd->add_option("--to", o->to, "end of the window, in seconds; default the end")
                        ->check(Finite())
                        ->check(CLI::PositiveNumber);
  cmd->add_option("--compliancy", o->compliancy,
                  "for a MIDI input: none, gm, gs or xg (or 0-3), as snt convert; default gm");
  cmd->footer(
      "DESCRIPTION\n"
      "  The file's name stands at the top, above a legend of the channels drawn. Time runs\n"
      "  left to right over a seconds axis; pitch runs upwards over whole octaves around the\n"
      "  keys played (at least two), with a line and a label at every C (C4 is key 60). Each\n"
      "  note is a bar in its channel's colour, the brighter the harder it was struck. The\n"
      "  drums (channel 10) have a lane of their own below the notes: a row for each drum\n"
      "  sound played, named by the General MIDI percussion map (35 Acoustic Bass Drum to 81\n"
      "  Open Triangle; other keys by number). The lane below has a tick for every program\n"
      "  change (full height) and control change (lower half).\n"
      "  A note on with velocity 0 ends a note, as a note off does; a note still on at the end\n"
      "  lasts to the end of the song (the last record, or the header's length if later).\n"
      "  Compressed event files are read as they are. A MIDI file is converted first, as\n"
      "  snt convert would, into a temporary file that vanishes afterwards. The picture is\n"
      "  written as every snt output is: it takes its name only once complete.\n"
      "EXIT STATUS\n"
      "  0 the picture was written; 1 the input could not be read or the picture not written\n"
      "  (one line on stderr, no file left); 2 a usage error.\n"
      "EXAMPLES\n"
      "  snt roll song.snt                          (writes song.png)\n"
      "  snt roll --width 800 --height 300 --from 30 --to 60 song.mid part.png");
  cmd->callback([o, from, to, &program] {
    // Named as snt convert names its outputs: the input's name, its extension replaced.
    if (o->out.empty() && o->in == "-")
      throw CLI::ValidationError("output", "standard input has no name to take; name the PNG file");
    if (o->out.empty()) o->out = std::filesystem::path(o->in).replace_extension(".png").string();
    o->fromGiven = from->count() > 0;
    o->toGiven = to->count() > 0;
    roll::Run(*o, program);
  });
}

}  // namespace snt
