// midigen: writes Standard MIDI Files for the converter's examples, tests and benchmarks.
//
//   midigen examples DIR
//   midigen big OUT [--format 0|1] [--tracks N] [--events N] [--seed N] [--division N] [--gap N]
//   midigen random OUT [--seed N] [--format 0|1] [--tracks N] [--events N] [--division N]
//                      [--no-sysex]
//
// Every mode is deterministic: the same arguments give the same bytes on every run and every
// platform (the generator carries its own random number source and never reads a clock).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/smfwriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: small, fast and fully specified, so output never depends on the standard
// library's distributions.
struct Rng {
  std::uint64_t state;

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0. The tiny modulo bias does not matter here.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
};

bool writeFile(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "midigen: cannot create %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) std::fprintf(stderr, "midigen: cannot write %s\n", path.c_str());
  return ok && closed;
}

// ---------------------------------------------------------------------------------------------
// Small scores for the example files: events are noted at absolute ticks, then sorted and
// written with delta times. At one tick, note-offs go first, then meta and setup events, then
// note-ons, each group in the order they were added.

enum class Order : std::uint8_t { Off = 0, Setup = 1, On = 2 };

struct ScoreEvent {
  std::uint32_t tick;
  Order order;
  std::uint32_t seq;
  enum class Kind : std::uint8_t { Channel2, Channel3, Tempo, Meta, Sysex } kind;
  std::uint8_t status = 0;
  std::uint8_t d1 = 0;
  std::uint8_t d2 = 0;
  std::uint32_t value = 0;
  Bytes data;
};

class Score {
 public:
  void program(std::uint32_t tick, int ch, int prog) {
    add(tick, Order::Setup, ScoreEvent::Kind::Channel2, 0xC0 | ch, prog, 0);
  }
  void control(std::uint32_t tick, int ch, int cc, int value) {
    add(tick, Order::Setup, ScoreEvent::Kind::Channel3, 0xB0 | ch, cc, value);
  }
  void bend(std::uint32_t tick, int ch, int value14) {
    add(tick, Order::Setup, ScoreEvent::Kind::Channel3, 0xE0 | ch, value14 & 0x7F,
        (value14 >> 7) & 0x7F);
  }
  // offStyle: 0 = note on with velocity 0, otherwise the 8n note-off velocity to use.
  void note(std::uint32_t tick, std::uint32_t length, int ch, int key, int vel, int offStyle) {
    add(tick, Order::On, ScoreEvent::Kind::Channel3, 0x90 | ch, key, vel);
    if (offStyle == 0) {
      add(tick + length, Order::Off, ScoreEvent::Kind::Channel3, 0x90 | ch, key, 0);
    } else {
      add(tick + length, Order::Off, ScoreEvent::Kind::Channel3, 0x80 | ch, key, offStyle);
    }
  }
  void tempo(std::uint32_t tick, std::uint32_t us) {
    ScoreEvent& e = add(tick, Order::Setup, ScoreEvent::Kind::Tempo, 0, 0, 0);
    e.value = us;
  }
  void meta(std::uint32_t tick, std::uint8_t type, Bytes data) {
    ScoreEvent& e = add(tick, Order::Setup, ScoreEvent::Kind::Meta, 0, type, 0);
    e.data = std::move(data);
  }
  void text(std::uint32_t tick, std::uint8_t type, std::string_view s) {
    meta(tick, type, Bytes(s.begin(), s.end()));
  }
  void sysex(std::uint32_t tick, Bytes bodyAfterF0) {
    ScoreEvent& e = add(tick, Order::Setup, ScoreEvent::Kind::Sysex, 0, 0, 0);
    e.data = std::move(bodyAfterF0);
  }

  // Writes the events and an End-of-Track `tail` ticks after the last one.
  void render(smfwriter::TrackWriter& w, std::uint32_t tail) {
    std::stable_sort(events_.begin(), events_.end(), [](const ScoreEvent& a, const ScoreEvent& b) {
      if (a.tick != b.tick) return a.tick < b.tick;
      if (a.order != b.order) return a.order < b.order;
      return a.seq < b.seq;
    });
    std::uint32_t now = 0;
    for (const ScoreEvent& e : events_) {
      const std::uint32_t delta = e.tick - now;
      now = e.tick;
      switch (e.kind) {
        case ScoreEvent::Kind::Channel2:
          w.Channel(delta, e.status, e.d1);
          break;
        case ScoreEvent::Kind::Channel3:
          w.Channel(delta, e.status, e.d1, e.d2);
          break;
        case ScoreEvent::Kind::Tempo:
          w.Tempo(delta, e.value);
          break;
        case ScoreEvent::Kind::Meta:
          w.Meta(delta, e.d1, e.data);
          break;
        case ScoreEvent::Kind::Sysex:
          w.Sysex(delta, e.data);
          break;
      }
    }
    w.EndOfTrack(tail);
  }

