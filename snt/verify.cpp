// snt verify: converts a MIDI file and proves the result against the MIDI file itself, read by
// a reader of its own (midi/smfreader) and timed exactly: every message the settings keep must
// be in the event file once, in order, within one time unit of its exact time, and nothing else.
//
// The hidden option --against checks a given event file instead of converting, so that tests
// can hand in a damaged one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/host.h"
#include "midi/converter.h"
#include "midi/smfreader.h"
#include "platform/dosdir.h"
#include "platform/hostfs.h"
#include "snt/commands.h"
#include "snt/sntio.h"
#include "snt/verify_rules.h"

namespace snt {

namespace {

using smfreader::EventKind;
using smfreader::ExactTime;
using Bytes = std::vector<uint8_t>;

using verify_rules::ControllerKept;
using verify_rules::kGS;
using verify_rules::kNone;
using verify_rules::kXG;

constexpr size_t kSysexKept = 253;  // the converter keeps F0 and 251 data bytes, then F7
constexpr size_t kMismatchesShown = 10;
constexpr size_t kLookAhead = 32;  // how far a lost message is searched for, to resynchronise

struct Settings {
  int compliancy = 1;
  bool filter = false;
};

// The kinds a report counts.
const char* KindName(const Bytes& m) {
  const uint8_t s = m[0];
  if (s == 0xF0) return "sysex";
  switch (s >> 4) {
    case 0x8:
      return "note_off";
    case 0x9:
      return "note_on";
    case 0xB:
      return "controller";
    case 0xC:
      return "program_change";
    case 0xE:
      return "pitch_bend";
    default:
      return "other";
  }
}

std::string Hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size() && i < 8; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  if (b.size() > 8) out += " ... (" + std::to_string(b.size()) + " bytes)";
  return out;
}

struct Expected {
  Bytes bytes;
  uint32_t track = 0;
  uint64_t tick = 0;  // on the song's time line
  ExactTime time;
};

struct Found {
  Bytes bytes;  // the status always stands, running status resolved
  uint64_t time = 0;
};

// What the settings make of one event: false when they drop it.
bool Shape(const smfreader::Event& e, const Settings& s, Bytes& out) {
  out = e.bytes;
  switch (e.kind) {
    case EventKind::kMeta:
    case EventKind::kEscape:
      return false;
    case EventKind::kSysex:
      if (s.filter) return false;
      if (out.size() > kSysexKept) {
        out.resize(kSysexKept);
        out.back() = 0xF7;
      }
      return true;
    case EventKind::kChannel: {
      const uint8_t kind = out[0] >> 4, channel = out[0] & 0x0F;
      if (kind == 0x9 && s.compliancy == kNone && out[2] == 0) {
        out[0] = 0x80 | channel;
        out[2] = 0x40;
      }
      if (kind == 0xB) {
        if (!ControllerKept(s.compliancy, out[1])) return false;
        if ((out[1] == 0 || out[1] == 32) && s.compliancy != kGS && s.compliancy != kXG) out[2] = 0;
      }
      return true;
    }
    default:
      return true;
  }
}

std::vector<Expected> ExpectedMessages(const smfreader::MidiFile& f, const Settings& s) {
  std::vector<Expected> out;
  const bool formatOne = f.format > 0;
  for (const smfreader::Event& e : f.events) {
    if (formatOne && e.afterEndOfTrack) continue;
    Expected x;
    if (!Shape(e, s, x.bytes)) continue;
    x.track = e.track;
    x.tick = smfreader::SongTick(f, e);
    out.push_back(std::move(x));
  }
  // The merge of a format-1 file: by tick, equal ticks in track order (file order is track
  // order, so a stable sort keeps it).
  if (formatOne)
    std::stable_sort(out.begin(), out.end(),
                     [](const Expected& a, const Expected& b) { return a.tick < b.tick; });
  smfreader::Timeline timeline = smfreader::TimelineOf(f);
  for (Expected& x : out) x.time = timeline.At(x.tick);
  return out;
}

struct Report {
  std::string name;
  std::string failure;  // the check could not be made
  size_t expected = 0, found = 0, mismatches = 0;
  std::map<std::string, uint64_t> matched;  // by kind
  double largest = 0.0;                     // units, signed: found - exact
  std::vector<std::string> shown;

  bool Ok() const { return failure.empty() && mismatches == 0; }
  void Mismatch(std::string text) {
    ++mismatches;
    if (shown.size() < kMismatchesShown) shown.push_back(std::move(text));
  }
};

std::string Units(double u) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", u);
  return buf;
}

