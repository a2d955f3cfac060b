// Builds small MIDI files byte by byte for tests, and reads SONTRA files back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}
inline void Append(Bytes& b, const Bytes& v) {
  b.insert(b.end(), v.begin(), v.end());
}

inline Bytes VarLen(uint32_t v) {
  Bytes out;
  uint8_t tmp[5];
  int n = 0;
  tmp[n++] = v & 0x7F;
  while (v >>= 7) tmp[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
  while (n) out.push_back(tmp[--n]);
  return out;
}

inline Bytes Be(uint32_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// A track's events: delta times and raw event bytes.
struct Track {
  Bytes data;
  Track& Event(uint32_t delta, std::initializer_list<int> bytes) {
    Append(data, VarLen(delta));
    Append(data, bytes);
    return *this;
  }
  Track& Raw(const Bytes& bytes) {
    Append(data, bytes);
    return *this;
  }
  Track& Tempo(uint32_t delta, uint32_t tempo) {
    return Event(delta, {0xFF, 0x51, 0x03, static_cast<int>(tempo >> 16 & 0xFF),
                         static_cast<int>(tempo >> 8 & 0xFF), static_cast<int>(tempo & 0xFF)});
  }
  Track& End(uint32_t delta = 0) { return Event(delta, {0xFF, 0x2F, 0x00}); }
};

inline Bytes Header(int format, int tracks, int division) {
  Bytes b = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  Append(b, Be(static_cast<uint32_t>(format), 2));
  Append(b, Be(static_cast<uint32_t>(tracks), 2));
  Append(b, Be(static_cast<uint32_t>(division) & 0xFFFF, 2));
  return b;
}

inline Bytes Chunk(const Track& t) {
  Bytes b = {'M', 'T', 'r', 'k'};
  Append(b, Be(static_cast<uint32_t>(t.data.size()), 4));
  Append(b, t.data);
  return b;
}

inline Bytes MidiFile(int format, int division, std::initializer_list<Track> tracks) {
  Bytes b = Header(format, static_cast<int>(tracks.size()), division);
  for (const Track& t : tracks) Append(b, Chunk(t));
  return b;
}

struct Record {
  uint32_t time;
  Bytes data;
  bool operator==(const Record&) const = default;
};

// Splits a SONTRA file's body into records (a cut record at the end is reported by ok=false).
inline std::vector<Record> Records(const Bytes& file, bool* ok = nullptr) {
  std::vector<Record> out;
  size_t at = 32;
  bool good = file.size() >= 32;
  while (good && at < file.size()) {
    if (at + 4 > file.size() || at + 4 + file[at + 3] > file.size()) {
      good = false;
      break;
    }
    Record r{static_cast<uint32_t>(file[at] << 16 | file[at + 1] << 8 | file[at + 2]),
             Bytes(file.begin() + at + 4, file.begin() + at + 4 + file[at + 3])};
    at += 4 + file[at + 3];
    out.push_back(r);
  }
  if (ok) *ok = good;
  return out;
}

inline std::string HeaderText(const Bytes& file) {
  return std::string(file.begin(), file.begin() + std::min<size_t>(32, file.size()));
}