 private:
  ScoreEvent& add(std::uint32_t tick, Order order, ScoreEvent::Kind kind, int status, int d1,
                  int d2) {
    ScoreEvent e{tick,
                 order,
                 static_cast<std::uint32_t>(events_.size()),
                 kind,
                 static_cast<std::uint8_t>(status),
                 static_cast<std::uint8_t>(d1),
                 static_cast<std::uint8_t>(d2),
                 0,
                 {}};
    events_.push_back(std::move(e));
    return events_.back();
  }

  std::vector<ScoreEvent> events_;
};

// C major scale up and down in quarter notes, format 0, division 96. Default tempo for the way
// up; a single set-tempo event (160 bpm) at tick 768 turns the way down faster. Note-offs are
// note-ons with velocity 0; every message carries its status byte.
Bytes exampleScale() {
  constexpr std::uint32_t q = 96;
  Score s;
  s.text(0, 0x03, "C major scale");
  s.meta(0, 0x58, {4, 2, 24, 8});
  s.program(0, 0, 0);
  s.control(0, 0, 7, 100);
  s.control(0, 0, 10, 64);
  const int up[] = {60, 62, 64, 65, 67, 69, 71, 72};
  const int down[] = {71, 69, 67, 65, 64, 62, 60};
  std::uint32_t t = 0;
  for (int k : up) {
    s.note(t, q, 0, k, 100, 0);
    t += q;
  }
  s.tempo(t, 375000);
  for (int k : down) {
    s.note(t, q, 0, k, 90, 0);
    t += q;
  }
  smfwriter::TrackWriter w(false);
  s.render(w, 0);
  Bytes file = smfwriter::HeaderChunk(0, 1, 96);
  smfwriter::AppendTrackChunk(file, w.Pending());
  return file;
}

// An eight-bar waltz in 3/4 (format 0, division 192, 100 bpm) on three channels: melody,
// bass on the downbeat and chords on beats two and three with the sustain pedal. Written with
// running status throughout, note-offs as velocity-0 note-ons, so long runs carry no status.
Bytes exampleWaltz() {
  constexpr std::uint32_t q = 192;
  constexpr std::uint32_t bar = 3 * q;
  Score s;
  s.text(0, 0x03, "Little waltz");
  s.meta(0, 0x58, {3, 2, 24, 8});
  s.meta(0, 0x59, {0, 0});  // C major
  s.tempo(0, 600000);
  s.program(0, 0, 0);
  s.program(0, 1, 32);
  s.program(0, 2, 0);
  s.control(0, 2, 7, 80);
  struct MelodyNote {
    int key;
    std::uint32_t beats;
  };
  const MelodyNote melody[] = {{64, 2}, {67, 1}, {72, 3}, {71, 1}, {69, 1}, {67, 1}, {69, 3},
                               {65, 2}, {69, 1}, {74, 3}, {72, 1}, {71, 1}, {74, 1}, {72, 3}};
  std::uint32_t t = 0;
  for (const MelodyNote& n : melody) {
    s.note(t, n.beats * q - 12, 0, n.key, 96, 0);
    t += n.beats * q;
  }
  const int bass[] = {36, 33, 43, 41, 41, 38, 43, 36};
  const std::array<std::array<int, 3>, 8> chords{{{60, 64, 67},
                                                  {57, 60, 64},
                                                  {59, 62, 67},
                                                  {57, 60, 65},
                                                  {57, 60, 65},
                                                  {57, 62, 65},
                                                  {59, 62, 65},
                                                  {60, 64, 67}}};
  for (std::uint32_t b = 0; b < 8; ++b) {
    const std::uint32_t start = b * bar;
    s.note(start, q * 2, 1, bass[b], 100, 0);
    s.control(start + q, 2, 64, 127);
    for (std::uint32_t beat = 1; beat < 3; ++beat) {
      for (int k : chords[b]) s.note(start + beat * q, q - 24, 2, k, 70, 0);
    }
    s.control(start + bar - 4, 2, 64, 0);
  }
  s.bend(7 * bar, 0, 0x2000 + 600);
  s.bend(7 * bar + q, 0, 0x2000);
  smfwriter::TrackWriter w(true);
  s.render(w, 0);
  Bytes file = smfwriter::HeaderChunk(0, 1, 192);
  smfwriter::AppendTrackChunk(file, w.Pending());
  return file;
}