std::string Where(const Expected& x) {
  return "track " + std::to_string(x.track) + " tick " + std::to_string(x.tick) + ", exact " +
         Units(x.time.Units()) + " units";
}

void Missing(const Expected& x, Report& r) {
  r.Mismatch("missing " + std::string(KindName(x.bytes)) + " " + Hex(x.bytes) + " (" + Where(x) +
             ")");
}

void Extra(const Found& f, Report& r) {
  r.Mismatch("extra " + std::string(KindName(f.bytes)) + " " + Hex(f.bytes) + " at " +
             std::to_string(f.time) + " units");
}

// How many stray data bytes from want[i] on a found message stands for: the converter copies a
// data byte that has no status of its own (after a meta event, say) as it is, so that in the
// event file it reads as running status of the channel message before it. 0 when got is no
// such message.
size_t StrayBytesAsRunningStatus(const std::vector<Expected>& want, size_t i, const Found& got) {
  const Bytes& g = got.bytes;
  if (g.size() < 2 || g[0] < 0x80 || g[0] >= 0xF0) return 0;
  size_t n = 0;
  while (n + 1 < g.size() && i + n < want.size() && want[i + n].bytes.size() == 1 &&
         want[i + n].bytes[0] == g[n + 1] && g[n + 1] < 0x80)
    ++n;
  return n + 1 == g.size() ? n : 0;
}

void Compare(const std::vector<Expected>& want, const std::vector<Found>& got, Report& r) {
  r.expected = want.size();
  r.found = got.size();
  // An expected message found: in time, or a mismatch by how far off.
  auto pair = [&r](const Expected& x, const Found& f) {
    const double dev = smfreader::Deviation(f.time, x.time);
    if (std::fabs(dev) > std::fabs(r.largest)) r.largest = dev;
    if (smfreader::Within(f.time, x.time, 1))
      ++r.matched[KindName(x.bytes)];
    else
      r.Mismatch(std::string(KindName(x.bytes)) + " " + Hex(x.bytes) + " at " +
                 std::to_string(f.time) + " units, off by " + Units(dev) + " (" + Where(x) + ")");
  };
  size_t i = 0, j = 0;
  while (i < want.size() || j < got.size()) {
    if (i < want.size() && j < got.size()) {
      if (want[i].bytes == got[j].bytes) {
        pair(want[i++], got[j++]);
        continue;
      }
      if (size_t n = StrayBytesAsRunningStatus(want, i, got[j]); n > 0) {
        while (n-- > 0) pair(want[i++], got[j]);
        ++j;
        continue;
      }
    }
    if (i >= want.size()) {
      Extra(got[j++], r);
      continue;
    }
    if (j >= got.size()) {
      Missing(want[i++], r);
      continue;
    }
    // Which side lost messages: the nearer resynchronisation decides.
    size_t extra = kLookAhead + 1, missing = kLookAhead + 1;
    for (size_t k = 1; k <= kLookAhead && j + k < got.size(); ++k)
      if (got[j + k].bytes == want[i].bytes) {
        extra = k;
        break;
      }
    for (size_t k = 1; k <= kLookAhead && i + k < want.size(); ++k)
      if (want[i + k].bytes == got[j].bytes) {
        missing = k;
        break;
      }
    if (missing <= kLookAhead && missing <= extra) {
      Missing(want[i++], r);
    } else if (extra <= kLookAhead) {
      Extra(got[j++], r);
    } else {
      Missing(want[i++], r);
      Extra(got[j++], r);
    }
  }
}

