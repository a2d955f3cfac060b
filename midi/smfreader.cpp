#include "midi/smfreader.h"

#include <algorithm>
#include <cstring>

namespace smfreader {
namespace {

constexpr size_t kHeaderChunkSize = 14;  // "MThd", the length and the three words

// The bytes of the MIDI data, read forward. Reading past their end marks them ended and gives
// -1, as often as it is asked.
struct Cursor {
  std::span<const uint8_t> data;
  size_t at = 0;
  bool ended = false;

  int Byte() {
    if (at >= data.size()) {
      ended = true;
      return -1;
    }
    return data[at++];
  }
  // Big-endian, most significant byte first; the end of the data reads as zero bytes.
  uint32_t Big(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint32_t>(std::max(Byte(), 0));
    return v;
  }
  // A variable-length quantity: seven bits a byte, the top bit set on all but the last. Bits
  // above 32 are lost, as they are in the converter.
  uint32_t VarLength() {
    uint32_t v = 0;
    for (;;) {
      int b = Byte();
      if (b < 0) return 0;
      v = v << 7 | static_cast<uint32_t>(b & 0x7F);
      if (!(b & 0x80)) return v;
    }
  }
  bool Take(uint32_t n, std::vector<uint8_t>& out) {
    if (n > data.size() - at) {
      at = data.size();
      ended = true;
      return false;
    }
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at),
               data.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    return true;
  }
};

uint32_t Little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The MIDI data of a file: itself, or the data chunk of a RIFF file of form RMID.
std::span<const uint8_t> MidiData(std::span<const uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "RMID", 4) != 0)
    return file;
  size_t at = 12;
  while (file.size() - at >= 8) {
    const uint32_t length = Little32(file.data() + at + 4);
    const bool data = std::memcmp(file.data() + at, "data", 4) == 0;
    at += 8;
    if (data) return file.subspan(at, std::min<size_t>(length, file.size() - at));
    const uint64_t next = at + uint64_t{length} + (length & 1);  // chunks are padded to even
    if (next > file.size()) break;
    at = static_cast<size_t>(next);
  }
  return {};
}

int DataBytes(uint8_t status) {
  switch (status >> 4) {
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
      return 2;
    case 0xC:
    case 0xD:
      return 1;
    default:
      return 0;
  }
}

// Reads one event into e. False when the data ended inside it: the event is dropped.
bool ReadEvent(Cursor& in, uint8_t& running, uint64_t& tick, Event& e) {
  tick += in.VarLength();
  if (in.ended) return false;
  e.tick = tick;
  int c = in.Byte();
  if (c < 0) return false;
  const bool usesRunning = c < 0x80;
  if (!usesRunning) running = static_cast<uint8_t>(c);
  if (int n = DataBytes(running); n > 0) {
    e.kind = EventKind::kChannel;
    e.bytes.push_back(running);
    // Data bytes are taken as they come, whatever their top bit.
    if (usesRunning) e.bytes.push_back(static_cast<uint8_t>(c));
    while (e.bytes.size() < static_cast<size_t>(n) + 1) {
      int d = in.Byte();
      if (d < 0) return false;
      e.bytes.push_back(static_cast<uint8_t>(d));
    }
    return true;
  }
  switch (c) {
    case 0xFF: {
      e.kind = EventKind::kMeta;
      int type = in.Byte();
      if (type < 0) return false;
      e.metaType = static_cast<uint8_t>(type);
      uint32_t length = in.VarLength();
      return !in.ended && in.Take(length, e.bytes);
    }
    case 0xF0:
    case 0xF7: {
      e.kind = c == 0xF0 ? EventKind::kSysex : EventKind::kEscape;
      if (c == 0xF0) e.bytes.push_back(0xF0);
      uint32_t length = in.VarLength();
      return !in.ended && in.Take(length, e.bytes);
    }
    case 0xF1:
    case 0xF2:
    case 0xF3: {
      e.kind = EventKind::kCommon;
      e.bytes.push_back(static_cast<uint8_t>(c));
      for (int i = 0; i < (c == 0xF2 ? 2 : 1); ++i) {
        int d = in.Byte();
        if (d < 0) return false;
        e.bytes.push_back(static_cast<uint8_t>(d));
      }
      return true;
    }
    case 0xF6:
      e.kind = EventKind::kCommon;
      break;
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
      e.kind = EventKind::kRealTime;
      break;
    default:  // F4, F5, F9, FD, and a data byte under a status that is no channel status
      e.kind = EventKind::kOther;
      break;
  }
  e.bytes.push_back(static_cast<uint8_t>(c));
  return true;
}

}  // namespace