// Format 1, division 480: a conductor track with 120 bpm that changes to 140 bpm at bar 5, then
// melody, bass and drums in tracks of their own. Note-offs are 8n messages here.
Bytes exampleTwoTracksTempo() {
  constexpr std::uint32_t q = 480;
  constexpr std::uint32_t bar = 4 * q;
  constexpr std::uint32_t bars = 8;
  Bytes file = smfwriter::HeaderChunk(1, 4, 480);

  {
    Score s;
    s.text(0, 0x03, "Two Tracks Tempo");
    s.meta(0, 0x58, {4, 2, 24, 8});
    s.tempo(0, 500000);
    s.text(4 * bar, 0x06, "faster");
    s.tempo(4 * bar, 428571);
    smfwriter::TrackWriter w(false);
    s.render(w, bars * bar - 4 * bar);
    smfwriter::AppendTrackChunk(file, w.Pending());
  }
  {
    Score s;
    s.text(0, 0x03, "Melody");
    s.program(0, 0, 73);
    s.control(0, 0, 7, 110);
    // A four-bar tune in G, played twice: the first time it stops on A, the second on G.
    struct MelodyNote {
      int key;  // 0: rest
      std::uint32_t eighths;
    };
    const MelodyNote phrase[] = {{67, 2}, {71, 1}, {74, 1}, {71, 2}, {72, 2},
                                 {74, 1}, {76, 1}, {74, 2}, {72, 2}, {71, 2},
                                 {69, 2}, {67, 1}, {69, 1}, {71, 2}, {69, 2}};
    const MelodyNote endings[2][2] = {{{69, 4}, {0, 4}}, {{67, 6}, {0, 2}}};
    std::uint32_t t = 0;
    for (int rep = 0; rep < 2; ++rep) {
      std::vector<MelodyNote> notes(std::begin(phrase), std::end(phrase));
      notes.insert(notes.end(), std::begin(endings[rep]), std::end(endings[rep]));
      for (const MelodyNote& n : notes) {
        const std::uint32_t d = n.eighths * q / 2;
        if (n.key != 0) s.note(t, d - 20, 0, n.key, 100, 64);
        t += d;
      }
    }
    smfwriter::TrackWriter w(false);
    s.render(w, 0);
    smfwriter::AppendTrackChunk(file, w.Pending());
  }
  {
    Score s;
    s.text(0, 0x03, "Bass");
    s.program(0, 1, 33);
    s.control(0, 1, 10, 40);
    const int roots[] = {43, 40, 36, 38, 43, 40, 36, 43};
    for (std::uint32_t b = 0; b < bars; ++b) {
      for (std::uint32_t beat = 0; beat < 4; beat += 2) {
        s.note(b * bar + beat * q, q + q / 2, 1, roots[b] + (beat == 2 ? 7 : 0), 90, 64);
      }
    }
    smfwriter::TrackWriter w(false);
    s.render(w, 0);
    smfwriter::AppendTrackChunk(file, w.Pending());
  }
  {
    Score s;
    s.text(0, 0x03, "Drums");
    s.control(0, 9, 7, 100);
    for (std::uint32_t b = 0; b < bars; ++b) {
      for (std::uint32_t e = 0; e < 8; ++e) {
        const std::uint32_t t = b * bar + e * q / 2;
        s.note(t, q / 4, 9, 42, e % 2 == 0 ? 80 : 60, 64);
        if (e == 0 || e == 4) s.note(t, q / 4, 9, 36, 110, 64);
        if (e == 2 || e == 6) s.note(t, q / 4, 9, 38, 100, 64);
      }
    }
    s.note(bars * bar - q / 2, q / 2, 9, 49, 110, 64);
    smfwriter::TrackWriter w(false);
    s.render(w, 0);
    smfwriter::AppendTrackChunk(file, w.Pending());
  }
  return file;
}

// Format 0, division 120: the General MIDI reset message at tick 0, then an organ arpeggio over
// a held bass. Running status is on, so the first channel message after the system-exclusive
// event must carry its status again.
Bytes exampleSysexReset() {
  constexpr std::uint32_t q = 120;
  Score s;
  s.text(0, 0x03, "GM reset then arpeggio");
  s.sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
  s.tempo(0, 500000);
  s.program(q, 0, 19);
  s.program(q, 1, 42);
  s.control(q, 0, 91, 40);
  s.control(q, 0, 7, 100);
  const std::array<std::array<int, 4>, 4> arps{
      {{60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}}};
  const int bass[] = {48, 45, 41, 43};
  std::uint32_t t = 2 * q;
  for (std::size_t c = 0; c < arps.size(); ++c) {
    s.note(t, 4 * q - 10, 1, bass[c], 80, 0);
    for (int rep = 0; rep < 2; ++rep) {
      for (int k : arps[c]) {
        s.note(t, q / 2 - 5, 0, k, 90, 0);
        t += q / 2;
      }
    }
  }
  s.note(t, 2 * q, 0, 60, 90, 0);
  s.note(t, 2 * q, 0, 64, 90, 0);
  s.note(t, 2 * q, 0, 67, 90, 0);
  s.note(t, 2 * q, 1, 48, 80, 0);
  smfwriter::TrackWriter w(true);
  s.render(w, q);
  Bytes file = smfwriter::HeaderChunk(0, 1, q);
  smfwriter::AppendTrackChunk(file, w.Pending());
  return file;
}