bool ReadWholeFile(const std::string& path, Bytes& out, std::string& reason) {
  Input in;
  if (!in.Open(path, reason)) return false;
  uint8_t buf[1 << 16];
  for (;;) {
    long n = in.Read(buf, sizeof buf, reason);
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

// The messages of an event file, plain or compressed.
bool FoundMessages(const std::string& path, std::vector<Found>& out, std::string& reason) {
  Input in;
  if (!in.Open(path, reason)) return false;
  ReadResult r = ReadEventFile(in, [&out](const sontrafile::Record& rec) {
    sontrafile::MessageSplitter split(rec);
    for (sontrafile::Message m; split.Next(m);) {
      Found f;
      f.time = rec.time;
      if (m.runningStatus) f.bytes.push_back(m.status);
      f.bytes.insert(f.bytes.end(), m.bytes.begin(), m.bytes.end());
      out.push_back(std::move(f));
    }
  });
  if (!r.ok) reason = r.reason;
  return r.ok;
}

// Converts the MIDI file with the converter core into an unnamed file.
bool Convert(const std::string& midi, const Settings& s, UnnamedFile& out, std::string& reason) {
  ConvertSettings settings;
  settings.compliancy = s.compliancy;
  settings.filterSysex = s.filter;
  return ConvertToUnnamed(midi, settings, out, reason);
}

Report Verify(const std::string& midi, const std::string& against, const Settings& s) {
  Report r;
  r.name = DisplayName(midi);
  Bytes bytes;
  smfreader::MidiFile f;
  if (!ReadWholeFile(midi, bytes, r.failure)) return r;
  if (!smfreader::ReadMidiFile(bytes, f, r.failure)) return r;
  std::vector<Found> found;
  if (!against.empty()) {
    if (!FoundMessages(against, found, r.failure))
      r.failure = DisplayName(against) + ": " + r.failure;
  } else {
    UnnamedFile converted;
    if (Convert(midi, s, converted, r.failure)) FoundMessages(converted.Path(), found, r.failure);
  }
  if (!r.failure.empty()) return r;
  Compare(ExpectedMessages(f, s), found, r);
  return r;
}

double Millis(double units) {
  return units * 1000.0 / 1024.0;
}

void PrintText(const Report& r) {
  if (!r.failure.empty()) return;  // on stderr
  std::printf("%s: %s\n", r.name.c_str(),
              r.Ok() ? "ok" : (std::to_string(r.mismatches) + " mismatches").c_str());
  std::printf("  messages: %zu expected, %zu found\n", r.expected, r.found);
  std::string counts;
  for (const auto& [kind, n] : r.matched)
    counts += (counts.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  std::printf("  matched: %s\n", counts.empty() ? "none" : counts.c_str());
  std::printf("  largest deviation: %s units (%s ms)\n", Units(r.largest).c_str(),
              Units(Millis(r.largest)).c_str());
  for (const std::string& m : r.shown) std::printf("  mismatch: %s\n", m.c_str());
}

nlohmann::json ReportJson(const Report& r) {
  nlohmann::json o;
  o["file"] = r.name;
  o["ok"] = r.Ok();
  if (!r.failure.empty()) {
    o["reason"] = r.failure;
    return o;
  }
  o["expected"] = r.expected;
  o["found"] = r.found;
  o["mismatches"] = r.mismatches;
  o["matched"] = r.matched;
  o["largest_deviation_units"] = r.largest;
  o["largest_deviation_ms"] = Millis(r.largest);
  o["first_mismatches"] = r.shown;
  return o;
}

}  // namespace

// The status of a run in which a file could not be checked (and none mismatched).
constexpr int kCouldNotCheck = 3;

void AddVerify(CLI::App& app) {
  struct Options {
    std::vector<std::string> files;
    std::string compliancy = "gm";
    std::string sysex = "keep";
    std::string against;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "verify", "convert MIDI files and check every kept message and its time against the file");
  cmd->add_option("files", o->files, "MIDI files")->required();
  cmd->add_option("--compliancy", o->compliancy, "none, gm, gs or xg (or 0-3); default gm")
      ->check(CLI::IsMember({"none", "gm", "gs", "xg", "0", "1", "2", "3"}));
  cmd->add_option("--sysex", o->sysex, "keep or filter system exclusives; default keep")
      ->check(CLI::IsMember({"keep", "filter"}));
  cmd->add_flag("--json", o->json, "one JSON object per file on standard output");
  // For tests: check this event file (of the one MIDI file given) instead of converting.
  cmd->add_option("--against", o->against)->group("");
  cmd->callback([o] {
    Settings s;
    ParseSetting(o->compliancy, kCompliancyNames, s.compliancy);  // (checked as a member)
    s.filter = o->sysex == "filter";
    if (!o->against.empty() && o->files.size() != 1)
      throw CLI::ValidationError("--against", "takes exactly one MIDI file");
    // 1 is a verdict (a mismatch); a file that could not be checked is 3, never 1.
    bool mismatch = false, unchecked = false;
    for (const std::string& file : o->files) {
      Report r;
      try {
        r = Verify(file, o->against, s);
      } catch (const std::bad_alloc&) {
        r = Report{};
        r.name = DisplayName(file);
        r.failure = "Out of memory";
      }
      if (!r.failure.empty()) Fail(r.name, r.failure);
      if (o->json)
        std::printf("%s\n", JsonText(ReportJson(r)).c_str());
      else
        PrintText(r);
      mismatch = mismatch || (r.failure.empty() && !r.Ok());
      unchecked = unchecked || !r.failure.empty();
    }
    std::fflush(stdout);
    if (mismatch) throw CLI::RuntimeError(1);
    if (unchecked) throw CLI::RuntimeError(kCouldNotCheck);
  });
}

}  // namespace snt
