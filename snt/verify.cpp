// snt verify: converts a MIDI file and proves the result against the MIDI file itself, read by
// a reader of its own (snt/smfreader) and timed exactly: every message the settings keep must
// be in the event file once, in order, within one time unit of its exact time, and nothing else.
//
// Both files are read as streams, side by side on threads of their own, and compared as the
// messages come, range by range of the song on several threads (verify_lanes), with only a few
// ranges of each side at hand: memory stays small whatever the size of the song, and the check
// takes little longer than the conversion. Where the ranges cannot tell (a mismatch at a cut),
// the event file is compared again in one walk.
//
// The hidden option --against checks a given event file instead of converting, so that tests
// can hand in a damaged one; --chunk sets about how many messages a range holds (0: the one
// walk alone), so that tests can cut a small song into many.
//
// Here: the command, and how one file is checked. The pieces: verify_expected (what the MIDI
// file holds), verify_found (what the conversion made), verify_compare (the two paired, in one
// walk or on the lanes), verify_lanes (the ranges and their threads) and verify_report (the
// report's texts), sharing verify_internal.h.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "snt/commands.h"
#include "snt/smfreader.h"
#include "snt/sntio.h"
#include "snt/verify_compare.h"
#include "snt/verify_found.h"
#include "snt/verify_internal.h"
#include "snt/verify_lanes.h"

namespace snt {

namespace verify {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kWholeFile = 8 << 20;  // a MIDI file up to this size is read into memory
constexpr unsigned kOutlineThreads = 8;   // a large file's outline is read on up to so many

// The MIDI file as the check reads it: a small one whole, into memory, sparing its tracks reads
// of their own.
class MidiInput {
 public:
  // False, with the failure, when it cannot be opened or read.
  bool Open(const std::string& path, std::string& failure) {
    if (!file_.Open(path, failure)) return false;
    if (file_.Size() > kWholeFile) return true;
    bytes_.resize(file_.Size());
    const long n = file_.ReadAt(0, bytes_.data(), bytes_.size());
    if (n < 0) {
      failure = file_.Failure();
      return false;
    }
    bytes_.resize(static_cast<size_t>(n));
    memory_ = std::make_unique<smfreader::MemorySource>(bytes_);
    return true;
  }
  smfreader::Source& Source() {
    return memory_ ? static_cast<smfreader::Source&>(*memory_) : file_;
  }
  // How a read of the file failed on the way; empty where none did.
  std::string Failure() const { return file_.Failure(); }

 private:
  smfreader::FileSource file_;
  Bytes bytes_;
  std::unique_ptr<smfreader::MemorySource> memory_;
};

// The outline of the MIDI file, and how reading it ended.
struct OutlineRead {
  smfreader::Outline outline;
  std::string failure;
  bool ok = false, outOfMemory = false;