// Format 0 with the SMPTE division E728: 25 frames per second, 40 ticks per frame, so one tick
// is one millisecond whatever the tempo. A pentatonic tune in quarter seconds.
Bytes exampleSmpte25() {
  constexpr std::uint32_t beat = 250;  // ms
  Score s;
  s.text(0, 0x03, "SMPTE 25 fps");
  s.meta(0, 0x54, {0x20, 0, 0, 0, 0});  // SMPTE offset 00:00:00:00.00, 25 fps
  s.program(0, 0, 11);
  s.control(0, 0, 7, 100);
  const int tune[] = {69, 72, 74, 76, 79, 76, 74, 72, 69, 67, 69, 72, 69};
  const std::uint32_t len[] = {1, 1, 1, 1, 2, 1, 1, 2, 1, 1, 1, 1, 4};
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < std::size(tune); ++i) {
    s.note(t, len[i] * beat - 30, 0, tune[i], 100, 64);
    t += len[i] * beat;
  }
  smfwriter::TrackWriter w(false);
  s.render(w, 0);
  Bytes file = smfwriter::HeaderChunk(0, 1, 0xE728);
  smfwriter::AppendTrackChunk(file, w.Pending());
  return file;
}

int runExamples(const std::string& dir) {
  const std::pair<const char*, Bytes> files[] = {
      {"SCALE.MID", exampleScale()},
      {"waltz.mid", exampleWaltz()},
      {"Two Tracks Tempo.mid", exampleTwoTracksTempo()},
      {"sysexreset.mid", exampleSysexReset()},
      {"smpte25.mid", exampleSmpte25()},
  };
  for (const auto& [name, data] : files) {
    const std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    if (!writeFile(path, data)) return 1;
    std::printf("%-24s %6zu bytes\n", name, data.size());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Generated material for big and random files.

// One voice of generated music: notes on one channel with up to eight sounding at once, plus
// controllers (7, 10, 64, 91), program changes and pitch bends. It emits exactly `events`
// channel events and keeps only its sounding notes in memory. Voices that share a channel
// (`layer` counts them) play in separate key bands, so no key is struck twice on a channel
// while it sounds, whatever the other voices do.
class Voice {
 public:
  Voice(std::uint64_t seed, std::uint32_t index, std::uint32_t voices, std::uint64_t events,
        std::uint32_t gap)
      : rng_{seed},
        channel_(static_cast<int>(index % 16)),
        left_(events),
        gap_(std::max<std::uint32_t>(gap, 1)) {
    const std::uint32_t layers = (voices + 15) / 16;
    band_ = std::max<std::uint32_t>(kKeys / layers, 1);
    lowKey_ = kLowestKey + ((index / 16) % (kKeys / band_)) * band_;
    polyphony_ = std::min<std::size_t>(offs_.size(), band_);
    nextOn_ = rng_.below(gap_);
  }

  bool done() const { return left_ == 0; }

  // Tick of the event that `emit` would write next.
  std::uint32_t nextTick() const { return takeOff() ? offs_[earliestOff()].tick : nextOn_; }

  // Writes the next event with the delta from `now` (which must not lie after nextTick()).
  void emit(smfwriter::TrackWriter& w, std::uint32_t now) {
    const std::uint32_t tick = nextTick();
    const std::uint32_t delta = tick - now;
    --left_;
    if (takeOff()) {
      const std::size_t i = earliestOff();
      const Sounding n = offs_[i];
      offs_[i] = offs_[--count_];
      // An off taken early (voice full) holds back the next start, so time never runs backwards.
      nextOn_ = std::max(nextOn_, n.tick);
      if (n.hardOff) {
        w.Channel(delta, 0x80 | channel_, n.key, 64);
      } else {
        w.Channel(delta, 0x90 | channel_, n.key, 0);
      }
      return;
    }
    const std::uint32_t roll = rng_.below(1000);
    if (left_ >= count_ + 1 && roll < 900 && count_ < polyphony_) {
      const std::uint8_t key = freshKey();
      static constexpr std::uint32_t kLengths[] = {1, 2, 2, 3, 4, 4, 6, 8};
      const std::uint32_t length = gap_ * kLengths[rng_.below(8)] / 2 + 1;
      offs_[count_++] = Sounding{tick + length, key, rng_.chance(15)};
      w.Channel(delta, 0x90 | channel_, key, static_cast<std::uint8_t>(rng_.range(40, 120)));
    } else if (roll < 950) {
      static constexpr std::uint8_t kControllers[] = {7, 10, 64, 91};
      const std::uint8_t cc = kControllers[rng_.below(4)];
      const std::uint8_t value = cc == 64 ? (rng_.chance(50) ? 127 : 0) : rng_.below(128);
      w.Channel(delta, 0xB0 | channel_, cc, value);
    } else if (roll < 955) {
      w.Channel(delta, 0xC0 | channel_, static_cast<std::uint8_t>(rng_.below(128)));
    } else {
      const std::uint32_t bend = rng_.range(0x1000, 0x3000);
      w.Channel(delta, 0xE0 | channel_, bend & 0x7F, bend >> 7);
    }
    advanceOn();
  }

 private:
  struct Sounding {
    std::uint32_t tick;
    std::uint8_t key;
    bool hardOff;
  };

  // A pending note-off goes first when it is due, when the voice is full, or when the events
  // left are just enough to end every sounding note.
  bool takeOff() const {
    if (count_ == 0) return false;
    return offs_[earliestOff()].tick <= nextOn_ || count_ == polyphony_ || left_ <= count_;
  }

  std::size_t earliestOff() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < count_; ++i) {
      if (offs_[i].tick < offs_[best].tick) best = i;
    }
    return best;
  }

  std::uint8_t freshKey() {
    for (;;) {
      const auto key = static_cast<std::uint8_t>(rng_.range(lowKey_, lowKey_ + band_ - 1));
      bool sounding = false;
      for (std::size_t i = 0; i < count_; ++i) sounding = sounding || offs_[i].key == key;
      if (!sounding) return key;
    }
  }

  void advanceOn() {
    // A fifth of the starts make chords (delta 0); the rest spread around the mean gap.
    if (!rng_.chance(20)) nextOn_ += rng_.range(gap_ / 2, gap_ + gap_ / 2);
  }

  static constexpr std::uint32_t kLowestKey = 24;
  static constexpr std::uint32_t kKeys = 96;

  Rng rng_;
  int channel_;
  std::uint32_t band_ = kKeys;
  std::uint32_t lowKey_ = kLowestKey;
  std::size_t polyphony_ = 8;
  std::uint64_t left_;
  std::uint32_t gap_;
  std::uint32_t nextOn_ = 0;
  std::array<Sounding, 8> offs_{};
  std::size_t count_ = 0;
};