bool ReadMidiFile(std::span<const uint8_t> file, MidiFile& out, std::string& reason) {
  out = MidiFile{};
  std::span<const uint8_t> data = MidiData(file);
  if (data.size() < kHeaderChunkSize || std::memcmp(data.data(), "MThd", 4) != 0) {
    reason = "not a MIDI file";
    return false;
  }
  Cursor in{data, 4};
  // Chunk lengths are signed 32-bit words to the converter: one from 2^31 on holds nothing.
  const int64_t headerLength = static_cast<int32_t>(in.Big(4));
  out.format = static_cast<int16_t>(in.Big(2));
  out.trackCount = static_cast<uint16_t>(in.Big(2));
  out.division = static_cast<int16_t>(in.Big(2));
  if (headerLength > 6) in.at = std::min<uint64_t>(data.size(), in.at + (headerLength - 6));
  const bool formatOne = out.format > 0;

  while (!in.ended) {
    // A chunk of another type is skipped by its length; the end of the data ends the list.
    if (data.size() - in.at < 8) break;
    const bool track = std::memcmp(data.data() + in.at, "MTrk", 4) == 0;
    in.at += 4;
    const uint32_t length = in.Big(4);
    if (!track) {
      if (length > data.size() - in.at) break;
      in.at += length;
      continue;
    }
    const uint32_t index = out.trackChunks++;
    const int64_t budget = static_cast<int32_t>(length);
    const size_t start = in.at;
    uint8_t running = 0;
    uint64_t tick = 0;
    bool ended = false;
    // An event that reaches past the chunk's end is read whole; the next chunk is looked for
    // where it ends.
    while (static_cast<int64_t>(in.at - start) < budget) {
      Event e;
      e.track = index;
      e.afterEndOfTrack = ended;
      if (!ReadEvent(in, running, tick, e)) break;
      if (formatOne && e.kind == EventKind::kMeta && e.metaType == 0x2F) ended = true;
      out.events.push_back(std::move(e));
    }
    out.trackTicks.push_back(tick);
    if (in.ended) out.cutShort = true;
  }
  out.trackStart.assign(out.trackChunks, 0);
  if (!formatOne)
    for (size_t t = 1; t < out.trackChunks; ++t)
      out.trackStart[t] = out.trackStart[t - 1] + out.trackTicks[t - 1];
  return true;
}

uint64_t SongTick(const MidiFile& f, const Event& e) {
  return f.trackStart[e.track] + e.tick;
}

double Deviation(uint64_t units, const ExactTime& exact) {
  __int128 diff = static_cast<__int128>(units) * exact.den - exact.num;
  return static_cast<double>(diff) / static_cast<double>(exact.den);
}

bool Within(uint64_t units, const ExactTime& exact, int64_t limit) {
  __int128 diff = static_cast<__int128>(units) * exact.den - exact.num;
  if (diff < 0) diff = -diff;
  return diff <= static_cast<__int128>(limit) * exact.den;
}

int64_t Timeline::Denominator() const {
  if (division_ > 0) return int64_t{division_} * 1000000;
  const uint16_t word = static_cast<uint16_t>(division_);
  const int64_t rate = -static_cast<int>(static_cast<int8_t>(word >> 8));
  const int64_t perFrame = word & 0xFF;
  return rate * perFrame;  // 0 for division 0 or 0 ticks per frame
}

void Timeline::AddTempo(uint64_t tick, uint32_t tempo) {
  __int128 before = 0;
  if (!changes_.empty()) {
    const Change& last = changes_.back();
    before = last.before + static_cast<__int128>(tick - last.tick) * last.tempo;
  } else {
    before = static_cast<__int128>(tick) * 500000;
  }
  changes_.push_back({tick, tempo, before});
}

ExactTime Timeline::At(uint64_t tick) {
  const int64_t den = Denominator();
  if (den == 0) return {};
  if (division_ <= 0) return {static_cast<__int128>(tick) * 1024, den};
  if (cursor_ > 0 && changes_[cursor_ - 1].tick > tick) cursor_ = 0;
  while (cursor_ < changes_.size() && changes_[cursor_].tick <= tick) ++cursor_;
  // changes_[cursor_ - 1] is the last change at or before tick.
  __int128 product = static_cast<__int128>(tick) * 500000;
  if (cursor_ > 0) {
    const Change& c = changes_[cursor_ - 1];
    product = c.before + static_cast<__int128>(tick - c.tick) * c.tempo;
  }
  return {product * 1024, den};
}

Timeline TimelineOf(const MidiFile& f) {
  struct Change {
    uint64_t tick;
    uint32_t tempo;
  };
  std::vector<Change> changes;
  for (const Event& e : f.events) {
    if (e.kind != EventKind::kMeta || e.metaType != 0x51 || e.afterEndOfTrack) continue;
    if (e.bytes.size() < 3) continue;  // too short to hold a tempo: the converter skips it
    const uint32_t tempo = static_cast<uint32_t>(e.bytes[0]) << 16 |
                           static_cast<uint32_t>(e.bytes[1]) << 8 | e.bytes[2];
    changes.push_back({SongTick(f, e), tempo});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.tick < b.tick; });
  Timeline t(f.division);
  for (const Change& c : changes) t.AddTempo(c.tick, c.tempo);
  return t;
}

}  // namespace smfreader