  void Read(smfreader::Source& source) {
    try {
      ok = smfreader::ReadOutline(source, outline, failure, kOutlineThreads);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  // Once read: false, with r's failure set, when it could not be (memory that ran out is
  // thrown). A failure to read it comes before any other, as it would reading it alone.
  bool Usable(Report& r) const {
    if (outOfMemory) throw std::bad_alloc();
    if (!ok) r.failure = failure;
    return ok;
  }
};

// Checks the event file `against` in place of a conversion.
void CheckAgainst(MidiInput& in, const std::string& against, const Settings& s, Report& r) {
  OutlineRead o;
  o.Read(in.Source());
  if (!o.Usable(r)) return;
  std::string reason;
  if (!CompareWith(against, in.Source(), o.outline, s, r, reason))
    r.failure = DisplayName(against) + ": " + reason;
}

// Converts the MIDI file on a thread of its own and compares its messages as the converter
// makes them (those of a format-0 song once it is complete) on the lanes, the outline read
// meanwhile; where the lanes cannot tell, the event file made is compared in one walk. False
// when no thread can be started.
bool CheckAsConverted(const std::string& midi, MidiInput& in, const Settings& s, Report& r) {
  UnnamedFile converted;
  std::string convertFailure;
  bool convertedOk = false, conversionOutOfMemory = false;
  Lanes lanes(s.chunk);
  FoundChunker chunks(lanes);
  FoundFeed found(&chunks);
  StreamedFile stream(found);
  auto convert = [&] {
    ReadResult read;
    bool failed = false;
    try {
      convertedOk = Convert(midi, s, converted, convertFailure, r.diagnostics, &stream);
      Input file;
      if (!convertedOk || stream.Came()) {
        read = stream.End();
      } else if (file.Open(converted.Path(), read.reason)) {
        read = found.PackFile(file);
      }
    } catch (const std::bad_alloc&) {
      conversionOutOfMemory = failed = true;
    }
    found.Close(std::move(read), failed);
  };
  std::thread converting;
  // However this ends, the comparison is gone before the conversion is waited for.
  struct Joiner {
    FoundFeed& found;
    std::thread& thread;
    ~Joiner() {
      if (!thread.joinable()) return;
      found.Leave();
      thread.join();
    }
  } joiner{found, converting};
  if (!StartThread(converting, convert)) return false;
  OutlineRead o;
  o.Read(in.Source());
  if (!o.Usable(r)) return true;
  const Lanes::Outcome outcome = CompareInLanes(lanes, in.Source(), o.outline, s, r);
  converting.join();
  if (conversionOutOfMemory) throw std::bad_alloc();
  if (!convertedOk) {
    r.failure = convertFailure;
  } else if (outcome == Lanes::kUndecided) {
    Restart(r);
    CompareInOneWalk(converted.Path(), in.Source(), o.outline, s, r, r.failure);
  } else if (!found.Read().ok) {
    r.failure = found.Read().reason;
  }
  return true;
}

// Converts the MIDI file, the outline read meanwhile where a thread can be started, and then
// checks the event file made.
void CheckConverted(const std::string& midi, MidiInput& in, const Settings& s, Report& r) {
  UnnamedFile converted;
  std::string convertFailure;
  bool convertedOk = false;
  OutlineRead o;
  {
    std::jthread outliner;
    try {
      outliner = std::jthread([&] { o.Read(in.Source()); });
    } catch (const std::system_error&) {
      o.Read(in.Source());
    }
    convertedOk = Convert(midi, s, converted, convertFailure, r.diagnostics);
  }
  if (!o.Usable(r)) return;
  if (!convertedOk) {
    r.failure = convertFailure;
  } else {
    CompareWith(converted.Path(), in.Source(), o.outline, s, r, r.failure);
  }
}

}  // namespace

Report Verify(const std::string& midi, const std::string& against, const Settings& s) {
  Report r;
  r.name = DisplayName(midi);
  MidiInput in;
  if (!in.Open(midi, r.failure)) return r;
  if (!against.empty())
    CheckAgainst(in, against, s, r);
  else if (!CheckAsConverted(midi, in, s, r))
    CheckConverted(midi, in, s, r);
  // A read of the MIDI file that failed on the way.
  if (r.failure.empty()) r.failure = in.Failure();
  return r;
}

}  // namespace verify

// The status of a run in which a file could not be checked (and none mismatched).
constexpr int kCouldNotCheck = 3;

void AddVerify(CLI::App& app, Program& program) {
  struct Options {
    std::vector<std::string> files;
    std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
    std::string sysex = DefaultWord(midifile::Option::kSysex);
    std::string against;
    size_t chunk = verify::kChunkMessages;
    bool json = false;
    bool recursive = false;
    bool quiet = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "verify", "convert MIDI files and check every kept message and its time against the file");
  cmd->add_option("files", o->files, "MIDI files, or folders of *.mid files")->required();
  cmd->add_option("--compliancy", o->compliancy, "none, gm, gs or xg (or 0-3); default gm");
  cmd->add_option("--sysex", o->sysex, "keep or filter system exclusives; default keep");
  cmd->add_flag("--json", o->json, "one JSON object per file on standard output");
  cmd->add_flag("-r,--recursive", o->recursive, "descend into subfolders of folder inputs");
  cmd->add_flag("-q,--quiet", o->quiet,
                "only the files that mismatched (and on stderr those not checked); no count");
  // For tests: check this event file (of the one MIDI file given) instead of converting.
  cmd->add_option("--against", o->against)->group("");
  // For tests: messages a chunk of the comparison on threads (0: the comparison in one walk).
  cmd->add_option("--chunk", o->chunk)->group("");
  cmd->footer(
      "DESCRIPTION\n"
      "  Each MIDI file is converted as snt convert would and the result compared with the file\n"
      "  itself: every message the settings keep must be there once, in order, within one time\n"
      "  unit of its exact time, and nothing else. A folder gives its *.mid files (any case),\n"
      "  with -r those of its subfolders too, as snt convert takes them. Each file gets its\n"
      "  verdict: \"NAME: ok\" or \"NAME: N mismatches\" with the details, or one line on stderr\n"
      "  when it could not be checked; several files end with a count of each. With -q only the\n"
      "  files that mismatched are shown, with their details (those that could not be checked\n"
      "  still have their line on stderr), and no count: a run that is all ok prints nothing,\n"
      "  and the exit status tells. -q leaves --json as it is.\n"
      "EXIT STATUS\n"
      "  0 every file matched; 1 any file mismatched; 3 a file could not be checked (unreadable,\n"
      "  not MIDI, out of memory, or a folder without *.mid files) and none mismatched; 2 a\n"
      "  usage error.");
  cmd->callback([o, &program] {
    verify::Settings s;
    s.compliancy = OptionValue(midifile::Option::kCompliancy, o->compliancy);
    s.filter = OptionValue(midifile::Option::kSysex, o->sysex) == 1;
    s.chunk = o->chunk;
    // 1 is a verdict (a mismatch); a file that could not be checked is 3, never 1. The worse
    // verdict wins: a mismatch found stands above a file left unchecked.
    bool mismatch = false, unchecked = false;
    // A folder gives the files snt convert would convert in it.
    std::vector<std::string> paths;
    for (const std::string& arg : o->files) {
      std::string reason;
      std::vector<std::string> found = FilesOf(arg, "*.mid", o->recursive, reason);
      if (found.empty() && reason.empty()) reason = "no *.mid files in the folder";
      if (!reason.empty()) {
        Fail(DisplayName(arg), reason);
        unchecked = true;
      }
      paths.insert(paths.end(), found.begin(), found.end());
    }
    if (!o->against.empty() && (o->files.size() != 1 || paths.size() != 1))
      throw CLI::ValidationError("--against", "takes exactly one MIDI file");
    size_t counts[3] = {};  // ok, mismatched, unchecked
    for (const std::string& file : paths) {
      verify::Report r;
      try {
        r = verify::Verify(file, o->against, s);
      } catch (const std::bad_alloc&) {
        r = verify::Report{};
        r.name = DisplayName(file);
        r.failure = "Out of memory";
      }
      if (!r.failure.empty()) {
        std::fflush(stdout);  // the lines stay in order where both go to one place
        Fail(r.name, r.failure);
      }
      if (o->json)
        std::printf("%s\n", verify::JsonLine(r).c_str());
      else if (!o->quiet || !r.Ok())
        verify::PrintText(r);
      program.CheckText();
      mismatch = mismatch || (r.failure.empty() && !r.Ok());
      unchecked = unchecked || !r.failure.empty();
      ++counts[!r.failure.empty() ? 2 : r.Ok() ? 0 : 1];
    }
    if (!o->json && !o->quiet && paths.size() > 1)
      std::printf("%zu files: %zu ok, %zu with mismatches, %zu not checked\n", paths.size(),
                  counts[0], counts[1], counts[2]);
    std::fflush(stdout);
    if (mismatch) throw CLI::RuntimeError(1);
    if (unchecked) throw CLI::RuntimeError(kCouldNotCheck);
  });
}

}  // namespace snt