struct Options {
  std::string mode;
  std::string out;
  int format = 1;
  std::uint32_t tracks = 64;
  std::uint64_t events = 16000000;
  std::uint64_t seed = 1;
  std::uint32_t division = 480;
  std::uint32_t gap = 0;  // 0: an eighth note's ticks divided by four
  bool sysex = true;
  bool tracksGiven = false;
  bool eventsGiven = false;
  bool formatGiven = false;
  bool divisionGiven = false;
};

// Streams a file to disk chunk by chunk; a track's length field is patched when it ends.
class ChunkFile {
 public:
  explicit ChunkFile(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
    if (f_ == nullptr) std::fprintf(stderr, "midigen: cannot create %s\n", path.c_str());
    ok_ = f_ != nullptr;
  }
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile() {
    if (f_ != nullptr) std::fclose(f_);
  }

  bool ok() const { return ok_; }

  void write(std::span<const std::uint8_t> b) {
    if (ok_ && std::fwrite(b.data(), 1, b.size(), f_) != b.size()) fail();
  }

  void beginTrack() {
    if (!ok_) return;
    trackStart_ = std::ftell(f_);
    Bytes head;
    smfwriter::AppendTrackHead(head, 0);
    write(head);
  }

  void drain(smfwriter::TrackWriter& w) {
    w.Drain([this](std::span<const std::uint8_t> b) {
      write(b);
      return ok_;
    });
  }

  void endTrack(smfwriter::TrackWriter& w) {
    drain(w);
    if (!ok_) return;
    if (w.Size() > 0xFFFFFFFFULL) {
      std::fprintf(stderr, "midigen: track longer than 4 GB\n");
      fail();
      return;
    }
    Bytes len;
    smfwriter::AppendBe(len, static_cast<std::uint32_t>(w.Size()), 4);
    if (std::fseek(f_, trackStart_ + 4, SEEK_SET) != 0) return fail();
    write(len);
    if (std::fseek(f_, 0, SEEK_END) != 0) fail();
  }

  bool close() {
    if (f_ != nullptr && std::fclose(f_) != 0) fail();
    f_ = nullptr;
    return ok_;
  }

  long size() { return f_ != nullptr ? std::ftell(f_) : -1; }

 private:
  void fail() {
    if (ok_) std::fprintf(stderr, "midigen: cannot write %s\n", path_.c_str());
    ok_ = false;
  }

  std::string path_;
  std::FILE* f_;
  long trackStart_ = 0;
  bool ok_ = true;
};

constexpr std::size_t kDrainAt = 1 << 20;

// Conductor material: a time signature, a starting tempo and a tempo change every four bars up
// to `endTick`, written into `w` as meta events relative to `now`.
class Conductor {
 public:
  Conductor(std::uint64_t seed, std::uint32_t division, std::uint32_t endTick)
      : rng_{seed}, step_(division * 16), end_(endTick) {}

  bool done() const { return next_ > end_; }
  std::uint32_t nextTick() const { return next_; }

  void emit(smfwriter::TrackWriter& w, std::uint32_t now) {
    if (next_ == 0) w.TimeSignature(0, 4, 2);
    const std::uint32_t us = next_ == 0 ? 500000 : rng_.range(350000, 750000);
    w.Tempo(next_ - now, us);
    next_ += step_;
  }

 private:
  Rng rng_;
  std::uint32_t step_;
  std::uint32_t end_;
  std::uint32_t next_ = 0;
};

int runBig(const Options& o) {
  const std::uint32_t gap = o.gap != 0 ? o.gap : std::max<std::uint32_t>(o.division / 8, 1);
  const std::uint32_t voices = o.format == 0 ? std::max<std::uint32_t>(o.tracks, 1)
                                             : std::max<std::uint32_t>(o.tracks, 2) - 1;
  const std::uint64_t perVoice = o.events / voices;
  const std::uint64_t extra = o.events % voices;
  // About half of a voice's events start something and four fifths of those move on by the
  // mean gap, so a voice spans about 0.4 gaps per event; the tempo track need only cover
  // roughly the same stretch.
  const auto estEnd = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(perVoice * gap * 2 / 5 + gap, 0x0FFFFFFFULL));
  Rng seeds{o.seed};

  ChunkFile file(o.out);
  if (!file.ok()) return 1;
  const std::uint32_t trackCount = o.format == 0 ? 1 : voices + 1;
  file.write(smfwriter::HeaderChunk(static_cast<std::uint16_t>(o.format),
                                    static_cast<std::uint16_t>(trackCount),
                                    static_cast<std::uint16_t>(o.division)));

  if (o.format == 0) {
    std::vector<Voice> vs;
    vs.reserve(voices);
    for (std::uint32_t v = 0; v < voices; ++v) {
      vs.emplace_back(seeds.next(), v, voices, perVoice + (v < extra ? 1 : 0), gap);
    }
    Conductor cond(seeds.next(), o.division, estEnd);
    smfwriter::TrackWriter w(true);
    file.beginTrack();
    w.Text(0, 0x03, "midigen big");
    // Voices by (next tick, index), earliest first; ties go to the lower voice.
    using Entry = std::pair<std::uint32_t, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (std::uint32_t v = 0; v < voices; ++v) {
      if (!vs[v].done()) queue.emplace(vs[v].nextTick(), v);
    }
    std::uint32_t now = 0;
    for (;;) {
      const bool tempoFirst =
          !cond.done() && (queue.empty() || cond.nextTick() <= queue.top().first);
      if (tempoFirst) {
        const std::uint32_t t = cond.nextTick();
        cond.emit(w, now);
        now = t;
      } else if (!queue.empty()) {
        const auto [t, v] = queue.top();
        queue.pop();
        vs[v].emit(w, now);
        now = t;
        if (!vs[v].done()) queue.emplace(vs[v].nextTick(), v);
      } else {
        break;
      }
      if (w.Pending().size() >= kDrainAt) file.drain(w);
    }
    w.EndOfTrack(0);
    file.endTrack(w);
  } else {
    {
      Conductor cond(seeds.next(), o.division, estEnd);
      smfwriter::TrackWriter w(true);
      file.beginTrack();
      w.Text(0, 0x03, "midigen big: tempo");
      std::uint32_t now = 0;
      while (!cond.done()) {
        const std::uint32_t t = cond.nextTick();
        cond.emit(w, now);
        now = t;
      }
      w.EndOfTrack(0);
      file.endTrack(w);
    }
    for (std::uint32_t v = 0; v < voices && file.ok(); ++v) {
      Voice voice(seeds.next(), v, voices, perVoice + (v < extra ? 1 : 0), gap);
      smfwriter::TrackWriter w(true);
      file.beginTrack();
      std::uint32_t now = 0;
      while (!voice.done()) {
        const std::uint32_t t = voice.nextTick();
        voice.emit(w, now);
        now = t;
        if (w.Pending().size() >= kDrainAt) file.drain(w);
      }
      w.EndOfTrack(0);
      file.endTrack(w);
    }
  }
  const long bytes = file.size();
  if (!file.close()) return 1;
  std::printf("%s: format %d, %u track(s), %llu events, division %u, %ld bytes\n", o.out.c_str(),
              o.format, trackCount, static_cast<unsigned long long>(o.events), o.division, bytes);
  return 0;
}

// A small file of random but valid content: every kind of channel message (with controllers the
// converter keeps and drops), system-exclusive events, text, tempo and other meta events,
// running status switched on and off within the track, and delta times from 0 up to
// three-byte values. Tempo changes stay in the first track. Notes are paired so no key sounds twice
// on a channel at once.
int runRandom(Options o) {
  Rng rng{o.seed * 0x2545F4914F6CDD1DULL + 7};
  if (!o.formatGiven) o.format = rng.chance(50) ? 0 : 1;
  if (!o.tracksGiven) o.tracks = o.format == 0 ? 1 : rng.range(2, 5);
  if (o.format == 0) o.tracks = 1;
  if (!o.eventsGiven) o.events = rng.range(20, 400);
  if (!o.divisionGiven) {
    static constexpr std::uint32_t kDivisions[] = {96, 120, 192, 240, 384, 480, 960, 0xE728};
    o.division = kDivisions[rng.below(8)];
  }
  Bytes file = smfwriter::HeaderChunk(static_cast<std::uint16_t>(o.format),
                                      static_cast<std::uint16_t>(o.tracks),
                                      static_cast<std::uint16_t>(o.division));
  const std::uint64_t perTrack = std::max<std::uint64_t>(o.events / o.tracks, 1);
  for (std::uint32_t tr = 0; tr < o.tracks; ++tr) {
    smfwriter::TrackWriter w(rng.chance(50));
    if (rng.chance(60)) w.Text(0, 0x03, "random track " + std::to_string(tr + 1));
    if (tr == 0 && rng.chance(70)) w.Tempo(0, rng.range(250000, 1000000));
    // Sounding notes: (channel << 7 | key) with the tick at which they end.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sounding;
    std::uint32_t now = 0;
    std::uint32_t last = 0;  // tick of the last event written
    const int base = static_cast<int>(rng.below(16));
    for (std::uint64_t e = 0; e < perTrack; ++e) {
      if (rng.chance(3)) w.SetRunningStatus(rng.chance(50));
      // Next tick: often the same, usually small, rarely very large.
      const std::uint32_t r = rng.below(100);
      now += r < 30 ? 0 : r < 85 ? rng.below(120) : rng.below(2000);
      if (rng.chance(1) && rng.chance(50)) now += rng.range(16384, 20000);
      // End the notes that are due first.
      std::sort(sounding.begin(), sounding.end(),
                [](const auto& a, const auto& b) { return a.second < b.second; });
      while (!sounding.empty() && sounding.front().second <= now) {
        const auto [ck, t] = sounding.front();
        sounding.erase(sounding.begin());
        const auto ch = static_cast<std::uint8_t>(ck >> 7);
        if (rng.chance(50)) {
          w.Channel(t - last, 0x90 | ch, ck & 0x7F, 0);
        } else {
          w.Channel(t - last, 0x80 | ch, ck & 0x7F, static_cast<std::uint8_t>(rng.below(128)));
        }
        last = t;
      }
      const std::uint32_t delta = now - last;
      last = now;
      const auto ch = static_cast<std::uint8_t>(rng.chance(80) ? base : rng.below(16));
      const std::uint32_t kind = rng.below(100);
      if (kind < 55) {
        const auto key = static_cast<std::uint8_t>(rng.below(128));
        const std::uint32_t ck = (static_cast<std::uint32_t>(ch) << 7) | key;
        const bool busy = std::any_of(sounding.begin(), sounding.end(),
                                      [ck](const auto& s) { return s.first == ck; });
        if (busy) {
          w.Channel(delta, 0xA0 | ch, key, static_cast<std::uint8_t>(rng.below(128)));
        } else {
          w.Channel(delta, 0x90 | ch, key, static_cast<std::uint8_t>(rng.range(1, 127)));
          sounding.emplace_back(ck, now + rng.range(0, 800));
        }
      } else if (kind < 75) {
        static constexpr std::uint8_t kControllers[] = {0,   1,   6,   7,   10, 11,  32, 38,
                                                        64,  65,  71,  74,  91, 93,  98, 99,
                                                        100, 101, 121, 123, 2,  120, 127};
        w.Channel(delta, 0xB0 | ch, kControllers[rng.below(std::size(kControllers))],
                  static_cast<std::uint8_t>(rng.below(128)));
      } else if (kind < 80) {
        w.Channel(delta, 0xC0 | ch, static_cast<std::uint8_t>(rng.below(128)));
      } else if (kind < 84) {
        w.Channel(delta, 0xD0 | ch, static_cast<std::uint8_t>(rng.below(128)));
      } else if (kind < 91) {
        w.Channel(delta, 0xE0 | ch, static_cast<std::uint8_t>(rng.below(128)),
                  static_cast<std::uint8_t>(rng.below(128)));
      } else if (kind < 94 && o.sysex) {
        Bytes body;
        const std::uint32_t n = rng.range(1, 40);
        for (std::uint32_t i = 0; i < n; ++i) body.push_back(rng.below(128));
        body.push_back(0xF7);
        w.Sysex(delta, body);
      } else if (kind < 97 && tr == 0) {
        w.Tempo(delta, rng.range(200000, 1200000));
      } else {
        static constexpr std::uint8_t kTexts[] = {0x01, 0x03, 0x05, 0x06};
        w.Text(delta, kTexts[rng.below(4)], "t" + std::to_string(rng.below(1000)));
      }
    }
    std::sort(sounding.begin(), sounding.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [ck, t] : sounding) {
      w.Channel(t - last, 0x80 | (ck >> 7), ck & 0x7F, 64);
      last = t;
    }
    w.EndOfTrack(rng.below(200));
    smfwriter::AppendTrackChunk(file, w.Pending());
  }
  if (!writeFile(o.out, file)) return 1;
  std::printf("%s: format %d, %u track(s), division %u, %zu bytes\n", o.out.c_str(), o.format,
              o.tracks, o.division, file.size());
  return 0;
}

void usage() {
  std::fputs(
      "usage: midigen examples DIR\n"
      "       midigen big OUT [--format 0|1] [--tracks N] [--events N] [--seed N]\n"
      "                       [--division N] [--gap TICKS]\n"
      "       midigen random OUT [--seed N] [--format 0|1] [--tracks N] [--events N]\n"
      "                          [--division N] [--no-sysex]\n"
      "\n"
      "examples  writes the small example songs into DIR (which must exist)\n"
      "big       a large file written in constant memory; --tracks counts every track chunk\n"
      "          (format 1: one tempo track and N-1 note tracks); format 0 interleaves N voices\n"
      "          in one track. --events counts the channel events of all voices (default\n"
      "          64 tracks, 16000000 events, division 480, mean gap division/8 ticks)\n"
      "random    a small random but valid file; a field not given is drawn from the seed\n",
      stderr);
}

bool parseNumber(const char* s, std::uint64_t& v) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(s, &end, 0);
  if (end == s || *end != '\0') return false;
  v = n;
  return true;
}

bool parseOptions(int argc, char** argv, Options& o) {
  if (argc < 3) return false;
  o.mode = argv[1];
  o.out = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-sysex") {
      o.sysex = false;
      continue;
    }
    std::uint64_t v = 0;
    if (i + 1 >= argc || !parseNumber(argv[i + 1], v)) {
      std::fprintf(stderr, "midigen: %s needs a number\n", argv[i]);
      return false;
    }
    ++i;
    if (a == "--format" && v <= 1) {
      o.format = static_cast<int>(v);
      o.formatGiven = true;
    } else if (a == "--tracks" && v >= 1 && v <= 65535) {
      o.tracks = static_cast<std::uint32_t>(v);
      o.tracksGiven = true;
    } else if (a == "--events") {
      o.events = v;
      o.eventsGiven = true;
    } else if (a == "--seed") {
      o.seed = v;
    } else if (a == "--division" && v >= 1 && v <= 0xFFFF) {
      o.division = static_cast<std::uint32_t>(v);
      o.divisionGiven = true;
    } else if (a == "--gap" && v >= 1 && v <= 100000) {
      o.gap = static_cast<std::uint32_t>(v);
    } else {
      std::fprintf(stderr, "midigen: bad option %s\n", argv[i - 1]);
      return false;
    }
  }
  if (o.mode == "big" && o.format == 1 && o.tracks < 2) o.tracks = 2;
  if (o.mode == "big" && o.division >= 0x8000) {
    std::fprintf(stderr, "midigen: big files need a ticks-per-quarter division\n");
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  Options o;
  if (argc == 3 && std::string_view(argv[1]) == "examples") return runExamples(argv[2]);
  if (!parseOptions(argc, argv, o)) {
    usage();
    return 2;
  }
  if (o.mode == "big") return runBig(o);
  if (o.mode == "random") return runRandom(o);
  usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "midigen: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "midigen: unexpected failure\n");
  }
  return 1;
}
